-- level=info body=base64wrapped
-- Wrapped Base64 is not strict Base64: it runs as the text it is.
zorv.out("never")
