-- level=info body=base64 id=invalid
zorv.out("never")
ÿþ
