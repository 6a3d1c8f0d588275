-- level=info
zorv.out("a\0b") zorv.out(2.0) zorv.out(12) zorv.print("p") print("q") io.write("w\n")
for _, v in ipairs({ {}, "ab\xffcd", "\xe2\x82", "\xe2\x82A", true }) do
  local ok, e = pcall(zorv.out, v)
  zorv.out(tostring(e))
end
zorv.summary("")
