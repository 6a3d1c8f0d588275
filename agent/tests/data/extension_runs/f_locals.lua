-- level=info
local name = "web" local function show(n) zorv.out(f("${name}-${n} $5 ${n*2} ${1/2}")) end show(21)
-- An outer local wins over an inner one of the same name; a local hides a global.
host = "global host"
local host = "main host"
local function inner(host) return f("host=${host} ${missing}|${string}") end
zorv.out(inner("inner host"))
-- The collecting chunk's own loop variable shows through where nothing hides it.
level = "G"
zorv.out(f("level=${level} debug=${type(debug)}"))
debug = nil
zorv.out(f("still works: ${1 + 1}"))
