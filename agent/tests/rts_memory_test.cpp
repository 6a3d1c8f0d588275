// The real-time memory sweep: findings of fixture /proc entries and of the
// memory helper stored once in rts_memscan with their process's row, the
// sweep's budget and resume point, scan and database failures, the process
// key, and the loop's control turns.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/rts/memory.hpp"
#include "agent_types/db/connection.hpp"
#include "db_test_util.hpp"
#include "multi_hasher/multi_hasher.hpp"
#include "platforms/linux/processes.hpp"
#include "platforms/linux/tests/proc_fixture.hpp"
#include "support/base64.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/testing/test_support.hpp"

namespace agent::rts::memory {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::log::Level;
using support::testing::CaptureLog;
using support::testing::FakeClock;
using support::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAre;

// Above any pid the kernel hands out, so never the test's own.
constexpr std::uint32_t kSweptPid = 4'300'001;
// Length of one fixture region, 8 KiB. The byte budgets and totals expected below are multiples of
// it.
constexpr std::uint64_t kSweptRegion = 0x2000;
// Start ticks written to stat. They form the second part of a finding's key, which reads
// pid_ticks_address.
constexpr std::uint64_t kSweptTicks = 777;

// Compared with the traced statements by string equality, so line breaks and indentation count as
// well as the words. The union lets a row of either table answer: a region already stored by a
// full survey is not stored again by the sweep.
constexpr std::string_view kSweptExistsText =
    "WITH t as (SELECT pid,starttime,sha256 FROM memscan UNION ALL select pid,starttime,sha256 FROM rts_memscan)\n"
    "                SELECT count(*) FROM t WHERE\n"
    "                pid = ?1\n"
    "                AND starttime = ?2\n"
    "                AND sha256 = ?3";
constexpr std::string_view kSweptInsertText =
    "INSERT INTO rts_memscan(timestamp, sha256, pid, starttime, address, data)\n"
    "                  VALUES (datetime('now'), ?1, ?2, ?3, ?4, ?5)";

// No package owns anything.
class SweptNoPackages final : public agent_types::survey::PackageLookup {
public:
    // With no match for a path, the process is reported as not managed, which the stored JSON is
    // checked for.
    std::optional<agent_types::survey::PackageMatch> verify(const std::string&, std::span<const std::string>) override {
        return std::nullopt;
    }
    void prefetch(std::span<const std::string>) override {}
};

// Region bytes: the ELF magic, then a pattern told apart by `seed`.
std::string swept_region(std::uint32_t seed) {
    std::string bytes(kSweptRegion, '\0');
    // 251 is prime, so the pattern repeats only after 251 bytes. Seeds that differ by a multiple
    // of 251 give identical bytes; the regions of one process use consecutive seeds, so they
    // differ while there are fewer than 252 of them.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 13 + seed) % 251);
    // The literal is split because E is a hex digit and would otherwise be read as part of the
    // \x7f escape.
    bytes.replace(0, 4, std::string("\x7f" "ELF", 4));
    return bytes;
}

// A stat line whose start (field 22) is `ticks`.
std::string swept_stat(std::uint32_t pid, std::uint64_t ticks) {
    // The process name holds a closing parenthesis and a space, so a reader that splits at the
    // first parenthesis would count the fields wrongly. Fields have to be counted from the last
    // one.
    return fmt::format("{} (vic) tim) S 1 0 0 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 {} 1000 100", pid, ticks);
}

// Keeps the order of logging, and matches level and target exactly, so lines of other modules do
// not disturb the expected lists.
std::vector<std::string> rts_lines(const CaptureLog& log, Level level, std::string_view target) {
    std::vector<std::string> lines;
    for (const auto& r : log.records()) {
        if (r.level == level && r.target == target) lines.push_back(r.message);
    }
    return lines;
}

// Pool connections traced, and waiting at most 50 ms for a lock.
agent::db::DatabaseOptions rts_memory_options(const fs::path& path) {
    auto options = dbtest::traced_options(path);
    // Bounds the wait for a pooled connection, which the test that holds the whole pool has to sit
    // through.
    options.pool.connection_timeout = 100ms;
    // This replaces the opener that came with the options, so the trace has to be registered again
    // here on each new connection. A failed open is passed on untouched, since it has no handle to
    // configure.
    options.pool.open = [](const fs::path& p) {
        auto c = agent_types::db::Connection::open(p);
        if (c) {
            sqlite3_trace_v2(c->raw(), SQLITE_TRACE_STMT, dbtest::trace_statement, nullptr);
            // Makes a statement blocked by another writer fail quickly with "database is locked"
            // rather than hold up the test.
            sqlite3_busy_timeout(c->raw(), 50);
        }
        return c;
    };
    return options;
}

// Fixture with a database on disk and a fake host tree under a temporary directory. Members are
// initialised in the order they are declared, so path must precede db, db must precede handle, and
// state comes last because its initialiser uses both handle and host.
class RtsMemory : public testing::Test {
protected:
    // A listed process: an exe link to the fixture's victim program, a stat
    // with its start ticks, and `regions` executable anonymous regions that
    // start with an ELF image (seeds pid * 100 + i).
    struct Swept {
        std::uint32_t pid = kSweptPid;
        int regions = 1;
        std::string exe = "/usr/bin/victim";
        // Without a value no stat file is written, and the sweep then leaves the process out.
        std::optional<std::uint64_t> ticks = kSweptTicks;
        // Time set on the process directory. It becomes the stored start time, while the key in
        // memory uses the ticks.
        std::int64_t mtime = 1'650'000'000;
    };

    void add_swept(const Swept& s) {
        const std::string name = std::to_string(s.pid);
        std::string maps;
        std::map<std::uint64_t, std::string> chunks;
        for (int i = 0; i < s.regions; ++i) {
            // Regions start 0x4000 apart and are 0x2000 long, so a gap separates neighbours. For
            // two regions the ranges are 100000-102000 and 104000-106000.
            const std::uint64_t start = 0x100000 + static_cast<std::uint64_t>(i) * 0x4000;
            // Readable, writable and executable, with no file, device or inode behind it: the kind
            // of mapping the sweep reports.
            maps += fmt::format("{:x}-{:x} rwxp 00000000 00:00 0\n", start, start + kSweptRegion);
            chunks.emplace(start, swept_region(s.pid * 100 + static_cast<std::uint32_t>(i)));
        }
        std::optional<std::string> stat;
        if (s.ticks) stat = swept_stat(s.pid, *s.ticks);
        proc_testing::add_proc(host, name, proc_testing::FakeProc{.exe = s.exe, .stat = stat, .maps = maps});
        proc_testing::write_sparse_mem(host, name, chunks);
        // Done last, because creating files in the directory would move its modification time
        // again.
        proc_testing::set_mtime(host / "proc" / name, s.mtime, 0);
    }

    // The start time as the starttime column holds it, derived from the directory time and not
    // from the ticks.
    std::string started_text(std::int64_t mtime = 1'650'000'000) const {
        return agent_types::db::time_parameter_text(support::UtcTime::from_unix(mtime, 0));
    }

    // Gives an empty set of recorded keys while the database keeps its rows, which is the
    // situation after a restart of the agent.
    RtsMemoryState fresh_state() {
        return make_state(handle, std::make_unique<SweptNoPackages>(), support::HostRoot{.prefix = host.path()});
    }

    TempDir dir;
    fs::path path = dir / "data.db";
    agent::db::Database db = [this] {
        auto opened = agent::db::open_database(rts_memory_options(path));
        if (!opened) ADD_FAILURE() << opened.error().display();
        return std::move(*opened);
    }();
    agent_types::db::DbHandle handle = db.handle();
    dbtest::Raw raw{path};
    TempDir host;
    FakeClock clock;
    RtsMemoryState state = [this] {
        // The program must exist before a sweep hashes the file behind the exe link.
        host.write("usr/bin/victim", "the victim program");
        return fresh_state();
    }();
};

// Two checks guard against storing twice. The key in memory uses the stat ticks; if it is new, a
// debug line is logged and the database is asked for pid, start time and hash. Changed ticks alone
// give a second debug line but no second row, because the start time in the row is still the
// directory's. Only when both change is a second row stored.
TEST_F(RtsMemory, AFindingIsStoredOnceWithItsProcessAndTheKeyFollowsTheStatStart) {
    struct Case {
        std::string change;
        std::optional<std::uint64_t> ticks;  // the stat start after the first sweep
        std::int64_t mtime;                  // the directory time after the first sweep
        std::size_t debug_lines;             // in both sweeps
        std::size_t rows;                    // after both sweeps
    };
    // The directory time is what the kernel may set again for a live process;
    // only the stat start tells a new process under the same pid.
    const std::vector<Case> cases = {
        {"nothing", kSweptTicks, 1'650'000'000, 1, 1},
        {"directory time only", kSweptTicks, 1'650'000'900, 1, 1},
        {"stat start only", kSweptTicks + 1, 1'650'000'000, 2, 1},
        {"pid reused: stat start and directory time", kSweptTicks + 5, 1'650'000'900, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        // The cases share one database and one host tree, so rows, process entries and recorded
        // keys are cleared before each.
        ASSERT_EQ(raw.exec("DELETE FROM rts_memscan; DELETE FROM rts_process"), "");
        fs::remove_all(host / "proc");
        add_swept({});
        state = fresh_state();
        CaptureLog log;

        sweep(state);
        const fs::path proc = fs::path("proc") / std::to_string(kSweptPid);
        host.write(proc / "stat", swept_stat(kSweptPid, *c.ticks));
        proc_testing::set_mtime(host / proc, c.mtime, 0);
        sweep(state);

        const std::string debug = fmt::format("Found new memory inject in {} @ 0x100000", kSweptPid);
        EXPECT_EQ(rts_lines(log, Level::Debug, "agent::rts::memory"), std::vector<std::string>(c.debug_lines, debug));
        EXPECT_EQ(raw.one("select count(*) from rts_memscan"), std::to_string(c.rows));
        // Still one row even for the reused pid: process rows are matched by hash, path and
        // command line within the last hour, and those have not changed.
        EXPECT_EQ(raw.one("select count(*) from rts_process"), "1");
        EXPECT_EQ(raw.one("select starttime from rts_memscan order by id limit 1"), started_text());
        EXPECT_THAT(rts_lines(log, Level::Error, "agent::rts::memory"), ElementsAre());
    }
}

// The stored finding repeats the hash, path, name and start of its process, but leaves eventTime
// null although started is set. Hash and address are also kept in columns of their own, the hash
// being taken over the raw region and not over its base64 text.
TEST_F(RtsMemory, TheFindingTakesItsProcessFieldsButNotItsStartAsEventTime) {
    add_swept({});
    (void)dbtest::take_traced();
    sweep(state);

    const auto process = nlohmann::json::parse(raw.one("select data from rts_process"));
    const auto finding = nlohmann::json::parse(raw.one("select data from rts_memscan"));
    const std::string victim_sha1 = multi_hasher::hash_reader(std::string_view("the victim program")).sha1;
    EXPECT_EQ(process["realTime"], true);
    EXPECT_EQ(process["pid"], kSweptPid);
    EXPECT_EQ(process["sha1"], victim_sha1);
    EXPECT_EQ(process["managed"], false);
    EXPECT_EQ(finding["processSha1"], victim_sha1);
    EXPECT_EQ(finding["path"], "/usr/bin/victim");
    EXPECT_EQ(finding["name"], "victim");
    EXPECT_EQ(finding["realTime"], true);
    EXPECT_FALSE(finding["started"].is_null());
    EXPECT_EQ(finding["started"], process["started"]);
    EXPECT_TRUE(finding["eventTime"].is_null()) << finding["eventTime"];
    EXPECT_EQ(support::base64_decode(finding["bytes"].get<std::string>()), swept_region(kSweptPid * 100));
    EXPECT_EQ(raw.one("select sha256 || '|' || address from rts_memscan"),
              multi_hasher::sha256_hex(swept_region(kSweptPid * 100)) + "|0x100000");
    const auto traced = dbtest::take_traced();
    // The traced text keeps its numbered placeholders. One finding costs exactly one lookup and
    // one insert in rts_memscan.
    EXPECT_EQ(std::count(traced.begin(), traced.end(), std::string(kSweptExistsText)), 1);
    EXPECT_EQ(std::count(traced.begin(), traced.end(), std::string(kSweptInsertText)), 1);
    EXPECT_TRUE(handle.metrics.query_times().contains("rtsMemScan"));
}

// One process has a maps that is not a regular file, one has none at all, and one has no stat. The
// first is logged as an error at either log level. The second counts as a process that has ended,
// and its error appears only when tracing is on.
TEST_F(RtsMemory, AProcessThatCannotBeScannedIsLoggedUnlessItHasGone) {
    struct Case {
        std::string name;
        std::optional<Level> level;
        std::vector<std::string> errors;
    };
    const std::string fifo = fmt::format("Unable to memscan {}: Not a regular file", kSweptPid);
    const std::string gone = fmt::format("Unable to memscan {}: ", kSweptPid + 1);
    add_swept({.regions = 1});
    add_swept({.pid = kSweptPid + 1, .regions = 1});
    add_swept({.pid = kSweptPid + 2, .regions = 1, .ticks = std::nullopt});  // no stat: never scanned
    const fs::path maps = host / "proc" / std::to_string(kSweptPid) / "maps";
    fs::remove(maps);
    // An ordinary blocking open for reading would hang on a FIFO without a writer, so a sweep that
    // did that would never finish.
    ASSERT_EQ(::mkfifo(maps.c_str(), 0600), 0);
    fs::remove(host / "proc" / std::to_string(kSweptPid + 1) / "maps");
    const std::vector<Case> cases = {
        {"TRACE off", Level::Debug, {fifo}},
        {"TRACE on", Level::Trace, {fifo, gone}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureLog log(c.level);

        sweep(state);

        const auto errors = rts_lines(log, Level::Error, "linux_survey");
        ASSERT_EQ(errors.size(), c.errors.size());
        for (std::size_t i = 0; i < errors.size(); ++i) EXPECT_TRUE(errors[i].starts_with(c.errors[i])) << errors[i];
        EXPECT_THAT(rts_lines(log, Level::Error, "agent::rts::memory"), ElementsAre());
        EXPECT_EQ(raw.one("select count(*) from rts_memscan"), "0");
    }
    // Two sweeps with two pauses each: a process whose scan fails is still followed by its pause,
    // while the one without a stat gets none.
    EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::nanoseconds>(4, 250ms));
}

// Whether a failed finding is tried again depends on the cause. A locked database may be free next
// time, so that key is not kept. A path that is not UTF-8 would fail on each attempt, so its key
// is kept and later sweeps pass over it.
TEST_F(RtsMemory, AFindingLostToTheDatabaseIsTriedAgainButNotOneThatCannotBeWritten) {
    add_swept({});
    add_swept({.pid = kSweptPid + 1, .exe = "/usr/bin/vic\xfftim"});
    const std::string locked_debug = fmt::format("Found new memory inject in {} @ 0x100000", kSweptPid);
    const std::string unwritable_debug = fmt::format("Found new memory inject in {} @ 0x100000", kSweptPid + 1);
    // The first sweep's inserts wait behind another writer.
    ASSERT_EQ(raw.exec("BEGIN IMMEDIATE"), "");
    {
        CaptureLog log;
        sweep(state);
        EXPECT_THAT(rts_lines(log, Level::Debug, "agent::rts::memory"), ElementsAre(locked_debug, unwritable_debug));
        // Both process rows fail on the lock, because the process table accepts such a path with
        // the byte replaced. The finding of the second process fails on the path itself, before
        // the lock matters. A lost process row does not stop the attempt to save the finding.
        EXPECT_THAT(rts_lines(log, Level::Error, "agent::rts::memory"),
                    ElementsAre("Could not insert RTS Process related to a memory inject: database is locked",
                                "Could not save RTS memory inject: database is locked",
                                "Could not insert RTS Process related to a memory inject: database is locked",
                                "Could not save RTS memory inject: path contains invalid UTF-8 characters"));
    }
    ASSERT_EQ(raw.exec("ROLLBACK"), "");
    // The first round stores the finding that met the lock, and the second has nothing left to
    // report.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        CaptureLog log;
        sweep(state);
        EXPECT_EQ(rts_lines(log, Level::Debug, "agent::rts::memory"),
                  round == 0 ? std::vector<std::string>{locked_debug} : std::vector<std::string>{});
        EXPECT_THAT(rts_lines(log, Level::Error, "agent::rts::memory"), ElementsAre());
    }
    EXPECT_THAT(raw.rows("select pid from rts_memscan"), ElementsAre(std::to_string(kSweptPid)));
}

// If the lookup statement itself fails, the key is kept and the finding is neither stored nor
// tried again. If no connection could be had, the key is dropped and the next sweep starts over.
// That explains 0 and 1 as the debug lines of the second sweep.
TEST_F(RtsMemory, AFailedCheckIsLoggedAndTriedAgainOnlyWhenNoConnectionCame) {
    add_swept({});
    struct Case {
        std::string name;
        std::vector<std::string> check_errors;  // "<target>: <message>"
        std::size_t second_debug_lines;
    };
    const std::vector<Case> cases = {
        {"statement fails",
         {"agent_types::rts::memscan: Could not check RtsMemScan for existence: no such table: memscan",
          "agent::rts::memory: Cannot check for RTS inject existence: no such table: memscan"},
         0},
        {"no connection",
         {"agent::rts::memory: Cannot check for RTS inject existence: timed out waiting for connection"},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state = fresh_state();
        std::vector<agent_types::db::PooledConnection> held;
        if (c.name == "statement fails") {
            ASSERT_EQ(raw.exec("ALTER TABLE memscan RENAME TO memscan_away"), "");
        } else {
            // Takes as many connections as the default pool size allows, so the sweep's request
            // runs into the 100 ms timeout.
            for (std::size_t i = 0; i < agent_types::db::PoolSettings{}.max_size; ++i) {
                auto conn = handle.connection();
                ASSERT_TRUE(conn.has_value());
                held.push_back(std::move(*conn));
            }
        }
        CaptureLog log;
        sweep(state);
        std::vector<std::string> check_errors;
        for (const auto& r : log.records()) {
            // Only messages of the check are compared, so other errors of the same sweep do not
            // affect the result.
            if (r.level == Level::Error && r.message.find("check") != std::string::npos) {
                check_errors.push_back(r.target + ": " + r.message);
            }
        }
        EXPECT_EQ(check_errors, c.check_errors);

        held.clear();
        // Runs for both cases. In the second the table was never renamed, so the error is the
        // expected answer.
        ASSERT_EQ(raw.exec("ALTER TABLE memscan_away RENAME TO memscan"), c.name == "statement fails" ? "" : "no such table: memscan_away");
        CaptureLog again;
        sweep(state);
        EXPECT_EQ(rts_lines(again, Level::Debug, "agent::rts::memory").size(), c.second_debug_lines);
    }
    // This row comes from the second case; the finding whose lookup statement failed was not
    // stored.
    EXPECT_EQ(raw.one("select count(*) from rts_memscan"), "1");
}

// Three processes with 30 regions and one with a single region give 91 findings, against a limit
// of 64. The first sweep takes 30, 30 and 4. The next begins after the process it stopped in, so
// the fourth comes first and is not starved by its larger neighbours, and then wraps round to the
// 26 regions left over.
TEST_F(RtsMemory, TheSweepBudgetStopsOnceAndTheNextSweepResumesAfterTheStoppedProcess) {
    for (std::uint32_t i = 0; i < 3; ++i) add_swept({.pid = kSweptPid + i, .regions = 30});
    add_swept({.pid = kSweptPid + 3, .regions = 1});  // above the stopped one
    CaptureLog log;

    sweep(state);

    EXPECT_THAT(rts_lines(log, Level::Warn, "agent::rts::memory"),
                ElementsAre(fmt::format("Memory sweep stopped after 64 new findings and {} bytes", 64 * kSweptRegion)));
    EXPECT_THAT(raw.rows("select pid, count(*) from rts_memscan group by pid order by pid"),
                ElementsAre(fmt::format("{}|30", kSweptPid), fmt::format("{}|30", kSweptPid + 1),
                            fmt::format("{}|4", kSweptPid + 2)));
    // Every listed process was seen: nothing was pruned.
    EXPECT_EQ(state.recorded_injects.size(), 64u);

    // Ids grow with each insert, so this mark separates the rows of the second sweep from those of
    // the first.
    const std::string last = raw.one("select max(id) from rts_memscan");
    sweep(state);

    std::vector<std::string> second = {fmt::format("{}|0x100000", kSweptPid + 3)};
    // Regions 0 to 3 were stored before the stop, so the rest starts at index 4, which is address
    // 0x110000.
    for (int i = 4; i < 30; ++i) second.push_back(fmt::format("{}|0x{:x}", kSweptPid + 2, 0x100000 + i * 0x4000));
    EXPECT_THAT(raw.rows("select pid, address from rts_memscan where id > " + last + " order by id"),
                ElementsAreArray(second));
    // The log covers both sweeps. The second finds only 27 new regions and stays within the limit,
    // as regions already recorded do not count.
    EXPECT_EQ(rts_lines(log, Level::Warn, "agent::rts::memory").size(), 1u);
}

TEST_F(RtsMemory, TheByteBudgetStopsBeforeTheFindingThatWouldPassItAndUnreachedProcessesKeepTheirKeys) {
    add_swept({.regions = 3});
    add_swept({.pid = kSweptPid + 1});  // listed, not reached
    // Two and a half regions, or 20480 bytes. Two findings use 16384, and a third would make
    // 24576, so the sweep stops before it and does not overshoot.
    state.budget.bytes = 5 * kSweptRegion / 2;
    const std::string unreached = fmt::format("{}_{}_0x100000", kSweptPid + 1, kSweptTicks);
    const std::string ended = fmt::format("{}_{}_0x100000", kSweptPid + 7, kSweptTicks);
    // Three kinds of old key: one of a process that is listed but not reached, one of a pid no
    // longer listed, and one that does not have the form of a key. Only the first survives the
    // pruning, which goes by the listing and not by what was scanned.
    state.recorded_injects = {unreached, ended, "no-separator"};
    CaptureLog log;

    sweep(state);

    EXPECT_THAT(rts_lines(log, Level::Warn, "agent::rts::memory"),
                ElementsAre(fmt::format("Memory sweep stopped after 2 new findings and {} bytes", 2 * kSweptRegion)));
    EXPECT_EQ(raw.one("select count(*) from rts_memscan"), "2");
    EXPECT_THAT(state.recorded_injects,
                UnorderedElementsAre(unreached, fmt::format("{}_{}_0x100000", kSweptPid, kSweptTicks),
                                     fmt::format("{}_{}_0x104000", kSweptPid, kSweptTicks)));
}

// Calls record_inject directly. Without an address the key ends in "(unknown)", so two different
// regions of one process share it and the second is dropped before any lookup. The stored column
// is NULL, not that word.
TEST_F(RtsMemory, AFindingWithoutAnAddressIsKeyedAsUnknown) {
    const InjectContext context{.process_key = fmt::format("{}_{}", kSweptPid, kSweptTicks),
                                .path = fs::path("/usr/bin/victim"),
                                .owner = "alice",
                                .process_sha1 = std::nullopt,
                                .started = support::UtcTime::from_unix(1'650'000'000, 0)};
    auto finding = [](std::uint32_t seed) {
        auto f = agent_types::survey::memscan::new_memscan_core();
        f.pid = kSweptPid;
        f.bytes = support::base64_encode(swept_region(seed));
        return f;
    };
    CaptureLog log;

    record_inject(state, finding(1), context);
    record_inject(state, finding(2), context);  // another region, no address either

    EXPECT_THAT(rts_lines(log, Level::Debug, "agent::rts::memory"),
                ElementsAre(fmt::format("Found new memory inject in {} @ (unknown)", kSweptPid)));
    EXPECT_TRUE(state.recorded_injects.contains(fmt::format("{}_{}_(unknown)", kSweptPid, kSweptTicks)));
    EXPECT_THAT(raw.rows("select address, sha256 from rts_memscan"),
                ElementsAre("NULL|" + multi_hasher::sha256_hex(swept_region(1))));
}

// The loop takes one message per turn and looks at the channel only between sweeps. The absent
// value changes nothing and costs a one-second wait. The switch-on starts a sweep with a 250 ms
// pause after each process, then 900 seconds of rest, and only then is the switch-off read,
// followed by one-second waits.
TEST_F(RtsMemory, ASwitchOffDuringASweepTakesEffectAfterTheSweepAndItsPause) {
    add_swept({});
    add_swept({.pid = kSweptPid + 1});
    auto [sender, receiver] = support::channel<std::optional<bool>>();
    // One message per turn: the absent value first, then the switch-on.
    ASSERT_TRUE(sender.send(std::nullopt));
    ASSERT_TRUE(sender.send(true));
    struct SweptEndOfRun {};
    std::size_t pauses = 0;
    clock.set_on_sleep([&](std::chrono::nanoseconds d) {
        // Sends the switch-off at the first pause inside the sweep, when the second process is
        // still to be scanned.
        if (d == 250ms && pauses++ == 0) { ASSERT_TRUE(sender.send(false)); }
        // The loop does not end by itself here, so an exception thrown from the sleep hook brings
        // the test out of it.
        if (clock.sleeps().size() == 6) throw SweptEndOfRun{};
    });
    CaptureLog log;

    EXPECT_THROW(run(state, receiver), SweptEndOfRun);

    EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::nanoseconds>{1s, 250ms, 250ms, 900s, 1s, 1s}));
    std::vector<std::string> lines;
    for (const auto& r : log.records()) {
        if (r.target == "agent::rts::memory") lines.push_back(r.message);
    }
    EXPECT_THAT(lines, ElementsAre("Setting RTS (memory scanning) status to enabled",
                                   fmt::format("Found new memory inject in {} @ 0x100000", kSweptPid),
                                   fmt::format("Found new memory inject in {} @ 0x100000", kSweptPid + 1),
                                   "Setting RTS (memory scanning) status to disabled"));
    // The second process was scanned and stored although the switch-off was already waiting.
    EXPECT_EQ(raw.one("select count(*) from rts_memscan"), "2");
}

// The memory helper (a real process) with one 64 KiB rwx region holding an
// ELF image.
class RtsMemoryHelper : public RtsMemory {
protected:
    // Lack of root, or of a region the helper could map, skips the test and does not fail it. The
    // helper's first line is the address of its region, and an answer without 0x in front is its
    // error text.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "reading another process's memory needs root here";
        ASSERT_TRUE(helper.started());
        line = helper.next_line(std::chrono::steady_clock::now() + 20s).value_or("error: no line");
        if (!line.starts_with("0x")) GTEST_SKIP() << "the helper could not map its region: " << line;
        state = helper_state();
    }
    // GoogleTest calls this after a skip in SetUp too, so the helper's stdin is closed on that
    // path as well.
    void TearDown() override { helper.close_stdin(); }

    // The real host, listing only the helper.
    RtsMemoryState helper_state() {
        auto s = make_state(handle, std::make_unique<SweptNoPackages>(), support::HostRoot::real());
        const auto pid = static_cast<std::uint32_t>(helper.pid());
        // The pid is captured by value, because the state outlives this function. Without the
        // filter the sweep would scan each process of the machine running the test.
        s.list_processes = [pid] {
            auto all = linux_survey::processes::enumerate_processes(true);
            std::erase_if(all, [pid](const auto& p) { return p.pid != pid; });
            return all;
        };
        return s;
    }

    // The bytes expected in the helper's region. They must agree with what the helper writes for
    // the "elf" argument, or the hash and content checks fail.
    static std::string region() {
        std::string bytes(65536, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
        bytes.replace(0, 4, std::string("\x7f" "ELF", 4));
        return bytes;
    }

    support::testing::Child helper{ZORV_MEMORY_HELPER, {"memory_helper", "65536:rwx:elf"},
                                   support::testing::ChildOptions{{}, true}};
    std::string line;
};

TEST_F(RtsMemoryHelper, OneSweepStoresTheRegionAndItsProcessAndLaterChecksFindThem) {
    const auto pid = static_cast<std::uint32_t>(helper.pid());
    const std::string debug = fmt::format("Found new memory inject in {} @ {}", pid, line);
    // Listed before the sweep, to learn the start time that the stored row must carry.
    auto listed = state.list_processes();
    ASSERT_EQ(listed.size(), 1u);
    ASSERT_TRUE(listed[0].started);
    const std::string started = agent_types::db::time_parameter_text(*listed[0].started);
    const std::string sha256 = multi_hasher::sha256_hex(region());

    {
        CaptureLog log;
        sweep(state);
        EXPECT_THAT(rts_lines(log, Level::Debug, "agent::rts::memory"), ElementsAre(debug));
    }
    EXPECT_THAT(raw.rows("select pid, starttime, address, sha256 from rts_memscan"),
                ElementsAre(fmt::format("{}|{}|{}|{}", pid, started, line, sha256)));
    const auto data = nlohmann::json::parse(raw.one("select data from rts_memscan"));
    EXPECT_EQ(data["realTime"], true);
    EXPECT_EQ(support::base64_decode(data["bytes"].get<std::string>()), region());
    EXPECT_EQ(raw.one("select json_extract(data, '$.pid') || '|' || json_extract(data, '$.path') from rts_process"),
              fmt::format("{}|{}", pid, fs::path(ZORV_MEMORY_HELPER).string()));

    {
        CaptureLog log;
        sweep(state);
        // The key is already in the set, so a repeated sweep logs nothing at all, not even the
        // debug line.
        EXPECT_THAT(log.records(), ElementsAre());
    }
    // As after a restart: the set is empty, the stored row answers; also for
    // a full survey's row of the same region.
    for (const std::string table : {"rts_memscan", "memscan"}) {
        SCOPED_TRACE(table);
        if (table == "memscan") {
            // A survey row with just the three columns the lookup compares is enough for the
            // region to count as known.
            ASSERT_EQ(raw.exec(fmt::format("DELETE FROM rts_memscan; INSERT INTO memscan(pid, starttime, sha256) "
                                           "VALUES ({}, '{}', '{}')",
                                           pid, started, sha256)),
                      "");
        }
        state = helper_state();
        CaptureLog log;
        sweep(state);
        // The debug line appears again because it is logged before the database is asked; only the
        // insert is held back.
        EXPECT_THAT(rts_lines(log, Level::Debug, "agent::rts::memory"), ElementsAre(debug));
        EXPECT_EQ(raw.one("select count(*) from rts_memscan"), table == "memscan" ? "0" : "1");
    }
    // The sweeps that found the region already stored added no further process row.
    EXPECT_EQ(raw.one("select count(*) from rts_process"), "1");
}

}  // namespace
}  // namespace agent::rts::memory
