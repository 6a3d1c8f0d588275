-- level=info
zorv.out("before")
error("\xff\xfe")
