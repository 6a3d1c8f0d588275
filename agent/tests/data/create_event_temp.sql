CREATE TABLE IF NOT EXISTS event_temp (
    id integer primary key autoincrement,
    timestamp datetime,
    accountid text,
    eventtime datetime,
    eventtype text
, data json)