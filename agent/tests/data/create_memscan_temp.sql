CREATE TABLE IF NOT EXISTS memscan_temp (
    id integer primary key autoincrement,
    timestamp datetime,
    sha256 text,
    starttime datetime,
    pid integer,
    bytes text
, data json)