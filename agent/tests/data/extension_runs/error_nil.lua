-- level=info
error(nil)
