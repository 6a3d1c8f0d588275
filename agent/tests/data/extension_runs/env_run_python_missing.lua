-- level=info host_root=tree search_path=$ROOT/bin
zorv.out("before")
zorv.env.run_python("1")
zorv.out("not reached")
