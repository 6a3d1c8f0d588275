-- level=info host_root=tree search_path=$ROOT/bin:$ROOT/bin2
-- A python printing "Python 3.11.2" (no python2, no python3), an sh without
-- execute permission before a real one, a powershell echoing its arguments.
for _, name in ipairs({"has_python", "has_python2", "has_python3", "has_sh", "has_powershell"}) do
  zorv.out(name .. " " .. tostring(zorv.env[name]()))
end
local o, e = zorv.env.run_python("print('hi')")
zorv.out("python [" .. o .. "] [" .. e .. "]")
o, e = zorv.env.run_powershell("Get-Process | Select-Object -First 1")
zorv.out("powershell [" .. o .. "] [" .. e .. "]")
