-- level=info host_root=tree
local function show(v, e) print(math.type(v) or type(v), tostring(v), tostring(e)) end
-- A process group, every process: refused without a call.
show(zorv.process.kill_pid(0))
show(zorv.process.kill_pid(-1))
for _, v in ipairs{2147483648, 2^31, "x", {}} do
  local ok, e = pcall(zorv.process.kill_pid, v)
  print(tostring(ok) .. " " .. tostring(e))
end
-- The fixture's one process runs another file: nothing is signalled.
show(zorv.process.kill_process("/opt/zorv-golden/absent"))
show(zorv.process.kill_process("/opt/zorv-golden/absent/../present"))
local ok, e = pcall(zorv.process.kill_process)
print(tostring(ok) .. " " .. tostring(e))
