-- level=info memory_cap=4096
-- Too little memory for the state itself: the run fails before the script.
zorv.out("never")
