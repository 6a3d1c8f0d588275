-- level=info
local function show(t) return "{" .. table.concat(t, ", ") .. "}" end
local function try(f, ...)
  local ok, v = pcall(f, ...)
  if not ok then return tostring(v) end
  if type(v) == "table" then return show(v) end
  return tostring(v)
end
zorv.out(try(zorv.net.api))
zorv.out(try(zorv.net.instance))
zorv.out(try(zorv.net.api_ipv4))
zorv.out(tostring(#zorv.net.api_ipv4()))
zorv.out(try(zorv.net.proxy))
zorv.out(tostring(select("#", zorv.net.proxy())))
zorv.out(try(zorv.net.nslookup, "a\0b"))
zorv.out(try(zorv.net.nslookup4, "127.0.0.1\0"))
zorv.out(try(zorv.net.nslookup6, ""))
zorv.out(try(zorv.net.nslookup, {}))
zorv.out(try(zorv.net.nslookup4, "\xff"))
zorv.net.nslookup6()
