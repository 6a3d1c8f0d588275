-- level=info
zorv.out(f("${'fine'}"))
zorv.out(f("${1 +}"))
