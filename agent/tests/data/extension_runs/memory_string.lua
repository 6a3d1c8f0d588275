-- level=info memory_cap=4194304
local ok, e = pcall(string.rep, "x", 2^30)
zorv.out(tostring(e))
string.rep("x", 2^40)
