// Retention of collection and real-time rows, VACUUM, and the real-time
// process table's existence check and insert.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_types/rts/process.hpp"
#include "db_test_util.hpp"
#include "support/testing/expected_matchers.hpp"

using agent_types::db::state::State;
using agent_types::survey::process::SurveyProcess;
using support::log::Level;
using support::testing::CaptureLog;
using support::testing::IsOk;
using support::testing::IsOkAnd;
using support::testing::TempDir;
using namespace dbtest;
namespace client = agent_types::db::client;
namespace rts = agent_types::rts::process;

namespace {

// The base class part is built first, so path is ready when raw opens it. Tests change rows and
// read results through raw, beside the handle that the code under test uses. Both suites below are
// aliases of this class.
class StoreTest : public StoreFixture {
protected:
    Raw raw{path};
};

}  // namespace

using Retention = StoreTest;

// 720 hours are 30 days, so the two rows of each table lie one day on either side of the limit. In
// memscan, user and event the 31-day row goes; process and module are not trimmed by this call and
// keep both rows.
TEST_F(Retention, CollectionTablesLoseRowsOlderThanThePeriod) {
    for (const char* t : {"memscan", "user", "event", "process", "module"}) {
        raw.exec(std::string("insert into ") + t + " (timestamp) values (datetime('now', '-31 days'))");
        raw.exec(std::string("insert into ") + t + " (timestamp) values (datetime('now', '-29 days'))");
    }
    CaptureLog log;
    ASSERT_THAT(client::apply_retention_policy(handle, 720), IsOk());
    for (const char* t : {"memscan", "user", "event"}) EXPECT_EQ(raw.one(std::string("select count(*) from ") + t), "1") << t;
    for (const char* t : {"process", "module"}) EXPECT_EQ(raw.one(std::string("select count(*) from ") + t), "2") << t;
    EXPECT_TRUE(log.contains(Level::Debug, "Applying retention policy (720hrs) to collection data"));
    EXPECT_TRUE(log.contains(Level::Debug, "Retention policy applied"));
}

// With user gone, its delete fails, yet the call as a whole still reports success. The event row
// is two hours old against a period of one hour, so it disappears only if the loop went on past
// the failure.
TEST_F(Retention, AFailingTableIsLoggedAndTheNextStillTrimmed) {
    raw.exec("drop table user");
    raw.exec("insert into event (timestamp) values (datetime('now', '-2 hours'))");
    CaptureLog log;
    ASSERT_THAT(client::apply_retention_policy(handle, 1), IsOk());
    EXPECT_TRUE(log.contains(Level::Error, "Applying retention policy to user failed: no such table: user"));
    EXPECT_EQ(raw.one("select count(*) from event"), "0");
}

// Two rules delete a row: its id is below the last uploaded id and it is over an hour old, or it
// is older than the period whatever its id. With 40 as the last id, 39 goes by the first rule and
// 41 by the second. Row 38 is too young, and 40 stays because the id comparison is strict.
TEST_F(Retention, RealTimeRowsGoOnceUploadedAndAnHourOld) {
    ASSERT_THAT(client::update_state(handle, [](State& s) {
                    s.last_rts_memscan_id = 40;
                    s.last_rts_process_id = 0;
                }), IsOk());
    for (auto [id, age] : {std::pair{38, "-59 minutes"}, {39, "-61 minutes"}, {40, "-61 minutes"}, {41, "-800 hours"}})
        raw.exec("insert into rts_memscan (id, timestamp) values (" + std::to_string(id) + ", datetime('now', '" + age + "'))");
    // The last process id is 0, so neither row counts as uploaded. Row 1 therefore stays at 61
    // minutes, and row 2 goes because 721 hours exceed the period of 720.
    raw.exec("insert into rts_process (id, timestamp) values (1, datetime('now', '-61 minutes'))");
    raw.exec("insert into rts_process (id, timestamp) values (2, datetime('now', '-721 hours'))");
    CaptureLog log;
    ASSERT_THAT(client::apply_rts_retention_policy(handle, 720), IsOk());
    EXPECT_EQ(raw.rows("select id from rts_memscan order by id"), (std::vector<std::string>{"38", "40"}));
    EXPECT_EQ(raw.rows("select id from rts_process order by id"), (std::vector<std::string>{"1"}));
    EXPECT_TRUE(log.contains(Level::Debug, "Applying retention policy (720hrs) to RTS data"));
    EXPECT_TRUE(log.contains(Level::Debug, "RTS retention policy applied"));
}

// Row 39 is far younger than 720 hours, so only the upload rule can remove it. That rule is found
// by table name, and the upper-case spelling must still select it. The state is handed in directly
// here, not read from the database.
TEST_F(Retention, TableNameIsComparedInLowerCase) {
    State s;
    s.last_rts_memscan_id = 40;
    raw.exec("insert into rts_memscan (id, timestamp) values (39, datetime('now', '-61 minutes'))");
    auto conn = client::get_connection(handle);
    ASSERT_THAT(conn, IsOk());
    ASSERT_THAT(client::apply_table_retention("RTS_MEMSCAN", **conn, 720, s), IsOk());
    EXPECT_EQ(raw.one("select count(*) from rts_memscan"), "0");
    auto bad = client::apply_table_retention("nosuch", **conn, 720, s);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().display(), "no such table: nosuch");
}

// The last uploaded ids come from the state row. Without it the call returns an error before any
// delete, so even a row of 9000 hours survives a period of one hour.
TEST_F(Retention, RealTimeRetentionWithoutStateDeletesNothing) {
    raw.exec("delete from state");
    raw.exec("insert into rts_process (timestamp) values (datetime('now', '-9000 hours'))");
    CaptureLog log;
    auto r = client::apply_rts_retention_policy(handle, 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "Query returned no rows");
    EXPECT_TRUE(log.contains(Level::Warn, "No state in the database"));
    EXPECT_EQ(raw.one("select count(*) from rts_process"), "1");
}

TEST_F(Retention, VacuumCompactsTheFile) {
    // One transaction around the 500 inserts spares a commit for each of them.
    raw.exec("BEGIN");
    for (int i = 0; i < 500; ++i) raw.exec("insert into memscan (bytes) values (hex(randomblob(2000)))");
    raw.exec("COMMIT");
    // Deleting rows puts their pages on SQLite's free list for reuse and does not by itself shrink
    // the file. The size taken next therefore still includes roughly 2 MB of freed pages, which
    // VACUUM has to give back.
    raw.exec("delete from memscan");
    auto before = std::filesystem::file_size(path);
    CaptureLog log;
    ASSERT_THAT(client::vacuum(handle), IsOk());
    EXPECT_LT(std::filesystem::file_size(path), before / 4);
    EXPECT_TRUE(log.contains(Level::Debug, "Cleaning up local database"));
    EXPECT_TRUE(log.contains(Level::Debug, "Database maintenance complete"));
    EXPECT_EQ(raw.one("pragma integrity_check"), "ok");
}

using RtsProcess = StoreTest;

TEST_F(RtsProcess, InsertStoresTheLineAndItsKeys) {
    auto p = bash_process();
    ASSERT_THAT(rts::insert(handle, p), IsOk());
    // The last column is a comparison, so 1 means the row was stamped within the past minute.
    EXPECT_EQ(raw.one("select sha256, path, cmdline, timestamp >= datetime('now', '-1 minutes') from rts_process"),
              std::string(64, 'a') + "|/usr/bin/bash|bash -l|1");
    EXPECT_EQ(raw.one("select data from rts_process"), *p.write_json());
    EXPECT_TRUE(handle.metrics.query_times().contains("rtsProcess"));
}

// The row's timestamp is moved to either side of the sixty-minute window, so the same record is
// found at 59 minutes and missed at 61.
TEST_F(RtsProcess, ExistsLooksBackSixtyMinutes) {
    auto p = bash_process();
    EXPECT_THAT(rts::exists(handle, p), IsOkAnd(false));
    ASSERT_THAT(rts::insert(handle, p), IsOk());
    EXPECT_THAT(rts::exists(handle, p), IsOkAnd(true));
    raw.exec("update rts_process set timestamp = datetime('now', '-59 minutes')");
    EXPECT_THAT(rts::exists(handle, p), IsOkAnd(true));
    raw.exec("update rts_process set timestamp = datetime('now', '-61 minutes')");
    EXPECT_THAT(rts::exists(handle, p), IsOkAnd(false));
    // Differing in any key column is not found.
    raw.exec("update rts_process set timestamp = datetime('now')");
    for (auto change : std::vector<std::function<void(SurveyProcess&)>>{
             [](SurveyProcess& q) { q.hashes.sha256 = std::string(64, 'b'); },
             [](SurveyProcess& q) { q.process.path = "/usr/bin/dash"; },
             [](SurveyProcess& q) { q.process.commandLine = "bash"; }}) {
        auto q = bash_process();
        change(q);
        EXPECT_THAT(rts::exists(handle, q), IsOkAnd(false));
    }
    // Inserts and lookups are timed under the same name, and one entry is held for it after this
    // whole series of calls.
    EXPECT_EQ(handle.metrics.query_times().count("rtsProcess"), 1u);
}

// In SQL a comparison with NULL is not true, so a row stored with a null path or command line
// cannot match. A caller that checks before inserting will store such a record again each time.
TEST_F(RtsProcess, RecordsWithoutPathOrCommandLineAreNeverFound) {
    for (auto change : std::vector<std::function<void(SurveyProcess&)>>{
             [](SurveyProcess& q) { q.process.path.reset(); },
             [](SurveyProcess& q) { q.process.commandLine.reset(); }}) {
        auto q = bash_process();
        change(q);
        ASSERT_THAT(rts::insert(handle, q), IsOk());
        EXPECT_THAT(rts::exists(handle, q), IsOkAnd(false));
    }
    EXPECT_EQ(raw.one("select count(*) from rts_process where path is null or cmdline is null"), "2");
}

TEST_F(RtsProcess, EmptySha256IsFound) {
    auto p = bash_process();
    p.hashes.sha256 = "";
    ASSERT_THAT(rts::insert(handle, p), IsOk());
    // quote() shows text in single quotes and NULL as a bare word, so this tells the two apart.
    EXPECT_EQ(raw.one("select quote(sha256) from rts_process"), "''");
    EXPECT_THAT(rts::exists(handle, p), IsOkAnd(true));
}

// The byte 0xff becomes U+FFFD, the three bytes EF BF BD, in the path column. The JSON line cannot
// be written for such a path, so data is NULL and a warning is logged, but the insert succeeds.
// The lookup finds the row, so it must replace the byte in the same way.
TEST_F(RtsProcess, PathThatIsNotUtf8IsKeptReplacedAndTheRowHasNoData) {
    auto p = bash_process();
    p.process.path = std::filesystem::path(std::string("/tmp/bad\xff"));
    CaptureLog log;
    ASSERT_THAT(rts::insert(handle, p), IsOk());
    EXPECT_EQ(raw.one("select path, quote(data) from rts_process"), "/tmp/bad\xEF\xBF\xBD|NULL");
    bool warned = false;
    for (const auto& r : log.records())
        warned |= r.level == Level::Warn && r.message.find("path contains invalid UTF-8 characters") != std::string::npos;
    EXPECT_TRUE(warned);
    EXPECT_THAT(rts::exists(handle, p), IsOkAnd(true));
}

// A failed lookup is an error, not the answer false, so callers can tell the two apart. The time
// is recorded on this path too, which is checked before the insert runs and could add its own
// entry.
TEST_F(RtsProcess, ErrorsAreLoggedReturnedAndStillTimed) {
    raw.exec("drop table rts_process");
    CaptureLog log;
    auto r = rts::exists(handle, bash_process());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "no such table: rts_process");
    EXPECT_TRUE(log.contains(Level::Error, "Could not check RtsProcess for existence: no such table: rts_process"));
    EXPECT_TRUE(handle.metrics.query_times().contains("rtsProcess"));
    auto i = rts::insert(handle, bash_process());
    ASSERT_FALSE(i.has_value());
    EXPECT_EQ(i.error().display(), "no such table: rts_process");
}
