-- level=info
-- The run's context (a survey run without a scan id here) and the platform flags.
zorv.out("scan_id [" .. zorv.env.scan_id() .. "]")
zorv.out("authenticator [" .. zorv.env.authenticator("ignored") .. "]")
zorv.out("linux " .. tostring(zorv.env.is_linux()))
zorv.out("windows " .. tostring(zorv.env.is_windows()))
zorv.out("macos " .. tostring(zorv.env.is_macos()))
