-- level=info memory_cap=67108864
-- Two million rows do not fit under a 64 MiB cap: the run ends with Lua's
-- memory error, and nothing was returned.
local root = zorv.global("root")
local path = root .. "/rows.csv"
local f = assert(io.open(path, "wb"))
f:write("a,b\n", string.rep("1,2\n", 2000000))
f:close()
print("written")
rows = zorv.csv.open(path)
print("not reached")
