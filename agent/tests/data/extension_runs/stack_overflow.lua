-- level=info
local function f() return 1 + f() end
f()
