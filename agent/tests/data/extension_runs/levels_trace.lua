-- level=trace
zorv.log("i") zorv.debug("d") zorv.verbose("v") zorv.warn("w") zorv.error("e")
zorv.summary("first") zorv.summary(nil) zorv.summary()
