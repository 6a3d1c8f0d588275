-- level=info
-- A gated function converts its argument even when its level is off.
zorv.debug(nil)
