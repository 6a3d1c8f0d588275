-- level=info channel=closed
local ok, e = pcall(zorv.message, "x")
zorv.out(tostring(ok) .. " " .. tostring(e))
zorv.message("y")
