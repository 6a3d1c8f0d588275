-- level=info host_root=tree search_path=$ROOT/bin:/usr/bin:/bin output_limit=1048576
local o, e = zorv.env.run("yes")
zorv.out("run [" .. o .. "] [" .. e .. "]")
zorv.out("python " .. tostring(select(2, pcall(zorv.env.run_python, "print()"))))
