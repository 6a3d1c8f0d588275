-- level=info memory_cap=67108864
local s = string.rep("x", 2^20)
zorv.out(#f(string.rep("${s}", 8)))
f(string.rep("${s}", 10^5))
