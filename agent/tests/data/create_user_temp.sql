CREATE TABLE IF NOT EXISTS user_temp (
    id integer primary key autoincrement,
    timestamp datetime,
    accountid text,
    name text,
    uid text
, data json)