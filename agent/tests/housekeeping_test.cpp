// The loop's housekeeping against real store files and a real log folder:
// the maintenance at start and once a day with its back-off, the time to
// live of a temporary run, the daily log rotation in local time, and the
// on/off switch of the real-time threads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "agent/config/exe_path.hpp"
#include "agent/flow/agent_flow.hpp"
#include "agent/flow/housekeeping.hpp"
#include "agent/flow/rts_handles.hpp"
#include "agent/tests/db_test_util.hpp"
#include "support/fatal.hpp"
#include "support/host.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/testing/test_support.hpp"

namespace agent::flow::housekeeping_test {

using namespace std::chrono_literals;
using support::UtcTime;
using support::log::Level;
using support::testing::CaptureLog;
using support::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

// Fed in as a setting to reach the far end of its range: as seconds or days it fits no signed
// 64-bit count, so the tests that use it expect "never" instead of a sum that wraps round into the
// past.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
// 2023-11-14 22:13:20 UTC, the fake clock's start.
constexpr std::int64_t START = 1'700'000'000;

// "LEVEL target: message" for the records of the targets starting with `prefix`.
std::vector<std::string> lines_under(const CaptureLog& log, std::string_view prefix, Level at_least = Level::Trace) {
    std::vector<std::string> out;
    for (const auto& r : log.records()) {
        // Levels grow from Error to Trace, so a greater level is a less severe record: with Debug
        // as the limit the Trace records alone are dropped, with the default nothing is.
        if (!r.target.starts_with(prefix) || r.level > at_least) continue;
        out.push_back(std::string(support::log::level_name(r.level)) + " " + r.target + ": " + r.message);
    }
    return out;
}

// Looks at the entry itself, so a dangling link still counts as existing. A failing lookup gives
// false through the error code instead of throwing.
bool exists_unfollowed(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// A failed lookup fails the test and returns the empty identity, the same value the fixture uses
// for an image that matches no file.
config::FileIdentity identity_of(const fs::path& p) {
    auto st = support::lstat_path(p);
    EXPECT_THAT(st, IsOk());
    return st ? config::FileIdentity{st->st_dev, st->st_ino} : config::FileIdentity{};
}

// A place for the program (opt/agent.exe), a test clock, and a running image
// that no file has, so nothing here can remove the test program itself.
class Housekeeping : public ::testing::Test {
protected:
    explicit Housekeeping(std::int64_t start = START) : clock(UtcTime::from_unix(start)) {}
    // Both overrides apply to the whole process. A test that wants the program file to pass for
    // the running image sets its own identity afterwards, because the file must exist before it
    // can be looked up.
    void SetUp() override {
        dir.write("opt/agent.exe", "not really a program", 0755);
        config::override_current_exe(exe);
        config::override_running_image(config::FileIdentity{});
    }
    // Without this the next test would still be pointed at a path in this test's temporary folder.
    void TearDown() override {
        config::override_current_exe(std::nullopt);
        config::override_running_image(std::nullopt);
    }

    AgentFlow make_flow(config::AgentConfig config = {}) { return AgentFlow(std::move(config), nullptr, "web01"); }

    // Declared before exe, and before the paths of the derived fixtures, because members are
    // initialised in order of declaration and those paths are built from it.
    support::testing::TempDir dir;
    fs::path exe = dir / "opt/agent.exe";
    support::testing::FakeClock clock;
};

// ---- maintenance at start ----

class FirstMaintenance : public Housekeeping {
protected:
    fs::path db_path = dir / "opt/data.db";

    // A store whose State row holds `last_vacuum` (a JSON value), or no row.
    AgentFlow flow_with_store(std::optional<std::string> last_vacuum) {
        // The store is opened through the agent's own code first, so the tables and the State row
        // are there when the raw connection edits or deletes them.
        AgentFlow flow = make_flow();
        flow.db = dbtest::open_ok(db_path);
        dbtest::Raw raw(db_path);
        if (!last_vacuum) {
            EXPECT_EQ(raw.exec("delete from state"), "");
        } else {
            // The inner json() makes SQLite store a JSON value: null becomes a real JSON null and
            // a quoted date a JSON string. Without it the text itself would be stored, so null
            // would turn into the string "null".
            EXPECT_EQ(raw.exec("update state set data = json_set(data, '$.lastVacuum', json('" + *last_vacuum + "'))"),
                      "");
        }
        // A collection row beyond the 720 h retention, gone only if the retention ran.
        EXPECT_EQ(raw.exec("insert into user (timestamp) values (datetime('now', '-31 days'))"), "");
        return flow;
    }
};

TEST_F(FirstMaintenance, RunsTheRetentionsAndVacuumOnlyWithoutALastVacuum) {
    const std::vector<std::string> rts_retention = {
        "DEBUG agent_types::db::client: Applying retention policy (720hrs) to RTS data",
        "DEBUG agent_types::db::client: RTS retention policy applied",
    };
    const std::vector<std::string> retention_and_vacuum = {
        "DEBUG agent_types::db::client: Applying retention policy (720hrs) to collection data",
        "DEBUG agent_types::db::client: Retention policy applied",
        "DEBUG agent_types::db::client: Cleaning up local database",
        "DEBUG agent_types::db::client: Database maintenance complete",
    };
    auto joined = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char* what;
        std::optional<std::string> last_vacuum;  // JSON; absent: the State row deleted after the opening
        std::vector<std::string> lines;           // of the targets under "agent", DEBUG and up
        std::optional<std::chrono::seconds> next_in;  // absent: no daily maintenance
        std::string stored_last_vacuum;               // the row's lastVacuum afterwards ("<none>": no row)
    };
    // The expected wait is what is left of 24 h since the last VACUUM, held between zero and a
    // day: one hour ago leaves 23 h, three days ago would be negative and gives 0 s, and a date in
    // 2099 gives 24 h instead of decades. An overdue VACUUM is not run here but left to the daily
    // maintenance, due at once.
    const std::vector<Case> cases = {
        {"no lastVacuum", "null", joined(rts_retention, retention_and_vacuum), 24h, "2023-11-14T22:13:20Z"},
        {"an hour ago", "\"2023-11-14T21:13:20Z\"", {}, 23h, "2023-11-14T21:13:20Z"},
        {"three days ago", "\"2023-11-11T22:13:20Z\"", {}, 0s, "2023-11-11T22:13:20Z"},
        {"in 2099", "\"2099-01-01T00:00:00Z\"", {}, 24h, "2099-01-01T00:00:00Z"},
        // The real-time retention needs the row; the rest runs all the same.
        {"State row deleted", std::nullopt,
         joined({"WARN agent_types::db::state: No state in the database",
                 "WARN agent_types::db::state: No state in the database", "ERROR agent::flow: Query returned no rows"},
                retention_and_vacuum),
         std::nullopt, "<none>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The flow of the previous case went out of scope at the end of the loop body, so each
        // case starts from a newly created store.
        fs::remove(db_path);
        AgentFlow flow = flow_with_store(c.last_vacuum);
        // Started after the store is prepared, so the records of opening it do not mix with those
        // of the maintenance.
        CaptureLog log;
        first_maintenance(flow);
        EXPECT_EQ(lines_under(log, "agent", Level::Debug), c.lines);

        dbtest::Raw raw(db_path);
        // Empty expected lines stand for "nothing ran", where the old row must survive. With the
        // State row missing the old row must still go, which shows that the failed real-time
        // retention does not stop the rest.
        EXPECT_EQ(raw.one("select count(*) from user"), c.lines.empty() ? "1" : "0");
        EXPECT_EQ(raw.one("select json_extract(data, '$.lastVacuum') from state"), c.stored_last_vacuum);
        if (c.next_in) {
            ASSERT_TRUE(flow.next_maintenance.has_value());
            // The fake clock stands still unless a test advances it, so the wait can be compared
            // exactly, with no tolerance.
            EXPECT_EQ(*flow.next_maintenance - support::monotonic_now(), *c.next_in);
        } else {
            EXPECT_FALSE(flow.next_maintenance.has_value());
        }
    }
}

// A flow from make_flow has no store until a test assigns one. That is a normal state: no date is
// set for the daily maintenance and no record is written.
TEST_F(FirstMaintenance, NothingWithoutAStore) {
    AgentFlow flow = make_flow();
    CaptureLog log;
    first_maintenance(flow);
    EXPECT_FALSE(flow.next_maintenance.has_value());
    EXPECT_THAT(log.records(), IsEmpty());
}

// ---- daily maintenance ----

// A store whose pool connections give up on another connection's lock after
// 20 ms (the standard opening waits 5 s).
agent::db::DatabaseOptions impatient_store(const fs::path& path) {
    auto options = dbtest::options_for(path);
    // Replaces only the step that opens a pool connection; the other options stay as the test
    // helper made them.
    options.pool.open = [](const fs::path& p) -> std::expected<agent_types::db::Connection, agent_types::db::SqliteError> {
        sqlite3* db = nullptr;
        const int rc = sqlite3_open_v2(p.c_str(), &db, agent_types::db::OPEN_FLAGS, nullptr);
        if (rc != SQLITE_OK) {
            // SQLite may hand out a handle even when opening fails, and it has to be closed all
            // the same. Closing a null handle does nothing.
            sqlite3_close_v2(db);
            ADD_FAILURE() << "cannot open " << p;
            return agent_types::db::Connection();
        }
        sqlite3_extended_result_codes(db, 1);
        // Keeps the tests with a held lock short: eight failing tries at 5 s each would take 40 s,
        // at 20 ms each they take a fraction of a second.
        sqlite3_busy_timeout(db, 20);
        return agent_types::db::Connection(db);
    };
    return options;
}

class DailyMaintenance : public Housekeeping {
protected:
    // Makes the maintenance due at this very moment, so the first call of run_maintenance in a
    // test acts without the clock being moved.
    void SetUp() override {
        Housekeeping::SetUp();
        auto db = agent::db::open_database(impatient_store(db_path));
        ASSERT_THAT(db, IsOk());
        flow.db = std::move(*db);
        flow.next_maintenance = support::monotonic_now();
    }

    std::string stored_last_vacuum() {
        // Reads over a connection of its own and so sees what is committed in the file. This works
        // while another connection holds the write lock, because BEGIN IMMEDIATE does not shut out
        // readers.
        return dbtest::Raw(db_path).one("select json_extract(data, '$.lastVacuum') from state");
    }
    // The records of the daily maintenance: its error and the VACUUM's start.
    static std::vector<std::string> maintenance_lines(const CaptureLog& log) {
        std::vector<std::string> out;
        for (const auto& r : log.records()) {
            // A failing try leaves two entries here, the VACUUM's start and its error, and a
            // successful one leaves only the start. The tests count tries that way: 2, 4, then 5.
            if (r.target == "agent::flow" || r.message == "Cleaning up local database") out.push_back(r.message);
        }
        return out;
    }

    fs::path db_path = dir / "opt/data.db";
    AgentFlow flow = make_flow();
};

TEST_F(DailyMaintenance, AFailingVacuumIsRetriedAfterOneMinuteThenTwo) {
    dbtest::Raw other(db_path);
    // IMMEDIATE takes the write lock right away. A plain BEGIN would take none before its first
    // statement, and the VACUUM would not be blocked.
    ASSERT_EQ(other.exec("BEGIN IMMEDIATE"), "");
    const std::string before = stored_last_vacuum();

    CaptureLog log;
    run_maintenance(flow);
    const auto failed = std::vector<std::string>{"Cleaning up local database",
                                                 "Could not perform database maintenance: database is locked"};
    EXPECT_EQ(maintenance_lines(log), failed);
    EXPECT_EQ(flow.maintenance_backoff, 60s);
    // A failed VACUUM must not move the stored date, or the next start of the agent would take the
    // work as done.
    EXPECT_EQ(stored_last_vacuum(), before);

    // Not before the minute is up; then it fails again and waits two.
    clock.advance(59s);
    run_maintenance(flow);
    EXPECT_EQ(maintenance_lines(log).size(), 2u);
    clock.advance(1s);
    run_maintenance(flow);
    EXPECT_EQ(maintenance_lines(log).size(), 4u);
    EXPECT_EQ(flow.maintenance_backoff, 120s);
    EXPECT_EQ(*flow.next_maintenance - support::monotonic_now(), 120s);

    // The lock goes: the next try succeeds, resets the wait and comes back in a day.
    ASSERT_EQ(other.exec("ROLLBACK"), "");
    clock.advance(119s);
    run_maintenance(flow);
    EXPECT_EQ(maintenance_lines(log).size(), 4u);
    clock.advance(1s);
    run_maintenance(flow);
    EXPECT_EQ(maintenance_lines(log).size(), 5u);
    EXPECT_EQ(maintenance_lines(log).back(), "Cleaning up local database");
    // Back to zero, not left at 120 s, so a later failure starts again with one minute.
    EXPECT_EQ(flow.maintenance_backoff, 0s);
    EXPECT_EQ(*flow.next_maintenance - support::monotonic_now(), 24h);
    EXPECT_EQ(stored_last_vacuum(), "2023-11-14T22:16:20Z");  // start + 3 minutes
}

TEST_F(DailyMaintenance, TheWaitDoublesUpToAnHour) {
    dbtest::Raw other(db_path);
    ASSERT_EQ(other.exec("BEGIN IMMEDIATE"), "");
    CaptureLog log(Level::Error);
    std::vector<std::chrono::seconds> waits;
    // Advancing by exactly the wait makes the next try due, since the due moment itself already
    // counts. The waits double from 60 s to 1920 s; the next doubling would be 3840 s and is cut
    // to 3600 s, where it stays.
    for (int i = 0; i < 8; ++i) {
        run_maintenance(flow);
        waits.push_back(flow.maintenance_backoff);
        clock.advance(flow.maintenance_backoff);
    }
    EXPECT_THAT(waits, ElementsAre(60s, 120s, 240s, 480s, 960s, 1920s, 3600s, 3600s));
    ASSERT_EQ(other.exec("ROLLBACK"), "");
}

TEST_F(DailyMaintenance, SwitchesTheRealTimeThreadsOff) {
    auto [process, process_rx] = support::channel<std::optional<bool>>();
    auto [memory, memory_rx] = support::channel<std::optional<bool>>();
    // The last two fields are empty, meaning no value has been sent to either thread yet, so
    // switching off counts as a change for both.
    flow.rts = RtsHandles{flow.db->handle(), flow.config, process, memory, std::nullopt, std::nullopt};
    run_maintenance(flow);
    for (auto* rx : {&process_rx, &memory_rx}) {
        // The outer optional tells whether a message was waiting, the inner one is the message
        // itself. Both must be looked at, since a message holding false is not the same as no
        // message.
        auto got = rx->try_recv();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, std::optional<bool>(false));
    }
}

TEST_F(DailyMaintenance, WaitsWhileBusyAndUntilDue) {
    struct Case {
        const char* what;
        std::function<void(AgentFlow&)> setup;
    };
    const std::vector<Case> cases = {
        {"a scan with an authenticator", [](AgentFlow& f) { f.activity->begin_job("A"); }},
        {"a scan without one", [](AgentFlow& f) { f.activity->begin_job(std::nullopt); }},
        {"a file retrieval", [](AgentFlow& f) { EXPECT_TRUE(f.activity->take_slot()); }},
        {"not due yet", [](AgentFlow& f) { f.next_maintenance = support::monotonic_now() + 1s; }},
        {"never due", [](AgentFlow& f) { f.next_maintenance.reset(); }},
        {"no store", [](AgentFlow& f) { f.db.reset(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new flow for each case, so a job begun or a slot taken in one case cannot hold back
        // the next one and hide a missing check.
        AgentFlow busy = make_flow();
        busy.db = flow.db;
        // Due now and with a store, so it is only the case's own setup that can hold the
        // maintenance back.
        busy.next_maintenance = support::monotonic_now();
        c.setup(busy);
        // Taken after the setup, because two of the cases change the date themselves.
        const auto next = busy.next_maintenance;
        CaptureLog log;
        run_maintenance(busy);
        EXPECT_THAT(maintenance_lines(log), IsEmpty());
        // Being busy does not move the date. The maintenance stays due and can run in the first
        // pass after the job ends, instead of being put off for a day.
        EXPECT_EQ(busy.next_maintenance, next);
    }
}

// ---- time to live ----

struct QuickExit {
    int status;
};

class TimeToLive : public Housekeeping {
protected:
    void SetUp() override {
        Housekeeping::SetUp();
        // The hook has to throw, not return: that way the code after the exit is not reached, just
        // as with a real exit, and the test gets control back.
        support::set_quick_exit_hook([](int status) { throw QuickExit{status}; });
    }
    void TearDown() override {
        support::set_quick_exit_hook({});
        Housekeeping::TearDown();
    }

    // A run with `--url` and `--no-install` (or a service run).
    static config::AgentConfig run_config(std::optional<std::uint64_t> max_total_runtime, bool temporary = true) {
        config::AgentConfig config;
        if (temporary) {
            config.options.api_url = "http://127.0.0.1:9";
            config.options.no_install = true;
        } else {
            config.options.service = true;
        }
        config.options.max_total_runtime = max_total_runtime;
        return config;
    }

    // The status `check_time_to_live` ended the process with, if it did.
    static std::optional<int> check(AgentFlow& flow) {
        try {
            check_time_to_live(flow);
        } catch (const QuickExit& e) {
            return e.status;
        }
        return std::nullopt;
    }
};

TEST_F(TimeToLive, EndsATemporaryRunOnceItsTimeIsUp) {
    struct Case {
        const char* what;
        config::AgentConfig config;
        std::chrono::seconds not_yet;  // still running after this long
        std::optional<std::chrono::seconds> ends;
    };
    // Each limit is tried one second before and exactly at its end, so 14399 s still runs and
    // 14400 s does not. The 200 years for the largest value are about 6.3e18 ns, which still fits
    // a signed 64-bit count (about 9.2e18), so the test's own arithmetic does not overflow.
    const std::vector<Case> cases = {
        {"0: the first pass", run_config(0), 0s, 0s},
        {"the default four hours", run_config(std::nullopt), 14399s, 14400s},
        {"3 s", run_config(3), 2s, 3s},
        {"the largest value: never", run_config(U64_MAX), std::chrono::hours(24 * 365 * 200), std::nullopt},
        {"a service run: never", run_config(0, false), std::chrono::hours(24 * 365), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AgentFlow flow = make_flow(c.config);
        // The clock is shared by all cases and never goes back, so times are counted from here.
        // The second advance covers only what is left: 14400 s less the 14399 s already passed is
        // 1 s.
        const auto started = support::monotonic_now();
        CaptureLog log;
        if (c.not_yet > 0s) {
            clock.advance(started + c.not_yet - support::monotonic_now());
            EXPECT_EQ(check(flow), std::nullopt);
        }
        if (c.ends) {
            clock.advance(started + *c.ends - support::monotonic_now());
            EXPECT_EQ(check(flow), std::optional(0));
            EXPECT_THAT(lines_under(log, "agent::flow"),
                        ElementsAre("DEBUG agent::flow: Time to live exceeded, self destruct mode activated"));
        } else {
            EXPECT_THAT(lines_under(log, "agent::flow"), IsEmpty());
        }
    }
}

TEST_F(TimeToLive, WaitsForTheRunningJobThenDeletesItself) {
    dir.write("opt/logs/agent-2023-11-14.log", "line\n");
    // Makes the file at exe pass for the running program. With the fixture's empty identity it
    // would match no file and would not be deleted.
    config::override_running_image(identity_of(exe));
    AgentFlow flow = make_flow(run_config(10));
    flow.activity->begin_job(std::nullopt);
    // One hour is far beyond the limit of 10 s, so only the job begun above keeps the process
    // alive. Once it ends, the next check acts at once.
    clock.advance(1h);
    EXPECT_EQ(check(flow), std::nullopt);
    EXPECT_TRUE(exists_unfollowed(exe));

    flow.activity->end_job();
    EXPECT_EQ(check(flow), std::optional(0));
    EXPECT_FALSE(exists_unfollowed(exe));
    // The folder held a log file, so it has to be removed with its contents.
    EXPECT_FALSE(exists_unfollowed(dir / "opt/logs"));
}

// ---- log rotation ----

// 2022-01-09 12:00 UTC: 2022-01-10 02:00 in UTC+14.
constexpr std::int64_t JAN_9_2022_NOON_UTC = 1641729600;

class LogRotation : public Housekeeping {
protected:
    LogRotation() : Housekeeping(JAN_9_2022_NOON_UTC) {}
    void SetUp() override {
        Housekeeping::SetUp();
        // The zone is a setting of the whole process and is kept for TearDown. In a POSIX zone
        // string the sign is reversed: "-14" means 14 hours ahead of UTC.
        if (const char* tz = std::getenv("TZ")) saved_tz = tz;
        // UTC+14 without tzdata: the local date is a day ahead of UTC here.
        ::setenv("TZ", "XXX-14", 1);
        ::tzset();
    }
    void TearDown() override {
        // A variable that was not set is removed again, not set to an empty text, because an empty
        // TZ means UTC and not the machine's own zone.
        if (saved_tz)
            ::setenv("TZ", saved_tz->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
        Housekeeping::TearDown();
    }

    config::AgentConfig rotation_config(std::optional<std::uint64_t> retention) {
        config::AgentConfig config;
        config.options.log_dir = logs;
        // Without a value there is no file section at all, which leaves the default retention of
        // seven days in force.
        if (retention) {
            config.file.emplace();
            config.file->log_retention = retention;
        }
        return config;
    }

    // The entries of the log folder, sorted.
    std::vector<std::string> remaining() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(logs)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    std::optional<std::string> saved_tz;
    fs::path logs = dir / "logs";
};

// Local today is 2022-01-10, so seven days back is 01-03: that file stays and 01-02 goes. Counted
// in UTC, today would be 01-09 and 01-02 would stay, so its removal shows that local time is used.
TEST_F(LogRotation, RemovesDatedFilesOlderThanTheRetentionInLocalTime) {
    for (const char* name : {"agent-2022-01-02.log", "agent-2022-01-03.log", "x-2022-01-01.log",
                             "x-2022-01-01.log.log", "agent.log", "agent-latest.log", "notes-2022-01-01.txt",
                             "agent-2000-02-30.log", "agent-2022-1-2.log", "\xff-2000-01-01.log"})
        dir.write(logs / name, "x");
    // Links, FIFOs and folders with old dates in their names.
    dir.write("outside/sentinel.log", "sentinel");
    // For both links it is the link that goes, never what it points to; the sentinel outside the
    // log folder is checked for that below.
    fs::create_symlink(dir / "outside/sentinel.log", logs / "agent-2000-01-01.log");
    fs::create_directory_symlink(dir / "outside", logs / "dir-2000-01-01.log");
    ASSERT_EQ(::mkfifo((logs / "fifo-2000-01-01.log").c_str(), 0600), 0);
    // A real folder with an old date is not removed. It gives the one expected error, and the
    // other old entries are still cleared.
    dir.write(logs / "old-2000-01-01.log/inside.txt", "inside");

    AgentFlow flow = make_flow(rotation_config(std::nullopt));
    CaptureLog log;
    log_rotation::rotate_logs(flow);

    // A date that does not exist (February 30) and a name that is not valid UTF-8 are left alone,
    // while single digits as in 2022-1-2 are read as a date and that file goes. The sorting
    // compares bytes as unsigned, so the name starting with 0xff comes last.
    EXPECT_THAT(remaining(), ElementsAre("agent-2000-02-30.log", "agent-2022-01-03.log", "agent-latest.log",
                                         "agent.log", "notes-2022-01-01.txt", "old-2000-01-01.log",
                                         "\xff-2000-01-01.log"));
    EXPECT_EQ(support::testing::slurp(dir / "outside/sentinel.log"), "sentinel");
    EXPECT_EQ(support::testing::slurp(logs / "old-2000-01-01.log/inside.txt"), "inside");
    EXPECT_THAT(lines_under(log, "agent::flow"),
                ElementsAre("ERROR agent::flow::log_rotation: Is a directory (os error 21)"));
    EXPECT_EQ(flow.last_log_rotation, support::monotonic_now());
}

TEST_F(LogRotation, TheRetentionComesFromTheConfigurationFile) {
    struct Case {
        const char* what;
        std::optional<std::uint64_t> retention;
        std::vector<std::string> stay;
    };
    // The oldest day kept is today less the retention: 0 days gives 01-10, 1 day gives 01-09 and
    // 550 days gives 2020-07-09, so only the years 0 and -1 go in the last case. The largest value
    // reaches back beyond every date and must not wrap round to a recent one.
    const std::vector<Case> cases = {
        {"0 days: before today", 0, {"agent-2022-01-10.log", "agent-2022-01-11.log"}},
        {"1 day", 1, {"agent-2022-01-09.log", "agent-2022-01-10.log", "agent-2022-01-11.log"}},
        {"the largest value: nothing goes",
         U64_MAX,
         {"agent--0001-01-01.log", "agent-0000-01-01.log", "agent-2022-01-08.log", "agent-2022-01-09.log",
          "agent-2022-01-10.log", "agent-2022-01-11.log"}},
        {"a year and a half", 550,
         {"agent-2022-01-08.log", "agent-2022-01-09.log", "agent-2022-01-10.log", "agent-2022-01-11.log"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(logs);
        for (const char* name : {"agent--0001-01-01.log", "agent-0000-01-01.log", "agent-2022-01-08.log",
                                 "agent-2022-01-09.log", "agent-2022-01-10.log", "agent-2022-01-11.log"})
            dir.write(logs / name, "x");
        // A new flow has not rotated yet, so the once-a-day rule does not hold back the later
        // cases although the clock stands still.
        AgentFlow flow = make_flow(rotation_config(c.retention));
        log_rotation::rotate_logs(flow);
        EXPECT_EQ(remaining(), c.stay);
    }
}

TEST_F(LogRotation, RunsInTheFirstPassThenEveryDay) {
    AgentFlow flow = make_flow(rotation_config(std::nullopt));
    fs::create_directories(logs);
    // Finds an empty folder but still starts the daily wait. The file written next is old enough
    // to go, so it is only the wait that keeps it.
    log_rotation::rotate_logs(flow);

    dir.write(logs / "agent-2022-01-02.log", "x");
    clock.advance(24h - 1s);
    log_rotation::rotate_logs(flow);
    EXPECT_THAT(remaining(), ElementsAre("agent-2022-01-02.log"));
    clock.advance(1s);
    log_rotation::rotate_logs(flow);
    EXPECT_THAT(remaining(), IsEmpty());
}

TEST_F(LogRotation, AnUnreadableFolderIsLoggedAndWaitsADay) {
    struct Case {
        const char* what;
        std::function<void()> layout;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"missing", [] {}, "ERROR agent::flow: No such file or directory (os error 2)"},
        {"a file", [this] { dir.write(logs, "not a folder"); }, "ERROR agent::flow: Not a directory (os error 20)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(logs);
        c.layout();
        AgentFlow flow = make_flow(rotation_config(std::nullopt));
        CaptureLog log;
        log_rotation::rotate_logs(flow);
        // A folder that cannot be listed is reported under the flow's own target, while a single
        // entry that cannot be removed is reported under log_rotation.
        EXPECT_THAT(lines_under(log, "agent::flow"), ElementsAre(c.error));
        // A failed rotation counts as done for the day, so a broken folder gives one error a day
        // and not one in each pass of the loop.
        EXPECT_EQ(flow.last_log_rotation, support::monotonic_now());

        // Fixed meanwhile: still nothing until a day has passed.
        fs::remove_all(logs);
        dir.write(logs / "agent-2022-01-01.log", "x");
        clock.advance(23h);
        log_rotation::rotate_logs(flow);
        EXPECT_THAT(remaining(), ElementsAre("agent-2022-01-01.log"));
        clock.advance(1h);
        log_rotation::rotate_logs(flow);
        EXPECT_THAT(remaining(), IsEmpty());
    }
}

// ---- the real-time switch ----

TEST(RtsSetStatus, SendsOnlyChangesAndNeverAnAbsentValue) {
    struct Case {
        const char* what;
        std::vector<std::optional<bool>> calls;
        std::vector<std::optional<bool>> sent;
    };
    // Repeats are dropped against the last value sent, and an absent value neither goes out nor
    // changes what is remembered: true, true, absent, false sends true and then false. A first
    // false is sent too, because "nothing sent yet" differs from false.
    const std::vector<Case> cases = {
        {"true, true, absent, false", {true, true, std::nullopt, false}, {true, false}},
        {"absent only", {std::nullopt, std::nullopt}, {}},
        {"false first", {false, false, true, true, false}, {false, true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto [process, process_rx] = support::channel<std::optional<bool>>();
        auto [memory, memory_rx] = support::channel<std::optional<bool>>();
        // An empty database handle and a default configuration are enough here, as the test only
        // watches the two channels and the log.
        RtsHandles handles{agent::db::DbHandle{}, config::AgentConfig{}, process, memory, std::nullopt, std::nullopt};
        CaptureLog log;
        for (auto value : c.calls) rts::set_status(handles, value);
        for (auto* rx : {&process_rx, &memory_rx}) {
            std::vector<std::optional<bool>> got;
            while (auto v = rx->try_recv()) got.push_back(*v);
            EXPECT_EQ(got, c.sent);
        }
        EXPECT_THAT(log.records(), IsEmpty());
    }
}

TEST(RtsSetStatus, AClosedChannelIsLoggedAndTheOtherStillGetsTheValue) {
    struct Case {
        const char* what;
        bool process_open;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"the process thread gone", false,
         "ERROR agent::rts: Cannot communicate with process thread: sending on a closed channel"},
        {"the memory thread gone", true,
         "ERROR agent::rts: Cannot communicate with memory thread: sending on a closed channel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto [process, process_rx] = support::channel<std::optional<bool>>();
        auto [memory, memory_rx] = support::channel<std::optional<bool>>();
        // Chosen before the other receiver is moved into a local of the short block below. That
        // local is destroyed at the closing brace, which closes its channel while the senders live
        // on.
        auto& open_rx = c.process_open ? process_rx : memory_rx;
        { auto gone = std::move(c.process_open ? memory_rx : process_rx); }
        RtsHandles handles{agent::db::DbHandle{}, config::AgentConfig{}, process, memory, std::nullopt, std::nullopt};
        CaptureLog log;
        rts::set_status(handles, true);
        rts::set_status(handles, true);
        // The thread that never took the value is asked again; the other is not.
        EXPECT_THAT(lines_under(log, "agent::rts"), ElementsAre(c.error, c.error));
        std::vector<std::optional<bool>> got;
        while (auto v = open_rx.try_recv()) got.push_back(*v);
        // One value for two calls: the error on the closed channel neither stops the send to the
        // open one nor makes it repeat.
        EXPECT_EQ(got, std::vector<std::optional<bool>>{true});
    }
}

}  // namespace agent::flow::housekeeping_test
