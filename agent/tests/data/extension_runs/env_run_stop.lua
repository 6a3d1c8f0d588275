-- level=info stop_ms=200 search_path=/usr/bin:/bin
-- A child that never ends, with a background job holding its pipes: the
-- stop kills its process group and the run ends with the stop error.
zorv.out("start")
local o, e = zorv.env.run("sh", "-c", "sleep 1000 & exec sleep 1000")
zorv.out("not reached " .. tostring(o) .. tostring(e))
