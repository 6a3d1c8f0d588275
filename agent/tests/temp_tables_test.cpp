// The differential temp tables: derived CREATE statements, bulk insert,
// prune, merge, drop, clean-up, and the row cursors.
#include <sys/resource.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_types/rts/memscan.hpp"
#include "agent_types/rts/process.hpp"
#include "agent_types/survey/temp_rows.hpp"
#include "db_test_util.hpp"
#include "support/testing/expected_matchers.hpp"

using support::log::Level;
using support::testing::CaptureLog;
using support::testing::IsOk;
using support::testing::TempDir;
using namespace dbtest;
namespace client = agent_types::db::client;
namespace survey = agent_types::survey;
using agent_types::db::Statement;
using agent_types::db::StoreResult;

namespace {

// The accountId is put together from name and uid, so equal arguments give equal ids: alice with
// 1000 becomes acc-alice1000, and alice without a uid becomes acc-alice. Tests rely on this to
// place the same id in the user table and in user_temp.
survey::user::UserItem account(const std::string& name, const std::optional<std::string>& uid) {
    auto u = survey::user::UserItem::create();
    u.name = name;
    u.uid = uid;
    u.accountId = "acc-" + name + uid.value_or("");
    return u;
}

// Runs the whole list through a single stream_in call, so the accounts share one transaction. The
// callback hands back the first failed insert, which ends the batch; an empty list inserts nothing
// and returns success.
StoreResult<void> insert_users(const agent_types::db::DbHandle& h, const std::vector<survey::user::UserItem>& users) {
    return client::stream_in(h, survey::user::insert_temp_sql(), [&](Statement& st) -> StoreResult<void> {
        for (const auto& u : users)
            if (auto r = survey::user::insert_temp_user(u, st); !r) return r;
        return {};
    });
}

// Gives each test a store, reached in two ways: the client functions work through handle, while
// raw is a connection of its own to the same file. What raw reads is therefore what those
// functions have committed, not what a still open transaction holds.
class TempTables : public StoreFixture {
protected:
    Raw raw{path};
};

}  // namespace

// The statements are checked twice, once as they were run and once as SQLite stored them. A second
// store is opened here because the tracing has to be set in the options before the database is
// opened.
TEST_F(TempTables, CreateRunsTheDerivedStatements) {
    TempDir other;
    auto traced_db = agent::db::open_database(traced_options(other / "data.db"));
    ASSERT_THAT(traced_db, IsOk());
    (void)take_traced();
    // The statements run by opening the store were thrown away just before, so the trace read next
    // holds those of this call.
    ASSERT_THAT(client::create_temp_tables(traced_db->handle()), IsOk());
    std::vector<std::string> creates;
    // Other traced statements are passed over; the order of the three CREATE statements is kept
    // and is part of what is tested: memscan, user, event.
    for (const auto& s : take_traced())
        if (s.starts_with("CREATE")) creates.push_back(s);
    ASSERT_EQ(creates.size(), 3u);
    EXPECT_EQ(creates[0], golden("create_memscan_temp.sql"));
    EXPECT_EQ(creates[1], golden("create_user_temp.sql"));
    EXPECT_EQ(creates[2], golden("create_event_temp.sql"));
    Raw r(other / "data.db");
    std::string stored = golden("create_memscan_temp.sql");
    // SQLite leaves IF NOT EXISTS out of the text it keeps in sqlite_master, so the expected text
    // has to lose it as well before the two can be equal.
    stored.replace(0, std::string("CREATE TABLE IF NOT EXISTS").size(), "CREATE TABLE");
    EXPECT_EQ(r.one("select sql from sqlite_master where name = 'memscan_temp'"), stored);
    EXPECT_EQ(r.rows("select name from pragma_table_info('event_temp')"),
              (std::vector<std::string>{"id", "timestamp", "accountid", "eventtime", "eventtype", "data"}));
}

// Creating the tables again must not replace them. The row staged between the two calls would be
// gone if the second call dropped and rebuilt user_temp.
TEST_F(TempTables, ExistingTempTableKeepsItsRows) {
    ASSERT_THAT(client::create_temp_tables(handle), IsOk());
    ASSERT_THAT(insert_users(handle, {account("alice", "1000")}), IsOk());
    ASSERT_THAT(client::create_temp_tables(handle), IsOk());
    EXPECT_EQ(raw.one("select count(*) from user_temp"), "1");
}

// Each temp table is derived from its base table, and the work goes in the order memscan, user,
// event. With event gone the first two have already been made, and they stay: the failure does not
// undo them.
TEST_F(TempTables, CreateStopsAtTheFirstMissingTable) {
    raw.exec("drop table event");
    auto r = client::create_temp_tables(handle);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "Query returned no rows");
    EXPECT_EQ(raw.rows("select name from sqlite_master where name like '%_temp' order by name"),
              (std::vector<std::string>{"memscan_temp", "user_temp"}));
}

// The second drop runs with no temp table left and must still succeed, so callers need not know
// whether the tables were ever created.
TEST_F(TempTables, DropRemovesThemAndToleratesMissingOnes) {
    ASSERT_THAT(client::create_temp_tables(handle), IsOk());
    ASSERT_THAT(client::drop_temp_tables(handle), IsOk());
    EXPECT_EQ(raw.one("select count(*) from sqlite_master where name like '%_temp'"), "0");
    ASSERT_THAT(client::drop_temp_tables(handle), IsOk());
}

TEST_F(TempTables, DropOfAListLeavesTheOthersAndRefusesUnknownNames) {
    ASSERT_THAT(client::create_temp_tables(handle), IsOk());
    raw.exec("insert into memscan_temp (data) values ('kept')");
    // This list covers the account and event tables but not memscan_temp, so staged memory
    // findings survive the drop together with their rows.
    ASSERT_THAT(client::drop_temp_tables(handle, client::INCREMENTAL_TEMP_TABLES), IsOk());
    EXPECT_EQ(raw.rows("select name from sqlite_master where name like '%_temp' order by name"),
              (std::vector<std::string>{"memscan_temp"}));
    EXPECT_EQ(raw.one("select count(*) from memscan_temp"), "1");
    // A name that is not one of the three is refused before anything is dropped.
    const std::array<std::string_view, 2> hostile{"memscan", "state; drop table state"};
    // The valid name memscan stands first on purpose. If names were checked one by one while
    // dropping, memscan_temp would already be gone when the second name is refused; the row count
    // below shows that the whole list is checked beforehand.
    auto refused = client::drop_temp_tables(handle, hostile);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "not a table with a temporary copy: state; drop table state");
    EXPECT_EQ(raw.one("select count(*) from memscan_temp"), "1");
    EXPECT_EQ(raw.one("select count(*) from sqlite_master where name = 'state'"), "1");
}

// Takes two accounts through the full path: staged in user_temp, thinned out by the prune, then
// copied into user by the merge. Alice is already in user with the same accountid, so just bob is
// added.
TEST_F(TempTables, AccountsPruneAndMergeAddOnlyTheNewOne) {
    ASSERT_THAT(client::create_temp_tables(handle), IsOk());
    auto a = account("alice", "1000");
    auto b = account("bob", "1001");
    raw.exec("insert into user (timestamp, accountid, name, uid) values (datetime('now'), '" + *a.accountId +
             "', 'alice', '1000')");
    CaptureLog log;
    ASSERT_THAT(insert_users(handle, {a, b}), IsOk());
    EXPECT_TRUE(log.contains(Level::Debug, "Starting stream_in transaction"));
    EXPECT_TRUE(log.contains(Level::Debug, "Committed stream_in transaction"));
    std::string data = raw.one("select data from user_temp where name = 'bob'");
    // The start and end of the text pin the order in which the keys are written. The parsed
    // comparison after it covers the values but could not notice a changed order, because
    // nlohmann::json compares objects without regard to it.
    EXPECT_THAT(data, testing::StartsWith("{\"accountId\":"));
    EXPECT_THAT(data, testing::EndsWith(",\"uid\":\"1001\"}"));
    EXPECT_EQ(nlohmann::json::parse(data), b.to_value());
    ASSERT_THAT(survey::user::prune_temp_users(handle), IsOk());
    ASSERT_THAT(survey::user::merge_temp_users(handle), IsOk());
    EXPECT_TRUE(log.contains(Level::Trace, "Pruning users"));
    EXPECT_TRUE(log.contains(Level::Trace, "Merging users"));
    EXPECT_EQ(raw.rows("select name, uid from user order by id"), (std::vector<std::string>{"alice|1000", "bob|1001"}));
    // The merged row must carry the timestamp it was staged with. A merge that stamped rows with
    // its own time could differ from user_temp and fail here.
    EXPECT_EQ(raw.one("select count(*) from user where name = 'bob' and timestamp = (select timestamp from user_temp where name = 'bob')"), "1");
}

// The user table holds a row with the same name and a NULL accountid, yet the staged row stays. In
// SQL, NULL compared with NULL is not true, so a missing id does not make two accounts the same.
TEST_F(TempTables, AccountWithoutIdIsNeverPruned) {
    ASSERT_THAT(client::create_temp_tables(handle), IsOk());
    auto a = account("alice", std::nullopt);
    a.accountId.reset();
    raw.exec("insert into user (timestamp, accountid, name, uid) values (datetime('now'), NULL, 'alice', NULL)");
    ASSERT_THAT(insert_users(handle, {a}), IsOk());
    ASSERT_THAT(survey::user::prune_temp_users(handle), IsOk());
    EXPECT_EQ(raw.one("select count(*) from user_temp"), "1");
}

// Rows a and b differ in accountid alone. The event table already holds a with the same time and
// type, so the prune removes a from event_temp and the merge adds b, leaving each account once.
TEST_F(TempTables, EventsPruneAndMerge) {
    ASSERT_THAT(client::create_temp_tables(handle), IsOk());
    raw.exec("insert into event_temp (timestamp, accountid, eventtime, eventtype, data) values "
             "(datetime('now'), 'a', '2022-01-01 00:00:00', 'login', '{}'), "
             "(datetime('now'), 'b', '2022-01-01 00:00:00', 'login', '{}')");
    raw.exec("insert into event (timestamp, accountid, eventtime, eventtype) values "
             "(datetime('now'), 'a', '2022-01-01 00:00:00', 'login')");
    CaptureLog log;
    ASSERT_THAT(survey::event::prune_temp_events(handle), IsOk());
    ASSERT_THAT(survey::event::merge_temp_events(handle), IsOk());
    EXPECT_TRUE(log.contains(Level::Trace, "Pruning events"));
    EXPECT_TRUE(log.contains(Level::Trace, "Merging events"));
    EXPECT_EQ(raw.rows("select accountid from event order by id"), (std::vector<std::string>{"a", "b"}));
}

// Stages one finding that memscan already knows, one new one with content and one new one without,
// then follows the bytes column through prune and merge.
TEST_F(TempTables, MemoryFindingsPruneAndMergeTheirBytes) {
    ASSERT_THAT(client::create_temp_tables(handle), IsOk());
    auto known = memscan_finding(10, "QUJD");
    auto fresh = memscan_finding(11, "REVG");
    auto bare = memscan_finding(12, std::nullopt);
    ASSERT_THAT(client::stream_in(handle, survey::memscan::insert_temp_sql(), [&](Statement& st) -> StoreResult<void> {
                    for (const auto* m : {&known, &fresh, &bare})
                        if (auto r = survey::memscan::insert_temp_memscan(*m, st); !r) return r;
                    return {};
                }), IsOk());
    EXPECT_EQ(raw.one("select starttime, pid, sha256 from memscan_temp where pid = 10"),
              "2022-01-03 17:55:10.250+00:00|10|ab10");
    // This row repeats the sha256, starttime and pid of the finding with pid 10 exactly as they
    // were staged, down to the milliseconds and the offset, which makes that finding a known one.
    raw.exec("insert into memscan (timestamp, sha256, starttime, pid) values (datetime('now'), 'ab10', "
             "'2022-01-03 17:55:10.250+00:00', 10)");
    CaptureLog log;
    ASSERT_THAT(survey::memscan::prune_temp_memscans(handle), IsOk());
    ASSERT_THAT(survey::memscan::merge_temp_memscans(handle), IsOk());
    EXPECT_TRUE(log.contains(Level::Trace, "Pruning memscans"));
    EXPECT_TRUE(log.contains(Level::Trace, "Merging memscan"));
    // Pid 10 keeps its NULL because the known row is left as it was and not filled in from the
    // staged copy. Pid 11 shows that the merge carries the content over as the same text, and pid
    // 12 that missing content becomes NULL.
    EXPECT_EQ(raw.rows("select pid, quote(bytes) from memscan order by id"),
              (std::vector<std::string>{"10|NULL", "11|'REVG'", "12|NULL"}));
}

TEST_F(TempTables, FailedBatchCommitsNothing) {
    ASSERT_THAT(client::create_temp_tables(handle), IsOk());
    auto r = client::stream_in(handle, survey::user::insert_temp_sql(), [&](Statement& st) -> StoreResult<void> {
        // This insert succeeds, so the transaction already holds a row when the next one fails.
        // The count of 0 below therefore proves a rollback and not just that nothing was written.
        if (auto ok = survey::user::insert_temp_user(account("a", "1"), st); !ok) return ok;
        auto bad = account("b", "2");
        bad.name = "\xff";  // not UTF-8: the JSON writer refuses it
        return survey::user::insert_temp_user(bad, st);
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "text contains invalid UTF-8 characters");
    EXPECT_EQ(raw.one("select count(*) from user_temp"), "0");
    // A failed batch must also give the store's lock back. The test releases it at once so that it
    // does not hold the lock over the next stream_in.
    EXPECT_TRUE(handle.lock->try_lock());
    handle.lock->unlock();
    // The callback would report success, so the error can come only from the statement itself.
    auto bad_sql = client::stream_in(handle, "INSERT INTO nosuch VALUES (1)", [](Statement&) -> StoreResult<void> { return {}; });
    ASSERT_FALSE(bad_sql.has_value());
    EXPECT_EQ(bad_sql.error().display(), "no such table: nosuch");
}

// BEGIN IMMEDIATE takes SQLite's write lock at once, and a second thread gives it up after a
// second. The batch has to wait for that and then succeed, instead of failing because the database
// is busy.
TEST_F(TempTables, StreamInWaitsForAnotherWriter) {
    ASSERT_THAT(client::create_temp_tables(handle), IsOk());
    Raw writer(path);
    ASSERT_EQ(writer.exec("BEGIN IMMEDIATE; insert into user (name) values ('x')"), "");
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        writer.exec("COMMIT");
    });
    auto start = std::chrono::steady_clock::now();
    auto r = insert_users(handle, {account("alice", "1000")});
    // The thread is joined before the assertion: a failed ASSERT returns from the test, and
    // destroying a thread that is still joinable ends the whole process.
    release.join();
    ASSERT_THAT(r, IsOk());
    // The clock starts a little after the releasing thread does, so the bound is 900 ms and not
    // the full second.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_EQ(raw.one("select count(*) from user_temp"), "1");
}

// A batch of 1000 rows is held open in one thread while two others read through the same handle.
// The two flags fix the order: the readers start once all rows are inserted, and the batch may
// commit only after both readers are done.
TEST_F(TempTables, ReadersGoOnWhileALargeBatchIsOpen) {
#ifdef ZORV_SANITIZE
    GTEST_SKIP() << "20 MB batch is slow under the sanitizers";
#endif
    ASSERT_THAT(client::create_temp_tables(handle), IsOk());
    ASSERT_THAT(insert_users(handle, {account("first", "1")}), IsOk());
    std::atomic<bool> batch_open{false};
    std::atomic<bool> readers_done{false};
    std::thread batch([&] {
        auto r = client::stream_in(handle, survey::memscan::insert_temp_sql(), [&](Statement& st) -> StoreResult<void> {
            std::string blob(20000, 'A');
            for (std::uint32_t i = 0; i < 1000; ++i) {  // about 20 MB
                auto m = memscan_finding(i, blob);
                if (auto ok = survey::memscan::insert_temp_memscan(m, st); !ok) return ok;
            }
            // Set after the last insert but before the callback returns, so the transaction is at
            // its largest and still uncommitted when the readers begin.
            batch_open = true;
            while (!readers_done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return {};
        });
        EXPECT_THAT(r, IsOk());
    });
    while (!batch_open) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto start = std::chrono::steady_clock::now();
    std::thread exists_thread([&] {
        survey::process::SurveyProcess p;
        p.process.path = "/bin/sh";
        p.process.commandLine = "sh";
        auto r = agent_types::rts::process::exists(handle, p);
        EXPECT_THAT(r, IsOk());
    });
    std::thread cursor_thread([&] {
        survey::user::UserTempCursor cursor(handle);
        auto u = cursor.next();
        ASSERT_TRUE(u.has_value());
        // This row was committed before the batch began, so the cursor must find it whatever the
        // open transaction is doing.
        EXPECT_EQ(u->name, "first");
        EXPECT_FALSE(cursor.error().has_value());
    });
    exists_thread.join();
    cursor_thread.join();
    // The batch cannot end before readers_done is set, and that happens after this check. A reader
    // that depended on the batch could not get through in time.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    readers_done = true;
    batch.join();
    EXPECT_EQ(raw.one("select count(*) from memscan_temp"), "1000");
}

// Staged accounts and events are removed, whereas memory findings are kept. The first call shows
// that a store without any temp tables is accepted and logs nothing.
TEST_F(TempTables, LeftoverRowsOfAccountsAndEventsAreCleared) {
    {
        CaptureLog log;
        ASSERT_THAT(client::clear_leftover_temp_rows(handle), IsOk());  // no temp tables at all
        EXPECT_TRUE(log.records().empty());
    }
    ASSERT_THAT(client::create_temp_tables(handle), IsOk());
    ASSERT_THAT(insert_users(handle, {account("a", "1"), account("b", "2")}), IsOk());
    raw.exec("insert into memscan_temp (pid, data) values (1, '{}')");
    CaptureLog log;
    ASSERT_THAT(client::clear_leftover_temp_rows(handle), IsOk());
    EXPECT_TRUE(log.contains(Level::Warn, "Deleted rows left by an earlier run: 2 from user_temp, 0 from event_temp"));
    EXPECT_EQ(raw.one("select count(*) from user_temp"), "0");
    EXPECT_EQ(raw.one("select count(*) from memscan_temp"), "1");
}

// Lets a batch run into a file size limit and then opens the store again to see that it is intact
// and holds none of the batch's rows.
TEST(TempTablesDiskFull, BatchThatCannotBeWrittenLeavesNothing) {
    TempDir dir;
    auto path = dir / "data.db";
    { auto db = open_ok(path); }
    {
        Raw raw(path);
        ASSERT_EQ(raw.exec("create table user_temp (id integer primary key autoincrement, timestamp datetime, "
                           "accountid text, name text, uid text, data json)"), "");
    }
    auto size = std::filesystem::file_size(path);
    // The limit and the ignored signal apply to a whole process, so they are set in a child and
    // the parent can examine the file without them.
    pid_t pid = fork();
    if (pid == 0) {
        // Going past the limit raises SIGXFSZ, which ends the process by default. Once it is
        // ignored, the write itself fails and SQLite can report the error.
        signal(SIGXFSZ, SIG_IGN);
        // The limit leaves 64 KiB above the present size. The 3000 comments of 500 characters
        // alone come to 1,500,000 bytes, so the batch cannot fit.
        rlimit lim{static_cast<rlim_t>(size + 65536), static_cast<rlim_t>(size + 65536)};
        setrlimit(RLIMIT_FSIZE, &lim);
        auto db = agent::db::open_database(options_for(path));
        if (!db) _exit(1);
        auto r = client::stream_in(db->handle(), survey::user::insert_temp_sql(), [&](Statement& st) -> StoreResult<void> {
            for (int i = 0; i < 3000; ++i) {
                auto u = account("user" + std::to_string(i), std::to_string(i));
                u.comment = std::string(500, 'c');
                if (auto ok = survey::user::insert_temp_user(u, st); !ok) return ok;
            }
            return {};
        });
        // Exit code 0 means the batch failed as wanted, 1 that the store did not open and 2 that
        // the batch went through. _exit skips the exit handlers that the child inherited from the
        // test program.
        _exit(r.has_value() ? 2 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    Raw raw(path);
    EXPECT_EQ(raw.one("pragma integrity_check"), "ok");
    EXPECT_EQ(raw.one("select count(*) from user_temp"), "0");
}

using Cursor = TempTables;

// Cursor is another name for the TempTables fixture, so these tests have the same handle and raw
// connection. The ids leave gaps (1, 2, 5) to show that the cursor follows the order of ids
// without needing them to be consecutive.
TEST_F(Cursor, ReturnsRowsInIdOrderOnce) {
    ASSERT_THAT(client::create_temp_tables(handle), IsOk());
    for (int id : {1, 2, 5}) {
        auto u = account("u" + std::to_string(id), std::to_string(id));
        raw.exec("insert into user_temp (id, data) values (" + std::to_string(id) + ", '" + *u.write_json() + "')");
    }
    survey::user::UserTempCursor cursor(handle);
    std::vector<std::string> names;
    while (auto u = cursor.next()) {
        names.push_back(u->name);
        if (names.size() == 1) {
            // Rows inserted behind the cursor while it runs are returned too.
            raw.exec("insert into user_temp (id, data) values (9, '" + *account("late", "9").write_json() + "')");
        }
    }
    EXPECT_EQ(names, (std::vector<std::string>{"u1", "u2", "u5", "late"}));
    EXPECT_FALSE(cursor.active());
    raw.exec("insert into user_temp (id, data) values (10, '" + *account("after", "10").write_json() + "')");
    // Once next() has come back empty the cursor stays finished, so row 10 is not returned
    // although its id is higher than the last one read.
    EXPECT_FALSE(cursor.next().has_value());
    EXPECT_FALSE(cursor.error().has_value());

    // The start id of this cursor is included: starting at 5 returns row 5 itself.
    survey::user::UserTempCursor from_five(handle, 5);
    EXPECT_EQ(from_five.next()->name, "u5");
}

TEST_F(Cursor, RowsThatCannotBeReadAreSkippedWithAWarning) {
    ASSERT_THAT(client::create_temp_tables(handle), IsOk());
    auto good = *memscan_finding(1, "QQ==").write_json();
    auto no_pid = nlohmann::json::parse(good);
    no_pid.erase("pid");
    // Rows 1 to 4 each fail in another way: broken JSON, a missing field, NULL and an integer.
    // Rows 5 and 6 hold the same good finding, once as text and once as a blob, and both must be
    // readable.
    raw.exec("insert into memscan_temp (id, data) values (1, '{not json'), (2, '" + no_pid.dump() +
             "'), (3, NULL), (4, 42), (5, '" + good + "'), (6, cast('" + good + "' as blob))");
    CaptureLog log;
    survey::memscan::MemScanTempCursor cursor(handle);
    // A single call passes over the four bad rows and returns row 5. Skipped rows show up as
    // warnings and not in error(), which stays empty to the end.
    auto a = cursor.next();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->pid, 1u);
    EXPECT_TRUE(cursor.next().has_value());  // the BLOB row
    EXPECT_FALSE(cursor.next().has_value());
    EXPECT_FALSE(cursor.error().has_value());
    std::vector<std::string> warnings;
    for (const auto& r : log.records())
        if (r.level == Level::Warn) warnings.push_back(r.message);
    ASSERT_EQ(warnings.size(), 4u);
    EXPECT_EQ(warnings[1], "Cannot fetch next memscan: missing field `pid` (row 2 of memscan_temp, skipped)");
    EXPECT_EQ(warnings[2],
              "Cannot fetch next memscan: Invalid column type Null at index: 1, name: data (row 3 of memscan_temp, skipped)");
    for (const auto& r : log.records()) EXPECT_EQ(r.target, "agent_types::survey::memscan");
}

// Unlike the temp cursor's start id, the one given here is excluded: starting at 1 returns row 2
// first.
TEST_F(Cursor, RealTimeMemoryCursorStartsAfterItsIdAndKeepsTheLastReturned) {
    auto line = [](std::uint32_t pid) { return *memscan_finding(pid, std::nullopt).write_json(); };
    raw.exec("insert into rts_memscan (id, data) values (1, '" + line(1) + "'), (2, '" + line(2) + "'), (3, '" +
             line(3) + "'), (4, NULL), (5, '42')");
    agent_types::rts::memscan::RtsMemScanCursor cursor(handle, 1);
    EXPECT_FALSE(cursor.last_id().has_value());
    EXPECT_EQ(cursor.next()->pid, 2u);
    EXPECT_EQ(cursor.last_id(), 2);
    EXPECT_EQ(cursor.next()->pid, 3u);
    EXPECT_FALSE(cursor.next().has_value());
    // The two values part at the end. last_id stays at 3, the last row handed out, while position
    // has moved on to 5 over the two unreadable rows.
    EXPECT_EQ(cursor.last_id(), 3);
    EXPECT_EQ(cursor.position(), 5);
    EXPECT_FALSE(cursor.error().has_value());
}

// Two rows are staged so that one is still due when the table disappears. next() returns nothing
// here just as at a normal end, so a caller has to look at error() to tell the two apart.
TEST_F(Cursor, TableDroppedUnderARunningCursorEndsItWithTheError) {
    ASSERT_THAT(client::create_temp_tables(handle), IsOk());
    ASSERT_THAT(insert_users(handle, {account("a", "1"), account("b", "2")}), IsOk());
    CaptureLog log;
    survey::user::UserTempCursor cursor(handle);
    ASSERT_TRUE(cursor.next().has_value());
    ASSERT_THAT(client::drop_temp_tables(handle), IsOk());
    EXPECT_FALSE(cursor.next().has_value());
    ASSERT_TRUE(cursor.error().has_value());
    EXPECT_EQ(cursor.error()->display(), "no such table: user_temp");
    EXPECT_TRUE(log.contains(Level::Warn, "Cannot fetch next user: no such table: user_temp"));
    EXPECT_FALSE(cursor.active());
}

TEST_F(Cursor, EventCursorReadsEventRows) {
    ASSERT_THAT(client::create_temp_tables(handle), IsOk());
    survey::event::EventItem e;
    e.eventType = survey::EventType::FailedLogin;
    e.userName = "mallory";
    raw.exec("insert into event_temp (data) values ('" + *e.write_json() + "'), ('{\"eventType\":\"Login\"}')");
    survey::event::EventTempCursor cursor(handle);
    auto first = cursor.next();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, e);
    // The capture starts after the first row was read, so the single record belongs to the second
    // row, which is valid JSON but cannot be read as an event.
    CaptureLog log;
    EXPECT_FALSE(cursor.next().has_value());
    EXPECT_EQ(log.records().size(), 1u);
}

TEST_F(Cursor, RealTimeMemoryCursorSkipsUnreadableRowsBetweenGoodOnes) {
    auto line = [](std::uint32_t pid) { return *memscan_finding(pid, std::nullopt).write_json(); };
    raw.exec("insert into rts_memscan (id, data) values (1, '" + line(1) + "'), (2, NULL), (3, 42), (4, '{\"pid\":4}'), (5, '" +
             line(5) + "')");
    CaptureLog log;
    agent_types::rts::memscan::RtsMemScanCursor cursor(handle);
    auto first = cursor.next();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->pid, 1u);
    EXPECT_EQ(cursor.last_id(), 1);
    // This one call steps over rows 2, 3 and 4, so last_id goes straight from 1 to 5.
    auto second = cursor.next();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->pid, 5u);
    EXPECT_EQ(cursor.last_id(), 5);
    EXPECT_FALSE(cursor.next().has_value());
    EXPECT_FALSE(cursor.error().has_value());
    std::vector<std::string> warnings;
    for (const auto& r : log.records()) {
        EXPECT_EQ(r.target, "agent_types::rts::memscan");
        if (r.level == Level::Warn) warnings.push_back(r.message);
    }
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_EQ(warnings[0],
              "Cannot fetch next RTS memscan: Invalid column type Null at index: 1, name: data (row 2 of rts_memscan, skipped)");
    EXPECT_EQ(warnings[1],
              "Cannot fetch next RTS memscan: Invalid column type Integer at index: 1, name: data (row 3 of rts_memscan, skipped)");
    EXPECT_THAT(warnings[2], testing::EndsWith("(row 4 of rts_memscan, skipped)"));
}

// The setting belongs to a connection, so the test looks at it before, during and after a batch,
// for one that commits and for one that fails. Both must leave the value they found.
TEST(TempTablesSpill, CacheSpillIsOffOnlyInsideAStreamIn) {
    TempDir dir;
    auto options = options_for(dir / "data.db");
    options.pool.max_size = 1;  // every operation gets the same connection
    auto db = agent::db::open_database(std::move(options));
    ASSERT_THAT(db, IsOk());
    auto handle = db->handle();
    ASSERT_THAT(client::create_temp_tables(handle), IsOk());
    // The connection goes back to the pool when the lambda returns. With a pool of one it must not
    // be kept, or the following stream_in would have none to use.
    auto spill = [&] {
        auto c = client::get_connection(handle);
        EXPECT_THAT(c, IsOk());
        return c ? *(*c)->query_int64("PRAGMA cache_spill") : -1;
    };
    const std::int64_t normal = spill();
    EXPECT_GT(normal, 0);
    std::int64_t inside = -1;
    auto run = [&](bool fail) {
        return client::stream_in(handle, survey::user::insert_temp_sql(), [&](Statement& st) -> StoreResult<void> {
            sqlite3_stmt* q = nullptr;
            sqlite3_prepare_v2(sqlite3_db_handle(st.raw()), "PRAGMA cache_spill", -1, &q, nullptr);
            if (q != nullptr && sqlite3_step(q) == SQLITE_ROW) inside = sqlite3_column_int64(q, 0);
            sqlite3_finalize(q);
            if (fail) return std::unexpected(agent_types::db::StoreError(agent_types::db::SqliteError::no_rows()));
            return survey::user::insert_temp_user(account("a", "1"), st);
        });
    };
    EXPECT_THAT(run(false), IsOk());
    EXPECT_EQ(inside, 0);
    EXPECT_EQ(spill(), normal);
    // Back to -1, so that a 0 afterwards must come from the second run and is not left over from
    // the first.
    inside = -1;
    EXPECT_FALSE(run(true).has_value());
    EXPECT_EQ(inside, 0);
    EXPECT_EQ(spill(), normal);
}
