-- memory_cap=16777216
local kept = zorv.isolator()
for i = 1, 10000000 do kept:allow("*:443") end
zorv.out("not reached")
