-- level=info
local root = zorv.global("root")
local function show(v, e) print(tostring(v) .. " " .. tostring(e)) end
-- Files around the 1024-byte block: each digest equals its tool's and its bytes table's.
for _, name in ipairs{"empty", "abc", "kb", "kb1"} do
  for _, f in ipairs{"md5", "sha1", "sha256", "fuzzy"} do show(zorv.hash[f](root .. "/" .. name)) end
end
local kb = {}
for i = 1, 1024 do kb[i] = 120 end
for _, f in ipairs{"md5_data", "sha1_data", "sha256_data", "fuzzy_data"} do
  show(zorv.hash[f]({}))
  show(zorv.hash[f]({97, 98, 99}))
  show(zorv.hash[f](kb))
end
-- Failures come back as pairs; a FIFO and a device are refused unopened.
show(zorv.hash.md5(root .. "/fifo"))
show(zorv.hash.sha1("/dev/zero"))
show(zorv.hash.sha256(root .. "/dir"))
show(zorv.hash.fuzzy(root .. "/missing"))
show(zorv.hash.md5(root .. "/abc\0"))
-- Bad arguments raise.
for _, call in ipairs{
  function() return zorv.hash.md5_data({256}) end,
  function() return zorv.hash.md5_data("x") end,
  function() return zorv.hash.fuzzy_data({1, "b"}) end,
  function() return zorv.hash.sha256() end,
} do
  local ok, e = pcall(call)
  print(tostring(ok) .. " " .. tostring(e))
end
