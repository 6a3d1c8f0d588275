-- level=info
local root = zorv.global("root") .. "/f"
local function names(filters)
  local t = {}
  for _, e in ipairs(zorv.fs.ls(root, filters)) do t[#t + 1] = e:path():sub(#root + 2) end
  table.sort(t)
  return table.concat(t, " ")
end
local cases = {
  -- A directory's size depends on the file system: size bounds come with "files".
  {"size>1kb", "size<1mb", "files"},
  {"size=0", "files"},
  {"size>size>1000", "files"},
  {"files", "recurse=1"},
  {"dirs", "recurse"},
  {"recurse=2", "recurse=0"},
  {"recurse=0", "recurse"},
  {"recursive"},
  {"recurse=1kb", "files"},
  {"recurse=", "files"},
  {"size>ten", "sizes", "Files", 42, " files"},
  {"size<99999999999999999999999"},
  {"size<20000000000gb"},
  {"modified>2021-06-01"},
  {"modified> 2021-06-01", "modified<2022-01-03 12:00", "recurse"},
  {"modified<12:00", "recurse", "files"},
  {"modified>12:00:00", "recurse"},
  {"modified>2021-02-30"},
  {"created<2100-01-01", "recurse"},
  {"created>1900-01-01"},
}
for i, filters in ipairs(cases) do
  local shown = {}
  for j, v in ipairs(filters) do shown[j] = tostring(v) end
  print(i .. " {" .. table.concat(shown, ", ") .. "}: " .. names(filters))
end
print("keyed {a = 'dirs'}: " .. names({a = "dirs"}))
print("no table: " .. names())
