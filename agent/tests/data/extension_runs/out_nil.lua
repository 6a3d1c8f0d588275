-- level=info
local ok, e = pcall(zorv.out, nil)
zorv.out(tostring(e))
zorv.out(nil)
