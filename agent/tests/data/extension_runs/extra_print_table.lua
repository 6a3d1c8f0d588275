-- level=info
zorv.print_table({1, {2}}, 2)
local t = {}
t.self = t
zorv.print_table(t)
zorv.print_table({"a", {"b", {"c", {}}}, true, 1.5, 2^63}, 3)
local trap = setmetatable({}, {__index = function() error("ran") end, __pairs = function() error("ran") end,
                               __tostring = function() error("ran") end})
trap[1] = "raw"
zorv.print_table({trap, [trap] = "table key"}, 10)
local ok, e = pcall(zorv.print_table, 1, "x")
zorv.out(tostring(e))
zorv.print_table()
