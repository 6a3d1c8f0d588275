-- level=info
error({})
