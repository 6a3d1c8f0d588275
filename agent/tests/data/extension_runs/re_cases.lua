-- level=info
local function seq(t, e)
  if t == nil then return "nil " .. tostring(e) end
  if #t == 0 then return "{}" end
  return "[" .. table.concat(t, "][") .. "]"
end
local function map(t, e)
  if t == nil then return "nil " .. tostring(e) end
  local keys = {}
  for k in pairs(t) do keys[#keys + 1] = k end
  table.sort(keys)
  local out = {}
  for _, k in ipairs(keys) do out[#out + 1] = k .. "=" .. t[k] .. ";" end
  return #out == 0 and "{}" or table.concat(out)
end
print(seq(zorv.re.new("(a)|(b)"):captures("ab")))
print(seq(zorv.re.new("a*"):captures("aab")))
print(seq(zorv.re.new(""):captures("abc")))
print(seq(zorv.re.new("\u{e9}|x*"):captures("\u{e9}\u{20ac}")))
print(zorv.re.new(string.rep("(", 250) .. "a" .. string.rep(")", 250)) ~= nil)
print(zorv.re.new(string.rep("(", 251) .. "a" .. string.rep(")", 251)))
print(zorv.re.new("(a*)*") ~= nil)
print(zorv.re.new("\\pL{1000}\\pL{100}"))
print(zorv.re.new("(a+)+$"):is_match(string.rep("a", 10^6) .. "b"))
for _, p in ipairs({"\\w{1001}", "(?<n>a)", "(a)\\1", "(?=a)", "("}) do
  print(zorv.re.new(p))
end
local r = zorv.re.new()
print(r:is_match("a"), seq(r:captures("a")), map(r:captures_names("a")))
print(r:add("b"))
print(r:add("("))
print(r:add("c"))
print(r:is_match("xc"), r:is_match("xy"))
print(seq(r:captures("b")))
print(map(r:captures_names("b")))
local n = zorv.re.new("(?P<year>\\d{4})-(?P<month>\\d\\d)(?P<day>-\\d\\d)?(x)?")
print(map(n:captures_names("on 2024-06 and 2025-07-01")))
print(seq(n:captures("on 2024-06 and 2025-07-01")))
print(zorv.re.new("a\0b"):is_match("xa\0b"), zorv.re.new("a\0b"):is_match("ab"))
