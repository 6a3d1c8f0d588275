-- level=info
local iso = zorv.isolator()
zorv.out(type(zorv.isolator) .. " " .. type(iso))
local rules = {"10.0.0.1", "10.0.0.1:443", "*:443", "10.0.0.1:443:x", "10.0.0.1:+443",
               "*", "::1", ":443", "010.0.0.1", "10.0.0.1\0",
               "10.0.0.1:", "*:", "10.0.0.1:web", "10.0.0.1:+", "10.0.0.1:-1", "10.0.0.1:70000", "bad:70000"}
for _, rule in ipairs(rules) do
  zorv.out(rule:gsub("\0", "\\0") .. " -> " .. tostring(iso:allow(rule)))
end
zorv.out(tostring(zorv.isolator():allow("10.0.0.1:70000")))
zorv.out(tostring(select("#", iso:allow("10.0.0.1"))))
zorv.out(tostring(iso:isolate()) .. " " .. tostring(iso:restore()))
local isolated, e = iso:is_isolated()
zorv.out(tostring(isolated) .. " " .. tostring(e))
zorv.out(tostring(select(2, pcall(iso.allow, "10.0.0.1"))))
zorv.out(tostring(select(2, pcall(iso.is_isolated))))
iso:allow()
