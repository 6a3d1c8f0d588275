-- level=info host_root=tree search_path=$ROOT/bin
-- The OS description of the fixture root; the host name comes from the
-- system, so only its type is shown.
local h = zorv.env.host_info()
zorv.out("os " .. tostring(zorv.env.os()))
zorv.out("info os " .. h:os())
zorv.out("arch " .. tostring(h:arch()))
zorv.out("domain " .. tostring(h:domain()))
zorv.out("hostname " .. type(h:hostname()))
