-- level=info
zorv.out("start")
setmetatable({}, {__gc = function() error("gc") end})
collectgarbage()
zorv.out("not reached")
