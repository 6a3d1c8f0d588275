-- level=info
local function show(a, b) zorv.out(tostring(a) .. " | " .. tostring(b)) end
show(zorv.gzip("/dev/zero", "/nonexistent-zorv/q"))
show(zorv.gzip("/", "/nonexistent-zorv/q"))
show(zorv.gzip("/nonexistent-zorv/p", "/nonexistent-zorv/q"))
show(zorv.gzip("/etc/passwd", "/nonexistent-zorv/q"))
show(zorv.gzip("/etc/passwd\0x", "/nonexistent-zorv/q"))
show(zorv.gzip("/etc/passwd", "/nonexistent-zorv/q\0x"))
for _, args in ipairs{{}, {"/etc/passwd"}, {1, "/x"}, {"/etc/passwd", 2}} do
  show(pcall(zorv.gzip, table.unpack(args)))
end
zorv.gzip("/etc/passwd", "/nonexistent-zorv/\xff")
