-- level=info
error(42)
