-- level=info stop_ms=200
zorv.out("sleeping")
zorv.sleep(2^62)
zorv.out("woke")
