-- level=info
-- No globals and no args: every name is absent.
zorv.out(tostring(zorv.global("x")))
zorv.out(tostring(zorv.arg.string("x", false, "default")))
zorv.out(select("#", zorv.arg.boolean("x")))
zorv.arg.number("count", true)
