-- level=info
-- Items built field by field and added; exe hashes a file of the fixture.
local root = zorv.global("root")
local a = zorv.survey.artifact("ignored", 1)
zorv.out(a:exe(root .. "/exe.txt"))
zorv.out(a:params("--flag"))
zorv.out(a:type("history"))
zorv.out(tostring(a:location("nowhere")))
zorv.out(table.concat({a:executed("Tue, 01 Jun 2021 08:30:00 +0200")}, ","))
zorv.out(table.concat({a:modified("2021-06-01 08:30:00Z")}, ","))
zorv.out(a:size(2^32 + 5))
zorv.survey.add(a)

-- The same object changed after its add: the first copy keeps its fields.
a:params() a:md5("d41d8cd98f00b204e9800998ecf8427e") a:fuzzy() a:size()
zorv.out(select(2, a:executed("2021-06-01T08:30:00Z")))
zorv.survey.add(a)

local s = zorv.survey.autostart()
zorv.out(s:location("crontab"))
zorv.out(s:exe(root .. "/missing"))
zorv.out(s:exe(root .. "/pipe"))
zorv.out(select(2, s:executed("2021-06-01 08:30:00")))
zorv.out(s:sha256("abc"))
zorv.out(s:sha1("def"))
zorv.survey.add(s)
