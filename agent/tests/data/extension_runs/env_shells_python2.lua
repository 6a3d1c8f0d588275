-- level=info host_root=tree search_path=$ROOT/bin
-- Only python2: has_python takes has_python2.
for _, name in ipairs({"has_python", "has_python2", "has_python3"}) do
  zorv.out(name .. " " .. tostring(zorv.env[name]()))
end
