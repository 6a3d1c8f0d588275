-- level=info
local root = zorv.global("root")
local function write(name, bytes)
  local f = assert(io.open(root .. "/" .. name, "wb"))
  f:write(bytes)
  f:close()
  return root .. "/" .. name
end
-- Rows as {k=v,...} with keys sorted; "none" for no rows.
local function show(rows)
  local out = {}
  for _, row in ipairs(rows) do
    local keys = {}
    for k in pairs(row) do keys[#keys + 1] = k end
    table.sort(keys)
    local parts = {}
    for _, k in ipairs(keys) do parts[#parts + 1] = k .. "=" .. row[k] end
    out[#out + 1] = "{" .. table.concat(parts, ",") .. "}"
  end
  return #out == 0 and "none" or table.concat(out)
end
local function try(...)
  local ok, v = pcall(zorv.csv.open, ...)
  print(ok and show(v) or tostring(v))
end
local plain = write("plain.csv", "a,b\n1,2\n")
try(plain)
try(plain, false)
try(false, plain)
try(write("semi.csv", "a;b\n1;2\n"), ";")
try(write("count.csv", "a,b\n1,2,3\n"))
try(write("quote.csv", "a,b\n1,\"2\n3,4\n"))
try(write("quoted.csv", 'h\n"x;""y"""\n"a\r\nb"c\n'))
try(write("lines.csv", "\xEF\xBB\xBFh\r\n\r\n1\r\n\n2\r3"))
try(write("dup.csv", "k,k\n1,2\n"))
try(write("badhead.csv", "a,\xff\n1,2\n"))
try(write("badfield.csv", "a,b\n1,\xff\n"))
try(write("empty.csv", ""))
try(write("head.csv", "a,b\n"))
try(root .. "/missing.csv")
try(root .. "/pipe.csv")
try(root)
try()
try(plain, ",", "x")
