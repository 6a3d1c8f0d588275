-- level=info
coroutine.yield()
