-- level=info
zorv.out("before")
os.exit(0)
zorv.out("after")
