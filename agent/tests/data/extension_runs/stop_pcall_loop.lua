-- level=info stop_ms=200
zorv.out("looping")
while true do pcall(function() while true do end end) end
