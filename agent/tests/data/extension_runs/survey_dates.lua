-- level=info
-- What executed() gives for date texts: the time text and nil, or nil and the error.
local a = zorv.survey.artifact()
local texts = {
  "Tue, 01 Jun 2021 08:30:00 +0200",
  "Wed, 01 Jun 2021 08:30:00 +0200",
  "1 Jun 2021 08:30 GMT",
  "Tue, 01 Jun 2021 08:30:00 EDT",
  "2021-06-01 08:30:00Z",
  "2021-06-01T08:30:00+00:00",
  "2021-06-01T08:30:00Z",
  "2021-06-01T08:30:00.5z",
  "2021-06-01 08:30:00+02:00",
  "2021-06-01 08:30:00+0200",
  "2021-06-01 08:30:00",
  "2021-02-30 00:00:00",
  "2016-12-31T23:59:60+00:00",
  "9999-12-31T23:30:00-01:00",
  "",
}
for _, text in ipairs(texts) do
  local value, err = a:executed(text)
  zorv.out(text .. " -> " .. tostring(value) .. ", " .. tostring(err))
end
zorv.out(tostring(select("#", a:executed())) .. " " .. tostring(a:executed()))
local value, err = a:executed(string.rep("9", 10^6))
zorv.out(tostring(value) .. ", " .. tostring(err))
zorv.survey.add(a)
