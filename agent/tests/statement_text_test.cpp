// The exact SQL texts the store runs, captured from SQLite itself on the
// pool's connections: line breaks and indentation are part of each text.
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_types/rts/memscan.hpp"
#include "agent_types/rts/process.hpp"
#include "agent_types/survey/temp_rows.hpp"
#include "db_test_util.hpp"
#include "support/testing/expected_matchers.hpp"

using agent_types::db::state::State;
using support::testing::IsOk;
using support::testing::TempDir;
using namespace dbtest;
namespace client = agent_types::db::client;
namespace survey = agent_types::survey;

namespace {

// Gives each test its own database file in a temporary directory, opened with tracing on. The
// tests run store calls through the handle and compare what take_traced returns with complete
// lists, so an extra, missing or reordered statement fails as surely as a changed space.
class StatementText : public testing::Test {
protected:
    void SetUp() override {
        auto opened = agent::db::open_database(traced_options(dir / "data.db"));
        // A fatal failure here returns from SetUp before the result is dereferenced, and the test
        // body is then not run.
        ASSERT_THAT(opened, IsOk());
        db.emplace(std::move(*opened));
        // The handle comes from the database, so the database has to be in place first. Opening
        // runs statements of its own; the take_traced call that follows discards them, so that
        // each test starts with an empty list.
        handle.emplace(db->handle());
        (void)take_traced();
    }

    // Members are destroyed in reverse order: first the handle, then the database, and last the
    // directory that holds the open file.
    TempDir dir;
    std::optional<agent::db::Database> db;
    std::optional<agent_types::db::DbHandle> handle;
};

}  // namespace

// Saves one state and reads it back. The key is a literal in both texts while the data is bound,
// so the trace shows $1 and not the value. A second save would take the conflict branch and
// overwrite the same row.
TEST_F(StatementText, StateRow) {
    State s;
    s.schema_version = 8;
    ASSERT_THAT(client::save_state(*handle, s), IsOk());
    ASSERT_THAT(client::load_state(*handle), IsOk());
    EXPECT_EQ(take_traced(), (std::vector<std::string>{
                          "insert into state (key, data)\n"
                          "        values('_state', $1)\n"
                          "        on conflict(key) do update\n"
                          "        set data = excluded.data",
                          "select data from state where key = '_state'",
                      }));
}

// The check and the insert are separate calls, and exists counts matching rows of the last 60
// minutes only. The same hash, path and command line seen 61 minutes ago would count as 0.
TEST_F(StatementText, RealTimeProcessRows) {
    ASSERT_THAT(agent_types::rts::process::exists(*handle, bash_process()), IsOk());
    ASSERT_THAT(agent_types::rts::process::insert(*handle, bash_process()), IsOk());
    EXPECT_EQ(take_traced(), (std::vector<std::string>{
                          "SELECT COUNT(*) FROM rts_process WHERE\n"
                          "                sha256 = ?1\n"
                          "                AND path = ?2\n"
                          "                AND cmdline = ?3\n"
                          "                AND timestamp > datetime('now', '-60 minutes')",
                          "INSERT INTO rts_process(timestamp, sha256, data, path, cmdline)\n"
                          "                  VALUES (datetime('now'), ?1, ?2, ?3, ?4)",
                      }));
}

// Retention periods are written into the SQL text instead of being bound, so the number itself is
// part of what is compared.
TEST_F(StatementText, RetentionAndVacuum) {
    ASSERT_THAT(client::apply_retention_policy(*handle, 720), IsOk());
    EXPECT_EQ(take_traced(), (std::vector<std::string>{
                          "DELETE from memscan WHERE timestamp < datetime('now', '-720 hours')",
                          "DELETE from user WHERE timestamp < datetime('now', '-720 hours')",
                          "DELETE from event WHERE timestamp < datetime('now', '-720 hours')",
                      }));

    // An absent last id skips the first statement of its table.
    ASSERT_THAT(client::update_state(*handle, [](State& s) {
                    // This id becomes the bound of the first rts_process statement: "id < 7"
                    // leaves row 7 and later rows to the age statement that follows it.
                    s.last_rts_process_id = 7;
                    s.last_rts_memscan_id.reset();
                }), IsOk());
    (void)take_traced();
    // The largest 32-bit unsigned value checks that the hours are printed unsigned. Passed through
    // a signed 32-bit type it would print as -1 and spoil the "-N hours" modifier.
    ASSERT_THAT(client::apply_rts_retention_policy(*handle, 4294967295u), IsOk());
    // The state row is read first because the last ids come from it. The process table then gets
    // two deletes, by id with 60 minutes and by the given hours, and the memscan table gets only
    // the second kind.
    EXPECT_EQ(take_traced(), (std::vector<std::string>{
                          "select data from state where key = '_state'",
                          "DELETE from rts_process WHERE id < 7 AND timestamp < datetime('now', '-60 minutes')",
                          "DELETE from rts_process WHERE timestamp < datetime('now', '-4294967295 hours')",
                          "DELETE from rts_memscan WHERE timestamp < datetime('now', '-4294967295 hours')",
                      }));

    // VACUUM has to run outside a transaction in SQLite; the one-element list also shows that no
    // BEGIN or COMMIT surrounds it.
    ASSERT_THAT(client::vacuum(*handle), IsOk());
    EXPECT_EQ(take_traced(), std::vector<std::string>{"VACUUM"});
}

TEST_F(StatementText, TempRowsPruneMergeAndCursors) {
    // The temporary tables must exist before the prune and merge calls, since SQLite cannot
    // prepare a statement that names an absent table. Their creation texts are dropped from the
    // trace and not compared here.
    ASSERT_THAT(client::create_temp_tables(*handle), IsOk());
    (void)take_traced();
    // Pruning comes before merging because the merge inserts do no duplicate check. Rows already
    // present in the permanent table are deleted from the temporary one first, so the merge copies
    // just the remainder.
    ASSERT_THAT(survey::event::prune_temp_events(*handle), IsOk());
    ASSERT_THAT(survey::user::prune_temp_users(*handle), IsOk());
    ASSERT_THAT(survey::memscan::prune_temp_memscans(*handle), IsOk());
    ASSERT_THAT(survey::event::merge_temp_events(*handle), IsOk());
    ASSERT_THAT(survey::user::merge_temp_users(*handle), IsOk());
    ASSERT_THAT(survey::memscan::merge_temp_memscans(*handle), IsOk());
    // Events, users and memscans differ in which three columns identify a row. The memscan merge
    // also differs in its source: bytes has no column in the select, so it is extracted from the
    // JSON in data.
    EXPECT_EQ(take_traced(),
              (std::vector<std::string>{
                  "DELETE FROM event_temp WHERE EXISTS (\n"
                  "                    SELECT * FROM event WHERE\n"
                  "                    event_temp.eventtime=event.eventtime\n"
                  "                    AND event_temp.accountid=event.accountid\n"
                  "                    AND event_temp.eventtype=event.eventtype\n"
                  "                )",
                  "DELETE FROM user_temp WHERE EXISTS (\n"
                  "                    SELECT * FROM user WHERE\n"
                  "                    user_temp.uid=user.uid\n"
                  "                    AND user_temp.accountid=user.accountid\n"
                  "                    AND user_temp.name=user.name\n"
                  "                )",
                  "DELETE FROM memscan_temp WHERE EXISTS (\n"
                  "                    SELECT * FROM memscan WHERE\n"
                  "                    memscan_temp.sha256=memscan.sha256\n"
                  "                    AND memscan_temp.starttime=memscan.starttime\n"
                  "                    AND memscan_temp.pid=memscan.pid\n"
                  "                )",
                  "INSERT INTO event\n"
                  "                (timestamp, eventtime, accountid, eventtype)\n"
                  "                SELECT timestamp, eventtime,accountid,eventtype FROM event_temp",
                  "INSERT INTO user\n"
                  "                (timestamp, accountid, name, uid)\n"
                  "                SELECT timestamp, accountid, name, uid FROM user_temp",
                  "INSERT INTO memscan\n"
                  "                (timestamp, starttime, sha256, pid, bytes)\n"
                  "                SELECT timestamp, starttime, sha256, pid, json_extract(data, '$.bytes') FROM memscan_temp",
              }));

    // The insert texts are compared as returned strings. Nothing is executed here, so these two
    // checks add nothing to the trace.
    EXPECT_EQ(survey::user::insert_temp_sql(),
              "INSERT INTO user_temp (timestamp, accountid, name, uid, data)\n"
              "            VALUES(datetime('now'), ?1, ?2, ?3, ?4)");
    EXPECT_EQ(survey::memscan::insert_temp_sql(),
              "INSERT INTO memscan_temp (timestamp, sha256, starttime, pid, data)\n"
              "            VALUES(datetime('now'), ?1, ?2, ?3, ?4)");

    // Nothing was inserted, so each cursor runs one select and returns no row. One row is fetched
    // per statement, which is why LIMIT 1 and the id order matter.
    EXPECT_FALSE(survey::user::UserTempCursor(*handle).next().has_value());
    EXPECT_FALSE(survey::event::EventTempCursor(*handle).next().has_value());
    EXPECT_FALSE(survey::memscan::MemScanTempCursor(*handle).next().has_value());
    // This cursor takes a starting id and excludes it (id > ?1), unlike the three temporary
    // cursors with id >= ?1. Given 7, it would go on with the first row above 7.
    EXPECT_FALSE(agent_types::rts::memscan::RtsMemScanCursor(*handle, 0).next().has_value());
    EXPECT_EQ(take_traced(), (std::vector<std::string>{
                          "SELECT id,data FROM user_temp WHERE id >= ?1 ORDER BY id ASC LIMIT 1",
                          "SELECT id,data FROM event_temp WHERE id >= ?1 ORDER BY id ASC LIMIT 1",
                          "SELECT id,data FROM memscan_temp WHERE id >= ?1 ORDER BY id ASC LIMIT 1",
                          "SELECT id,data FROM rts_memscan WHERE id > ?1 ORDER BY id ASC LIMIT 1",
                      }));

    // IF EXISTS lets the drop succeed when a table is already gone. The expected order is memscan,
    // user, event.
    ASSERT_THAT(client::drop_temp_tables(*handle), IsOk());
    EXPECT_EQ(take_traced(), (std::vector<std::string>{"DROP TABLE IF EXISTS memscan_temp", "DROP TABLE IF EXISTS user_temp",
                                                "DROP TABLE IF EXISTS event_temp"}));
}
