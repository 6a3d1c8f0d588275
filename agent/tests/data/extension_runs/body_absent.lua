-- level=info body=absent id=absent
zorv.out("never")
