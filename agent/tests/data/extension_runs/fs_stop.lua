-- level=info stop_ms=200
local root = zorv.global("root")
-- One level through the link: the root's entries, and it ends.
local n = 0
for _, e in ipairs(zorv.fs.ls(root, {"recurse=1"})) do
  if e:path() == root .. "/top/etc" then n = n + 1 end
end
print("the root's entries listed: " .. n)
-- Without a limit it would walk the whole host: the stop ends it inside the
-- one long call.
local all = zorv.fs.ls(root, {"recurse"})
print("not reached")
