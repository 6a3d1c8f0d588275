-- level=info
local function bytes(t)
  local o = {}
  for i, v in ipairs(t) do o[i] = tostring(v) end
  return "{" .. table.concat(o, ",") .. "}"
end
zorv.out(zorv.base64({104, 105, 255}))
zorv.out("[" .. zorv.base64({}) .. "]")
zorv.out(zorv.bytes_to_string({104, 105, 255}))
for _, s in ipairs{"QQ", "QQ==", "aGn/", "", "!!", "QUJD\n", "QQ==QQ==", "QR==", "QUJDR"} do
  local v, e = zorv.unbase64(s)
  zorv.out(tostring(v and bytes(v)) .. " " .. tostring(e))
end
for _, t in ipairs{{256}, {-1}, {"a"}, {"7", 1.9}, {1, nil, 3}, setmetatable({}, {__index = function() return 1 end})} do
  local ok, v = pcall(zorv.base64, t)
  zorv.out(ok and ("[" .. v .. "]") or tostring(v))
end
zorv.bytes_to_string("not a table")
