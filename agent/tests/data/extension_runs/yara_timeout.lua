-- level=info yara_timeout_ms=1000
local root = zorv.global("root")
local y = zorv.yara.new()
y:add_rule('rule spin { condition: for any i in (0..0x7fffffffffff) : (uint8(i) == 7) }')
local t, e = y:scan(root .. "/data.txt")
print(tostring(t) .. " | " .. tostring(e))
