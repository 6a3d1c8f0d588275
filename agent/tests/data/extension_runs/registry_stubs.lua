-- level=info
local function show(...)
  local r = table.pack(pcall(...))
  if not r[1] then return tostring(r[2]) end
  local parts = {}
  for i = 2, r.n do
    local v = r[i]
    if type(v) == "table" then parts[#parts + 1] = "table of " .. #v else parts[#parts + 1] = tostring(v) end
  end
  return table.concat(parts, ", ")
end
zorv.out(show(zorv.registry.list_keys, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft"))
zorv.out(show(zorv.registry.list_values, "HKEY_CURRENT_USER\\Environment"))
zorv.out(show(zorv.registry.delete_key, "HKEY_CURRENT_USER\\Software\\Acme"))
zorv.out(show(zorv.registry.delete_value, "HKEY_CURRENT_USER\\Environment", "PATH"))
zorv.out(show(zorv.registry.write_value, "HKEY_CURRENT_USER\\Environment", "PATH", {1, 2, 3}))
zorv.out(show(zorv.registry.write_value, 1, 2))
zorv.out(show(zorv.registry.delete_value, "HKEY_CURRENT_USER\\Environment"))
zorv.out(show(zorv.registry.write_value, "k", false, "v"))
zorv.registry.list_keys()
