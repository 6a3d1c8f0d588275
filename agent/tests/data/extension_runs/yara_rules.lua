-- level=info
local root = zorv.global("root")
local function show(title, t, e)
  if t == nil then
    print(title .. ": nil | " .. (tostring(e):gsub("\n", "\\n")))
  else
    print(title .. ": {" .. table.concat(t, ",") .. "} | " .. tostring(e))
  end
end

-- One rule set of five texts, scanned over each data file.
local rules = zorv.yara.new()
rules:add_rule('rule starts_hell { condition: uint32(0) == 0x6c6c6568 }')
rules:add_rule('rule hello { strings: $a = "hello" condition: $a }')
rules:add_rule('rule world_nocase { strings: $a = "WORLD" nocase condition: $a }')
rules:add_rule('rule abc_re { strings: $r = /ab+c/ condition: $r }')
rules:add_rule('private rule some { condition: filesize > 0 }\nrule not_empty { condition: some }')
for _, name in ipairs({"hello.txt", "abbbc.txt", "plain.txt", "empty"}) do
  show(name, rules:scan(root .. "/data/" .. name))
end
show("/proc/self/status", (function()
  local y = zorv.yara.new()
  y:add_rule('rule status_name { strings: $a = "Name:" condition: $a }')
  return y:scan("/proc/self/status")
end)())

-- Files that cannot be scanned.
show("fifo", rules:scan(root .. "/data/fifo"))
show("directory", rules:scan(root .. "/data/subdir"))
show("missing", rules:scan(root .. "/data/missing"))
show("pid 0", rules:scan_process(0))
show("pid -1", rules:scan_process(-1))

-- Compile failures come back as text; the texts stay.
local function compiled(...)
  local y = zorv.yara.new()
  for _, text in ipairs({...}) do y:add_rule(text) end
  return y:scan(root .. "/data/hello.txt")
end
show("undefined", compiled('rule a { condition: true }', 'rule b { condition: trueX }'))
show("twice", compiled('rule a { condition: true }', 'rule a { condition: false }'))
show("zero byte", compiled('rule a { condition: true }', 'rule b {\n condition: true \0 }'))
show("end of text", compiled('rule a { condition: true }', 'rule b { condition: true'))
show("include", compiled('include "' .. root .. '/rules/outer.yar"'))
show("include with an error", compiled('include "' .. root .. '/rules/bad.yar"'))
show("include a fifo", compiled('rule a { condition: true }', 'include "' .. root .. '/rules/fifo.yar"'))
show("include missing", compiled('include "' .. root .. '/rules/missing.yar"'))

local y = zorv.yara.new()
y:add_rule('rule a { condition: nope }')
show("first scan", y:scan(root .. "/data/hello.txt"))
show("second scan", y:scan(root .. "/data/hello.txt"))
print("select('#', add_rule): " .. select('#', y:add_rule('rule b { condition: true }')))
