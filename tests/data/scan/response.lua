zorv.out("found 2 files")
zorv.warn("one was locked")
zorv.status.bad()
zorv.summary("two files, one locked")
