-- level=info
-- Finalizers left for the close of the state change nothing of the result.
setmetatable({}, {__gc = function() zorv.out("at close") zorv.status.bad() error("gc") end})
zorv.status.good()
