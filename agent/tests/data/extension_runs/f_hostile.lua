-- level=info
local templates = {
  "${", "${}", "}{", "$$", "${a${b}}", "${ {1} }", "${\27Lua}",
  "${string.rep('x', 2^40)}", "${string.format('%999d', 1)}", "${error({})}",
}
for _, t in ipairs(templates) do
  local ok, v = pcall(f, t)
  zorv.out((ok and "ok " or "error ") .. string.format("%q", tostring(v)))
end
local marker = setmetatable({}, {__tostring = function() return "the marker" end})
local ok, v = pcall(f, "${error(marker)}")
zorv.out("same table raised: " .. tostring(not ok and v == marker))
local function r() return f("${r()}") end
ok, v = pcall(r)
zorv.out("recursion: " .. tostring(ok) .. " " .. tostring(string.find(tostring(v), "C stack overflow", 1, true) ~= nil
  or string.find(tostring(v), "too many C levels (limit is 200)", 1, true) ~= nil))
__quelnor__debug = nil
f("x")
