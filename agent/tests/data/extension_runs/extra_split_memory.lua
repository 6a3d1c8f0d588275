-- level=info memory_cap=67108864
local ok, e = pcall(zorv.split, string.rep("x", 10^7), "")
zorv.out(tostring(e))
zorv.out(table.concat(zorv.split("the run goes on"), ","))
zorv.split(string.rep("x", 10^7), "")
