-- level=info body=empty
zorv.out("never")
