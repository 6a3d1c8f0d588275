-- level=info host_root=tree
local list = zorv.process.list()
print(#list)
for _, p in ipairs(list) do
  print(p:pid(), p:ppid(), p:path(), tostring(p:cmd_line()), math.type(p:pid()), type(p:owner()))
end
local p = list[1]
for _, call in ipairs{function() return p.pid() end, function() return p.path("x") end,
                      function() return p:nothing() end} do
  local ok, e = pcall(call)
  print(tostring(ok) .. " " .. tostring(e))
end
