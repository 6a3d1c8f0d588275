-- level=info
for _, v in ipairs{-1, -1.5, "-1", "x", 2^63} do
  local ok, e = pcall(zorv.sleep, v)
  zorv.out(tostring(e))
end
local ok, e = pcall(zorv.sleep_ms, -1)
zorv.out(tostring(e))
zorv.sleep(-0.5)
zorv.sleep_ms(0)
zorv.sleep_sec("0")
zorv.out("slept")
zorv.sleep(-1)
