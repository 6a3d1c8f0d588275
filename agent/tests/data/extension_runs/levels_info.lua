-- level=info body=base64 id=check-3
zorv.log("a") zorv.debug("d") zorv.warn("w") zorv.summary("s") zorv.status.threat_level("t") zorv.status.good()
