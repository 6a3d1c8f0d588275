-- level=info host_root=tree search_path=$ROOT/bin
-- No os-release, no lsb_release, no uname, no hostname.
local h = zorv.env.host_info()
zorv.out("os " .. tostring(zorv.env.os()))
zorv.out("info os " .. h:os())
zorv.out("arch " .. tostring(h:arch()))
zorv.out("domain " .. tostring(h:domain()))
