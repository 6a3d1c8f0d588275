-- level=info
local root = zorv.global("root")
-- The FIFO's and /dev/null's times are the host's: only whether there is one.
local function time_of(e)
  local t = e:modified()
  if t and (e:name() == "fifo" or e:name() == "null") then return "(a time)" end
  return tostring(t)
end
local function line(e)
  return table.concat({tostring(e:path()), "[" .. e:name() .. "]", e:is_dir() and "dir" or tostring(e:size()),
    tostring(e:is_file()), time_of(e), tostring(e:created())}, " | ")
end
local function ls(...)
  local t = {}
  for _, e in ipairs(zorv.fs.ls(...)) do t[#t + 1] = line(e) end
  table.sort(t)
  return t
end
local function stream(...)
  local t, it = {}, zorv.fs.ls_stream(...)
  for e in function() return it:next() end do t[#t + 1] = line(e) end
  assert(it:next() == nil)
  return t
end
local function show(title, t)
  print(title .. ": " .. #t)
  for _, l in ipairs(t) do print("  " .. l) end
end
show("ls a", ls(root .. "/x/a"))
show("ls a recurse", ls(root .. "/x/a", {"recurse"}))
show("stream a recurse", stream(root .. "/x/a", {"recurse"}))
show("stream a", stream(root .. "/x/a"))
show("ls a with a loop, recurse", ls(root .. "/y/a", {"recurse"}))
show("stream a with a loop, recurse", stream(root .. "/y/a", {"recurse"}))
show("ls a file with dirs", ls(root .. "/x/a/b/c.txt", {"dirs"}))
show("ls missing", ls(root .. "/missing"))
show("stream missing", stream(root .. "/missing"))
show("stream two files, the last first", stream(root .. "/x/f1", root .. "/x/f2"))
show("stream two directories without recurse", stream(root .. "/x/a/b", root .. "/y/a/b"))
show("ls with a trailing slash", ls(root .. "/x/a/"))
show("ls odd entries", ls(root .. "/odd", {"recurse"}))
show("stream odd entries", stream(root .. "/odd", {"recurse"}))
show("ls a fifo", ls(root .. "/odd/fifo", {"recurse"}))
show("stream a fifo", stream(root .. "/odd/fifo", {"recurse"}))
