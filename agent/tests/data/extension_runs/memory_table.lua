-- level=info memory_cap=4194304
zorv.out("filling")
local t = {}
for i = 1, 1e9 do t[i] = i end
