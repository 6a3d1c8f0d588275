-- level=info stop_ms=200
-- A 1 TiB sparse file: hashing it would take minutes; the stop ends the read.
local path = zorv.global("root") .. "/sparse"
local f = assert(io.open(path, "wb"))
assert(f:seek("set", (1 << 40) - 1))
f:write("x")
f:close()
print("written")
local ok, v, e = pcall(zorv.hash.sha256, path)
print("not reached", ok, v, e)
