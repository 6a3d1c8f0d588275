-- level=info host_root=tree search_path=$ROOT/bin
-- A python that prints its version on standard error only gives no version.
for _, name in ipairs({"has_python", "has_python2", "has_python3", "has_sh", "has_powershell"}) do
  zorv.out(name .. " " .. tostring(zorv.env[name]()))
end
