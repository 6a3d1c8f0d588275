-- level=info
-- zorv.web with no peer at all: URLs the client refuses, header and proxy
-- texts, the destinations download_file refuses before any request, and an
-- argument error that ends the run.
local root = zorv.global("root")
local function show(...)
  local t = table.pack(...)
  local out = {}
  for i = 1, t.n do out[i] = tostring(t[i]) end
  print(table.concat(out, " | "))
end
for _, url in ipairs({"file:///etc/passwd", "not a url", "ftp://127.0.0.1/"}) do
  local c = zorv.web.new(url)
  show("get", url, c:get())
  show("download_string", url, c:download_string())
  show("post", url, c:post({1, 2}))
  show("download_file", url, pcall(c.download_file, c, root .. "/new"))
end
show("left by the failed download", zorv.fs.is_file(root .. "/new"))
local c = zorv.web.new("http://127.0.0.1:1/")
show("add_header", c:add_header("X-Ok", "1"))
show("add_header", c:add_header("a b", "x"))
show("add_header", c:add_header("X", "v\r\nInjected: 1"))
show("proxy", select("#", c:proxy("a@b@c")))
show("proxy", pcall(c.proxy, c, ""))
show("tls", select("#", c:disable_tls_verification()), select("#", c:enable_tls_verification()))
for _, p in ipairs({root .. "/fifo", root .. "/dir", root .. "/missing/x", "", root .. "/x/", "/dev/null"}) do
  show("download_file", p, pcall(c.download_file, c, p))
end
c:post("s")
print("not reached")
