// The real-time process monitor over a fixture /proc and a real store: which
// events give a row, what the row holds, the control messages, the store's
// failures, and the resynchronisation after lost events.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "agent/rts/process.hpp"
#include "agent_types/rts/process.hpp"
#include "db_test_util.hpp"
#include "platforms/linux/processes/exec_listener.hpp"
#include "platforms/linux/tests/proc_fixture.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/testing/test_support.hpp"

namespace rts_process_test {

using agent::rts::process::ExecEvent;
using agent::rts::process::MonitorOptions;
using agent::rts::process::Outcome;
using agent::rts::process::ProcessMonitor;
using std::chrono::nanoseconds;
using support::testing::CaptureLog;
using support::testing::IsOk;
using support::testing::TempDir;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using namespace std::chrono_literals;
namespace lp = linux_survey::processes;

// The monitor is told this is its own pid, so an event with parent 7 is judged OwnChild and writes
// no row. Tests use such events to carry a control message or advance the newest take without
// touching the store.
constexpr std::uint32_t kOwnPid = 7;
// sha256("abc"): the planted program's digest.
constexpr std::string_view kAbcSha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// Clock ticks per second, handed to the monitor and used to build start times, so one tick is 10
// ms: a start at 1001.5 s is written as 100150 ticks.
constexpr long kTicks = 100;

// A /proc/<pid>/stat line with the parent and the start in clock ticks.
std::string stat_line(std::uint32_t pid, const std::string& name, std::uint32_t ppid, std::uint64_t start_ticks) {
    // The start must stay the 22nd field, where the kernel's stat format puts it, and the parent
    // the 4th. The fields between are filler, but dropping or adding one would shift the start.
    return fmt::format("{} ({}) S {} 1 1 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 {} 1000 10 0\n", pid, name, ppid,
                       start_ticks);
}

// What the monitor asked of the package manager.
struct LookupLog {
    // Guards both lists, since in the thread test the monitor calls the lookup from its own
    // thread. The tests read the lists without it, after that thread is joined or when the monitor
    // ran on their own thread.
    std::mutex mutex;
    std::vector<std::string> verified;
    std::vector<std::vector<std::string>> prefetched;
};

// A package manager that owns nothing, noting each question in a log that
// outlives the monitor.
class CountingLookup final : public agent_types::survey::PackageLookup {
public:
    // Holds a reference, so the log has to outlive the lookup. In the fixture `lookups` is
    // declared before `monitor` and is therefore destroyed after it.
    explicit CountingLookup(LookupLog& log) : log_(log) {}
    std::optional<agent_types::survey::PackageMatch> verify(const std::string& path,
                                                            std::span<const std::string>) override {
        // The path is noted before the answer, so a test can tell a program that was looked up and
        // found unowned from one that was never looked up. The empty answer is what gives a row
        // `managed` false.
        std::lock_guard lock(log_.mutex);
        log_.verified.push_back(path);
        return std::nullopt;
    }
    void prefetch(std::span<const std::string> paths) override {
        std::lock_guard lock(log_.mutex);
        // Each call is kept as its own list, so a test sees how many hints were given as well as
        // which paths they held.
        log_.prefetched.emplace_back(paths.begin(), paths.end());
    }

private:
    LookupLog& log_;
};

// A host with init (1), a shell (50) and the program (100) it starts, the
// program's file planted, and an account for uid 1000.
class RtsMonitor : public dbtest::StoreFixture {
protected:
    // The parent links 100 to 50 to 1 supply the parent and grandparent names. The starts of 10,
    // 20 and 30 ticks lie within 0.3 s of boot, far before any resync window used here, so these
    // three are not picked up by a resync.
    void SetUp() override {
        add("1", "/sbin/init", stat_line(1, "init", 0, 10), "init");
        add("50", "/bin/parentsh", stat_line(50, "parentsh", 1, 20), "parentsh");
        // The length 7 is needed because the arguments are separated by a NUL byte: built from the
        // bare literal, the string would end after "prog".
        add("100", "/bin/prog", stat_line(100, "prog", 50, 30), std::string("prog\0-x", 7));
        host.write("bin/prog", "abc", 0755);
        host.write("bin/parentsh", "sh", 0755);
        host.write("sbin/init", "init", 0755);
        host.write("etc/passwd", "root:x:0:0:root:/root:/bin/sh\nalice:x:1000:1000::/home/alice:/bin/sh\n");
        host.write("etc/group", "root:x:0:\n");
    }

    void add(const std::string& pid, std::optional<std::string> exe, std::optional<std::string> stat,
             std::optional<std::string> cmdline) {
        proc_testing::add_proc(host, pid, {.exe = std::move(exe), .stat = std::move(stat), .cmdline = std::move(cmdline)});
    }

    // Replaces what the monitor would take from the real machine: the root of /proc and /etc, its
    // own pid, both time references, the loss counter and the package manager. The closures
    // capture the fixture, so the monitor must not be used after it.
    MonitorOptions options() {
        MonitorOptions o;
        o.root = root;
        o.own_pid = kOwnPid;
        o.boot_clock = [this] { return boot.load(); };
        // 2023-11-14 22:13:20 UTC. Boot-relative times are added to it, so a process started 1005
        // s after boot has a row saying 22:30:05.
        o.boot_time = support::UtcTime::from_unix(1'700'000'000);
        o.clock_ticks = kTicks;
        o.overflows = &overflows;
        // Gives a new lookup per call, all writing to the same `lookups`, so the log adds up over
        // the monitors one test makes.
        o.make_verifier = [this] { return std::make_unique<CountingLookup>(lookups); };
        o.observer = [this](const ExecEvent& e, Outcome outcome) {
            // In the thread test the observer runs on the monitor's thread while the test polls
            // `outcome_count`, so the append needs the lock. An event without a pid is noted as
            // pid 0.
            std::lock_guard lock(outcomes_mutex);
            outcomes.emplace_back(e.pid.value_or(0), outcome);
        };
        return o;
    }

    // Builds a monitor that is still off, with a fresh control channel whose sending end stays in
    // `control`. The previous monitor is destroyed here, so a reference from an earlier call is no
    // longer valid. Without `with` it writes to the fixture's own store.
    ProcessMonitor& make(bool no_intense_io = false, std::optional<agent_types::db::DbHandle> with = std::nullopt) {
        auto [tx, rx] = support::channel<std::optional<bool>>();
        control.emplace(std::move(tx));
        agent::config::AgentConfig config;
        config.options.no_intense_io = no_intense_io;
        monitor = std::make_unique<ProcessMonitor>(std::move(rx), std::move(config), with.value_or(handle), options());
        return *monitor;
    }

    // Only queues the message. The monitor takes it with the next event it handles, so a switch
    // has no effect until then. Sending fails once the monitor's receiver is gone.
    void send(std::optional<bool> value) { ASSERT_TRUE(control->send(value).has_value()); }

    // The monitor switched on by a first event that is then left out of `outcomes`.
    ProcessMonitor& make_on(bool no_intense_io = false, std::optional<agent_types::db::DbHandle> with = std::nullopt) {
        auto& m = make(no_intense_io, with);
        send(true);
        // Parent 7 makes this an OwnChild event: it takes the queued `true` and leaves no row. It
        // also counts as the newest take, at the boot clock's current value, which is where later
        // resync windows start from.
        m.handle_event(ExecEvent{.pid = 1, .ppid = kOwnPid});
        outcomes.clear();
        return m;
    }

    // The time is 500.25 s after the fixture's boot time, that is 22:21:40.250. It differs on
    // purpose from the start in the stat line, 0.3 s after boot, so a row shows which of the two
    // was used.
    static ExecEvent event(std::uint32_t pid, std::uint32_t ppid, std::string exe, std::string cmdline,
                           std::optional<std::string> uid = "1000") {
        return ExecEvent{.command_line = std::move(cmdline),
                         .exe_path = std::filesystem::path(std::move(exe)),
                         .pid = pid,
                         .ppid = ppid,
                         .owner_uid = std::move(uid),
                         .time = support::UtcTime::from_unix(1'700'000'500, 250'000'000)};
    }
    static ExecEvent prog() { return event(100, 50, "/bin/prog", "prog -x"); }

    // Reads through a separate connection, so it sees what was committed rather than the monitor's
    // own state. Columns come back joined with '|', rows in the order they were inserted.
    std::vector<std::string> rows(const std::string& columns = "path,cmdline,sha256") {
        return dbtest::Raw(path).rows("select " + columns + " from rts_process order by id");
    }
    // Gives JSON null when there is no such row and a discarded value when the text does not
    // parse. Callers check `is_object()` first, which is false for both.
    nlohmann::json row_data(int index = 0) {
        const auto data = rows("data");
        if (static_cast<int>(data.size()) <= index) return nullptr;
        return nlohmann::json::parse(data[static_cast<std::size_t>(index)], nullptr, false);
    }

    TempDir host;
    // Must follow `host`, because its initialiser reads that directory's path.
    support::HostRoot root{.prefix = host.path()};
    std::atomic<std::uint64_t> overflows{0};
    // Time since boot as the monitor sees it, moved by hand. Resync windows are computed from it,
    // not from the wall clock.
    std::atomic<nanoseconds> boot{1000s};
    LookupLog lookups;
    // Empty until `make` is called, then replaced with each new monitor, since a channel serves
    // one monitor.
    std::optional<support::Sender<std::optional<bool>>> control;
    std::unique_ptr<ProcessMonitor> monitor;
    std::mutex outcomes_mutex;
    std::vector<std::pair<std::uint32_t, Outcome>> outcomes;
    // Takes the lock, so it may be polled while the monitor's thread is still adding outcomes.
    // Reading `outcomes` directly is for when that thread has ended or was never started.
    std::size_t outcome_count() {
        std::lock_guard lock(outcomes_mutex);
        return outcomes.size();
    }
};

// The parent's path comes from process 50 and the grandparent's name from process 1, reached
// through the parent pid in 50's stat line. `started` equals `eventTime` because a live event
// supplies both from its own time.
TEST_F(RtsMonitor, ARecordedProgramCarriesItsOwnerParentsDigestAndRealTime) {
    auto& m = make_on();
    EXPECT_EQ(m.handle_event(prog()), Outcome::Recorded);

    EXPECT_THAT(rows(), ElementsAre(fmt::format("/bin/prog|prog -x|{}", kAbcSha256)));
    const auto j = row_data();
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j["realTime"], true);
    EXPECT_EQ(j["path"], "/bin/prog");
    EXPECT_EQ(j["pid"], 100);
    EXPECT_EQ(j["ppid"], 50);
    EXPECT_EQ(j["commandLine"], "prog -x");
    EXPECT_EQ(j["uid"], "1000");
    EXPECT_EQ(j["owner"], "alice");
    EXPECT_EQ(j["parentPath"], "/bin/parentsh");
    EXPECT_EQ(j["parentProcessName"], "parentsh");
    EXPECT_EQ(j["grandParentProcessName"], "init");
    EXPECT_EQ(j["processName"], "prog");
    EXPECT_EQ(j["started"], "2023-11-14T22:21:40.250Z");
    EXPECT_EQ(j["eventTime"], "2023-11-14T22:21:40.250Z");
    EXPECT_EQ(j["sha256"], kAbcSha256);
    EXPECT_TRUE(j["itemId"].is_string());
    EXPECT_TRUE(j["processId"].is_string());
    EXPECT_EQ(j["managed"], false);
    EXPECT_THAT(lookups.verified, ElementsAre("/bin/prog"));
}

TEST_F(RtsMonitor, EventsThatGiveNoRowAreDroppedWithTheirReason) {
    struct Case {
        std::string name;
        bool on;
        ExecEvent event;
        Outcome expected;
    };
    // Dropping the path alone keeps the parent and command line valid, so the missing path is the
    // one possible reason for the drop.
    ExecEvent no_path = prog();
    no_path.exe_path.reset();
    const std::vector<Case> cases = {
        {"started by the agent itself", true, event(100, kOwnPid, "/bin/prog", "prog -x"), Outcome::OwnChild},
        {"without a path", true, no_path, Outcome::NoPath},
        // What the listener builds for pid 0: /proc/0 does not exist.
        {"pid 0", true, lp::read_exec_event(0, root), Outcome::NoPath},
        {"monitoring off", false, prog(), Outcome::SwitchedOff},
    };
    // Uses `make` rather than `make_on`, so the switch travels with the very event under test and
    // the off case receives no message at all. The outcomes are cleared because the fixture keeps
    // them from one case to the next; the store is shared too, and must still be empty after the
    // last.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& m = make();
        if (c.on) send(true);
        outcomes.clear();
        EXPECT_EQ(m.handle_event(c.event), c.expected);
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(outcomes[0].second, c.expected);
        EXPECT_THAT(rows(), IsEmpty());
    }
}

// The second identical event falls within the hour and is refused; a different argument is
// recorded at once. The update then ages both rows to 61 minutes, so the first program is recorded
// again, giving three rows.
TEST_F(RtsMonitor, OneRowAnHourPerExecutablePathAndCommandLine) {
    auto& m = make_on();
    EXPECT_EQ(m.handle_event(prog()), Outcome::Recorded);
    EXPECT_EQ(m.handle_event(prog()), Outcome::AlreadyRecorded);
    // Another command line is another row.
    EXPECT_EQ(m.handle_event(event(100, 50, "/bin/prog", "prog -y")), Outcome::Recorded);
    ASSERT_EQ(dbtest::Raw(path).exec("update rts_process set timestamp = datetime('now','-61 minutes')"), "");
    EXPECT_EQ(m.handle_event(prog()), Outcome::Recorded);
    EXPECT_EQ(rows().size(), 3u);
}

// `managed` is null here, where an unowned program gives false: null says the package manager was
// not asked, which the empty `verified` list confirms.
TEST_F(RtsMonitor, WithoutIntenseIoNoDigestTimesOrPackageAndStillOneRow) {
    auto& m = make_on(/*no_intense_io=*/true);
    EXPECT_EQ(m.handle_event(prog()), Outcome::Recorded);
    EXPECT_EQ(m.handle_event(prog()), Outcome::AlreadyRecorded);
    // The empty digest is stored as text, not NULL, so the hour's check finds it.
    EXPECT_THAT(rows("path,typeof(sha256),sha256"), ElementsAre("/bin/prog|text|"));
    const auto j = row_data();
    EXPECT_EQ(j.value("sha256", std::string("?")), "");
    EXPECT_TRUE(j["modified"].is_null());
    EXPECT_TRUE(j["package"].is_null());
    EXPECT_TRUE(j["managed"].is_null());
    EXPECT_THAT(lookups.verified, IsEmpty());
}

TEST_F(RtsMonitor, UnreadableOwnerAndParentsLeaveFieldsAbsentWithoutALogLine) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        ExecEvent event;
        std::vector<std::string> absent;
    };
    // What one case changes on disk stays for the next, so the order matters: the unknown uid must
    // run while passwd is still readable, and later cases lose their owner too without listing it.
    // The command lines "a" to "d" differ so that the hourly check does not refuse the later
    // cases.
    const std::vector<Case> cases = {
        {"uid unknown to passwd", [] {}, event(100, 50, "/bin/prog", "a", "4321"), {"owner"}},
        {"passwd a FIFO",
         [this] {
             // Opening a FIFO for reading normally blocks until a writer appears, and none ever
             // does here. A reader that opened it plainly would stop the judgement for good.
             std::filesystem::remove(host / "etc/passwd");
             ASSERT_EQ(::mkfifo((host / "etc/passwd").c_str(), 0644), 0);
         },
         event(100, 50, "/bin/prog", "b"),
         {"owner"}},
        {"parent ended", [] {}, event(100, 4444, "/bin/prog", "c"),
         {"parentPath", "parentProcessName", "grandParentProcessName"}},
        {"parent's stat without ')'",
         [this] { host.write("proc/50/stat", "50 (parentsh S 1 1 1 0 -1\n"); },
         event(100, 50, "/bin/prog", "d"),
         {"grandParentProcessName"}},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        auto& m = make_on();
        // Installed after `make_on`, whose first event logs the switch to enabled. Captured
        // earlier, that line would break the check for an empty log, which goes down to Debug
        // level.
        CaptureLog log(support::log::Level::Debug);
        // A FIFO must not hold the thread: bound the judgement (a hung
        // judgement is left behind on its own thread).
        auto done = std::make_shared<std::promise<Outcome>>();
        auto judged = done->get_future();
        // Detached, because joining would wait for the very hang being tested. The promise is held
        // through a shared pointer so that the thread and the test each keep it alive.
        std::thread([done, &m, e = c.event] { done->set_value(m.handle_event(e)); }).detach();
        ASSERT_EQ(judged.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(judged.get(), Outcome::Recorded);
        EXPECT_THAT(log.records(), IsEmpty());
        // Each case adds exactly one row, so the running index picks the row of the current case.
        const auto j = row_data(index++);
        ASSERT_TRUE(j.is_object());
        for (const auto& key : c.absent) EXPECT_TRUE(j[key].is_null()) << key;
        // With the closing bracket missing from its stat line, the parent's own parent pid cannot
        // be read, so the grandparent is lost. The parent's name does not depend on that line and
        // must survive.
        if (c.absent.size() == 1 && c.absent[0] == "grandParentProcessName") { EXPECT_EQ(j["parentProcessName"], "parentsh"); }
    }
}

// The kernel appends " (deleted)" to the link of a removed executable. The planted file holds
// "abc", so opening it by that name would give `kAbcSha256`, the digest of an unrelated file. The
// package manager is not asked either, yet `managed` is false rather than null.
TEST_F(RtsMonitor, ADeletedExecutableIsNeverOpenedEvenWhenAFileHasItsName) {
    // A file planted under the name the kernel gives a deleted program.
    host.write("tmp/x (deleted)", "abc", 0755);
    auto& m = make_on();
    EXPECT_EQ(m.handle_event(event(100, 50, "/tmp/x (deleted)", "x")), Outcome::Recorded);
    const auto j = row_data();
    ASSERT_TRUE(j.is_object());
    EXPECT_THAT(j.dump(), HasSubstr("mapped file was deleted"));
    EXPECT_NE(j.value("sha256", std::string()), kAbcSha256);
    EXPECT_TRUE(j["modified"].is_null());
    EXPECT_EQ(j["managed"], false);
    EXPECT_THAT(lookups.verified, IsEmpty());
}

TEST_F(RtsMonitor, APathThatIsNotUtf8IsStoredWithoutData) {
    // The byte 0xff cannot occur in UTF-8, so the path cannot be written as JSON. The escape ends
    // before the "g", which is not a hex digit.
    const std::string bad = "/bin/pr\xffg";
    host.write("bin/pr\xffg", "abc", 0755);
    auto& m = make_on();
    CaptureLog log;
    EXPECT_EQ(m.handle_event(event(100, 50, bad, "prg")), Outcome::Recorded);
    // The row is kept with its data column NULL instead of being dropped, so the program still
    // leaves a trace and the hourly check has something to find.
    EXPECT_THAT(rows("data is null"), ElementsAre("1"));
    bool warned = false;
    for (const auto& r : log.records()) {
        warned |= r.level == support::log::Level::Warn &&
                  r.message.starts_with("Process 100 stored without data, its JSON cannot be written: ");
    }
    EXPECT_TRUE(warned);
}

// The second event has another pid but the same path and command line, so the pid plays no part in
// the check. The stored length of 2097152 shows the command line is neither cut for the row nor
// for the comparison.
TEST_F(RtsMonitor, ATwoMebibyteCommandLineRunTwiceGivesOneRow) {
    const std::string long_line(2u << 20, 'a');
    auto& m = make_on();
    EXPECT_EQ(m.handle_event(event(100, 50, "/bin/prog", long_line)), Outcome::Recorded);
    EXPECT_EQ(m.handle_event(event(101, 50, "/bin/prog", long_line)), Outcome::AlreadyRecorded);
    EXPECT_THAT(rows("length(cmdline)"), ElementsAre(std::to_string(2u << 20)));
}

// A second store whose connections give up on a lock after 20 ms.
agent::db::DatabaseOptions impatient_rts_store(const std::filesystem::path& path, bool read_only) {
    // The opening hook applies the settings to each connection it opens. The short time-out makes
    // a held lock surface as an error quickly.
    auto options = dbtest::options_for(path);
    options.pool.open = [read_only](const std::filesystem::path& p)
        -> std::expected<agent_types::db::Connection, agent_types::db::SqliteError> {
        auto c = agent_types::db::Connection::open(p);
        if (!c) return c;
        sqlite3_busy_timeout(c->raw(), 20);
        // `query_only` refuses writes on this connection while reads go on working. The hourly
        // check therefore passes and the failure comes from the insert, without changing the
        // file's permissions.
        if (read_only) sqlite3_exec(c->raw(), "PRAGMA query_only = 1", nullptr, nullptr, nullptr);
        return c;
    };
    return options;
}

TEST_F(RtsMonitor, StoreFailuresDropTheEventWithTheirLine) {
    struct Case {
        std::string name;
        std::string other_lock;  // held by a second connection
        bool read_only;
        Outcome expected;
        std::string line;
    };
    // The exclusive lock already stops the hourly check, so the outcome is CheckFailed. The
    // immediate one admits readers but holds the write lock, so the check passes and the insert
    // fails with SaveFailed.
    const std::vector<Case> cases = {
        {"locked for reading past the busy time-out", "BEGIN EXCLUSIVE", false, Outcome::CheckFailed,
         "Cannot check RTS data: database is locked"},
        {"locked for writing past the busy time-out", "BEGIN IMMEDIATE", false, Outcome::SaveFailed,
         "Cannot save RTS data: database is locked"},
        {"read-only", "", true, Outcome::SaveFailed, "Cannot save RTS data: attempt to write a readonly database"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir store_dir;
        const auto store_path = store_dir / "data.db";
        // Made and migrated by an ordinary opening first.
        ASSERT_THAT(agent::db::open_database(dbtest::options_for(store_path)), IsOk());
        // Opened before the other connection takes its lock, so that the lock meets the monitor's
        // check or insert and not the opening of the store.
        auto store = agent::db::open_database(impatient_rts_store(store_path, c.read_only));
        ASSERT_THAT(store, IsOk());
        dbtest::Raw other(store_path);
        if (!c.other_lock.empty()) { ASSERT_EQ(other.exec(c.other_lock), ""); }
        auto& m = make_on(false, store->handle());
        CaptureLog log;
        EXPECT_EQ(m.handle_event(prog()), c.expected);
        bool found = false;
        for (const auto& r : log.records()) {
            if (r.target == "agent::rts::process" && r.level == support::log::Level::Error) {
                EXPECT_THAT(r.message, HasSubstr(c.line));
                found = true;
            }
        }
        EXPECT_TRUE(found);
        if (!c.other_lock.empty()) { ASSERT_EQ(other.exec("ROLLBACK"), ""); }
        EXPECT_EQ(other.one("select count(*) from rts_process"), "0");
        // The monitor holds a handle to `store`, which ends with this pass of the loop together
        // with its directory, so the monitor is released first.
        monitor.reset();
    }
}

TEST_F(RtsMonitor, OneControlMessagePerEventAndASwitchAppliesToTheEventCarryingIt) {
    auto& m = make();
    // Set up before the first event is handled, so the line for the first switch to enabled is
    // captured as well.
    CaptureLog log;
    // false then true with no program between: the next program is judged
    // under false, the one after it under true.
    send(true);
    EXPECT_EQ(m.handle_event(prog()), Outcome::Recorded);
    send(false);
    send(true);
    // The queue holds false then true, and one message is taken per event: "one" takes false and
    // is refused, "two" takes true and is recorded. Draining the queue at once would have recorded
    // both.
    EXPECT_EQ(m.handle_event(event(100, 50, "/bin/prog", "one")), Outcome::SwitchedOff);
    EXPECT_EQ(m.handle_event(event(100, 50, "/bin/prog", "two")), Outcome::Recorded);
    // Absent values and repeats change nothing and log nothing.
    send(std::nullopt);
    // "three" takes the absent value and "four" the repeated true. Neither alters the state, so
    // the log keeps its three lines.
    send(true);
    EXPECT_EQ(m.handle_event(event(100, 50, "/bin/prog", "three")), Outcome::Recorded);
    EXPECT_EQ(m.handle_event(event(100, 50, "/bin/prog", "four")), Outcome::Recorded);
    std::vector<std::string> lines;
    for (const auto& r : log.records()) {
        if (r.target == "agent::rts::process") lines.push_back(r.message);
    }
    EXPECT_THAT(lines, ElementsAre("Setting RTS status to enabled", "Setting RTS status to disabled",
                                   "Setting RTS status to enabled"));
    EXPECT_THAT(rows("cmdline"), ElementsAre("prog -x", "two", "three", "four"));
}

// ---- resynchronisation after lost events ----

// /proc/<pid>/cmdline of "prog <pid>".
std::string argv_of(std::uint32_t pid) { return std::string("prog\0", 5) + std::to_string(pid); }

// Adds running processes that no event announced, as after a loss. Tests move two clocks
// separately: `boot` decides which processes fall in the window, and `clock` is advanced to get
// past the 10 s between two runs.
class RtsResync : public RtsMonitor {
protected:
    // A process at `pid` started `seconds_since_boot` after boot (tick precision).
    void started(std::uint32_t pid, double seconds_since_boot, const std::string& exe = "/bin/prog",
                 std::uint32_t ppid = 50, const std::string& cmdline = "") {
        // The conversion cuts off fractions of a tick, so a start such as 1001.1 s may land 10 ms
        // early. Starts used with this helper should not rest on a window's edge by less than
        // that.
        const auto ticks = static_cast<std::uint64_t>(seconds_since_boot * kTicks);
        add(std::to_string(pid), exe, stat_line(pid, "p", ppid, ticks), cmdline.empty() ? argv_of(pid) : cmdline);
    }
    // Lists pids in the order judged, whatever the outcome, so a program that was already recorded
    // shows up too. It takes no lock, as the resync tests run the monitor on their own thread.
    std::vector<std::uint32_t> judged_pids() const {
        std::vector<std::uint32_t> out;
        for (const auto& [pid, outcome] : outcomes) out.push_back(pid);
        return out;
    }
    support::testing::FakeClock clock{support::UtcTime::from_unix(1'700'000'000)};
};

TEST_F(RtsResync, OnlyProgramsStartedSinceTheLossAreJudgedAndForksWithoutExecAreSkipped) {
    // Switched on at 1000 s; the newest event taken at 1003 s.
    auto& m = make_on();
    boot = 1003s;
    // The window starts from the boot clock when this event is taken, 1003 s, less the margin of 2
    // s, so at 1001 s. The event's own time, 500.25 s after boot, has no part in it.
    m.handle_event(event(100, 50, "/bin/prog", "prog -x"));
    outcomes.clear();
    started(300, 900.0);    // long before: not judged
    started(301, 1001.5);   // within the 2 s margin
    started(302, 1005.0);
    // A fork of 302 that never exec'd: same executable and command line.
    started(303, 1006.0, "/bin/prog", 302, argv_of(302));
    // Also a child of 302, but with another executable, so it must have exec'd and is judged.
    // Process 303 matches its parent in both executable and command line and is left out.
    started(304, 1007.0, "/bin/parentsh", 302);
    CaptureLog log(support::log::Level::Info);

    // The wall clock stepped forward by an hour changes nothing: the window
    // is on the boot clock.
    clock.advance(1h);
    boot = 1010s;
    ++overflows;
    m.resync();
    EXPECT_THAT(judged_pids(), ElementsAre(301, 302, 304));
    EXPECT_TRUE(log.contains(support::log::Level::Info,
                             "Resynchronised after lost exec events: 3 processes started since "
                             "2023-11-14 22:30:01 UTC analysed, 3 recorded"));
    // The row's times are the process's start.
    const auto data = dbtest::Raw(path).one("select json_extract(data,'$.started') || ' ' || "
                                            "json_extract(data,'$.eventTime') from rts_process where cmdline = 'prog 302'");
    EXPECT_EQ(data, "2023-11-14T22:30:05Z 2023-11-14T22:30:05Z");
}

// The rise at 1005 s sets the window's start to 1003 s, which covers process 310 from 1004 s.
// Restarting it from the take at 1020 s would give 1018 s and miss that process.
TEST_F(RtsResync, ARiseWithin10SecondsWaitsAndARiseWhilePendingKeepsTheFirstStart) {
    auto& m = make_on();  // on at 1000 s
    ++overflows;
    boot = 1001s;
    m.resync();  // runs: nothing started since 998 s
    outcomes.clear();

    started(310, 1004.0);
    boot = 1005s;
    m.handle_event(ExecEvent{.pid = 1, .ppid = kOwnPid});  // newest take 1005 s
    ++overflows;
    m.resync();  // within 10 s of the last run: waits
    // The 1 comes from the event handled just above, not from the resync, which judged nothing
    // yet.
    EXPECT_THAT(judged_pids(), ElementsAre(1));

    boot = 1020s;
    m.handle_event(ExecEvent{.pid = 1, .ppid = kOwnPid});  // newest take 1020 s
    ++overflows;  // a second rise keeps the window from 1005 s
    outcomes.clear();
    clock.advance(10s);
    m.resync();
    EXPECT_THAT(judged_pids(), ElementsAre(310));
}

// Process 320 started at 1001 s and lies inside a window reckoned from the take at 1002 s, which
// opens at 1000 s. Its absence from the judged pids therefore shows that no resync ran, not that
// it was out of range.
TEST_F(RtsResync, ARiseWhileOffIsOnlyNotedAndSwitchingOffDropsAPendingWindow) {
    started(320, 1001.0);
    auto& m = make();
    ++overflows;  // while off
    m.resync();
    send(true);
    boot = 1002s;
    m.handle_event(event(100, 50, "/bin/prog", "prog -x"));
    outcomes.clear();
    m.resync();
    EXPECT_THAT(judged_pids(), IsEmpty());

    // A rise while on runs at once; the next one waits its 10 s, and
    // switching off meanwhile drops it for good.
    ++overflows;
    m.resync();
    EXPECT_THAT(judged_pids(), ElementsAre(320));
    outcomes.clear();
    ++overflows;
    m.resync();  // pending, waits 10 s
    send(false);
    // Each of these two events carries one switch: the first turns the monitor off and drops the
    // pending window, the second turns it on again. Sending both messages with a single event
    // would apply only the false.
    m.handle_event(ExecEvent{.pid = 1});
    send(true);
    m.handle_event(ExecEvent{.pid = 1, .ppid = kOwnPid});
    outcomes.clear();
    clock.advance(11s);
    m.resync();
    EXPECT_THAT(judged_pids(), IsEmpty());
}

// ---- the thread ----

// Datagrams of the process connector for the thread test's listener.
lp::ExecDatagram rts_exec_datagram(std::uint32_t pid) {
    // 76 bytes are the netlink header of 16, the connector header of 20 and a process event of 40.
    // The total goes at offset 0, the event's length at 32, and the event itself begins at 36.
    std::string b(76, '\0');
    auto put = [&](std::size_t at, std::uint64_t v, int n) {
        // Writes the lowest byte first, which matches how a little-endian machine reads these
        // fields.
        for (int i = 0; i < n; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
    };
    put(0, 76, 4);
    put(4, 3, 2);
    put(16, lp::CN_IDX_PROC, 4);
    put(20, lp::CN_VAL_PROC, 4);
    put(32, 40, 2);
    put(36, lp::PROC_EVENT_EXEC, 4);
    // The exec event's data begins at 52 with the thread's pid, followed by the process's. Equal
    // values describe a single-threaded program.
    put(52, pid, 4);
    put(56, pid, 4);
    return lp::ExecDatagram{b, 0};
}

// Hands out one exec datagram per listed pid, in order. A datagram names just the pid; the path,
// command line and parent are read from the fixture's /proc by the listener.
class ListedDatagrams final : public lp::ExecDatagramSource {
public:
    explicit ListedDatagrams(std::vector<std::uint32_t> pids) {
        for (auto pid : pids) left_.push_back(rts_exec_datagram(pid));
    }
    [[nodiscard]] std::expected<lp::ExecDatagram, int> receive() override {
        // An error once the list is used up ends the listener's loop, so `run_exec_listener`
        // returns instead of waiting for more.
        if (left_.empty()) return std::unexpected(EBADF);
        auto d = std::move(left_.front());
        left_.pop_front();
        return d;
    }

private:
    std::deque<lp::ExecDatagram> left_;
};

// The five datagrams cover four outcomes: pid 0 has no /proc entry, 100 and 101 are recorded, 102
// has the monitor itself as parent, and the second 100 repeats a row. Order is checked through the
// outcomes, and two rows remain.
TEST_F(RtsMonitor, TheThreadTakesListenedEventsInOrderAndHintsTheVerifier) {
    add("101", "/bin/prog", stat_line(101, "prog", 50, 31), std::string("prog\0-y", 7));
    add("102", "/bin/prog", stat_line(102, "prog", kOwnPid, 32), std::string("prog\0-z", 7));
    lp::ExecEventSlot slot;
    lp::ExecQueueCount count;
    std::ostringstream listener_out;
    std::thread listener;
    std::promise<void> listened;
    agent::rts::process::ThreadOptions t;
    t.monitor = options();
    t.slot = &slot;
    t.queue_count = &count;
    // The whole burst is queued before the thread takes its first event.
    t.start_listener = [&]() -> std::optional<std::string> {
        ListedDatagrams source({0, 100, 101, 102, 100});
        // Runs to its end inside the starting call, so all five events are in the queue when it
        // returns. Returning no text tells the thread that the listener started.
        lp::run_exec_listener(source, root, slot, listener_out);
        listened.set_value();
        return std::nullopt;
    };
    auto [tx, rx] = support::channel<std::optional<bool>>();
    ASSERT_TRUE(tx.send(true).has_value());
    agent::config::AgentConfig config;
    // The lambda is mutable because it moves the receiver, the configuration and the options into
    // `run`. The slot, the counter and the fixture are used by reference, so the thread is joined
    // before they go.
    std::jthread thread([&, rx = std::move(rx)](std::stop_token stop) mutable {
        agent::rts::process::run(std::move(rx), std::move(config), handle, std::move(t), stop);
    });
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (outcome_count() < 5 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    thread.request_stop();
    // Joining comes before the checks below, which read the outcomes and the prefetched paths
    // without their locks.
    thread.join();
    EXPECT_THAT(rows("cmdline"), ElementsAre("prog -x", "prog -y"));
    ASSERT_EQ(outcomes.size(), 5u);
    EXPECT_THAT(outcomes, ElementsAre(std::pair{0u, Outcome::NoPath}, std::pair{100u, Outcome::Recorded},
                                      std::pair{101u, Outcome::Recorded}, std::pair{102u, Outcome::OwnChild},
                                      std::pair{100u, Outcome::AlreadyRecorded}));
    ASSERT_FALSE(lookups.prefetched.empty());
    // Three queued programs share one executable, and the verifier still gets a single hint naming
    // it once.
    EXPECT_THAT(lookups.prefetched, ElementsAre(ElementsAre("/bin/prog")));
}

TEST_F(RtsMonitor, TheThreadEndsWhenItsListenerCannotStart) {
    lp::ExecEventSlot slot;
    lp::ExecQueueCount count;
    agent::rts::process::ThreadOptions t;
    t.monitor = options();
    t.slot = &slot;
    t.queue_count = &count;
    t.start_listener = [] { return std::optional<std::string>("no threads left"); };
    auto [tx, rx] = support::channel<std::optional<bool>>();
    CaptureLog log;
    // Called on the test's own thread, with no stop token: the test gets past this line because
    // `run` returns when the start callback gives a message.
    agent::rts::process::run(std::move(rx), agent::config::AgentConfig{}, handle, std::move(t));
    EXPECT_TRUE(log.contains(support::log::Level::Error, "Cannot start the exec listener: no threads left"));
    // The control channel's receiver is gone with the thread.
    EXPECT_FALSE(tx.send(true).has_value());
    // The slot holds the thread's sender, whose receiver is gone too.
    EXPECT_TRUE(slot.with([](auto& sender) { return sender.has_value() && !sender->receiver_alive(); }));
}

}  // namespace rts_process_test

namespace rts_process_test {

// The check and the insert run once per program start: each connection
// keeps its compiled statements instead of compiling them per call.
TEST(RtsProcessStatements, CheckAndInsertStayCompiledOnTheirConnection) {
    TempDir dir;
    auto options = dbtest::options_for(dir / "data.db");
    // With a single connection in the pool, the check, the insert and the inspection below all use
    // the same one. With more, the statements might sit on a connection that is not looked at.
    options.pool.max_size = 1;
    auto db = agent::db::open_database(std::move(options));
    ASSERT_THAT(db, IsOk());
    auto handle = db->handle();
    const auto record = dbtest::bash_process();
    ASSERT_THAT(agent_types::rts::process::exists(handle, record), IsOk());
    ASSERT_THAT(agent_types::rts::process::insert(handle, record), IsOk());

    auto conn = handle.connection();
    ASSERT_TRUE(conn.has_value());
    std::vector<std::string> kept;
    // SQLite lists the statements of a connection that are not yet finalised, starting from the
    // null argument. One that was compiled for a single call and then finalised would not appear.
    for (sqlite3_stmt* st = sqlite3_next_stmt((**conn).raw(), nullptr); st != nullptr;
         st = sqlite3_next_stmt((**conn).raw(), st)) {
        kept.emplace_back(sqlite3_sql(st));
    }
    EXPECT_THAT(kept, testing::Contains(testing::StartsWith("SELECT COUNT(*) FROM rts_process WHERE")));
    EXPECT_THAT(kept, testing::Contains(testing::StartsWith("INSERT INTO rts_process(timestamp, sha256, data, path, cmdline)")));
}

}  // namespace rts_process_test

namespace rts_process_test {

// Events past the queue's caps are dropped by the listener and counted as
// lost; the resync that follows finds the programs still running.
TEST_F(RtsResync, EventsBeyondTheQueueCapsAreRecoveredByTheResync) {
    struct Case {
        std::string name;
        std::size_t cmdline_bytes;
        std::uint64_t dropped;
    };
    // Ten of twelve short events fit by number, so 2 are lost. With 600-byte arguments one event
    // fits in 1024 bytes and a second would need over 1200, so 11 are lost.
    const std::vector<Case> cases = {
        {"12 events, 10 at most", 8, 2},
        {"600-byte command lines, 1 KiB at most", 600, 11},
    };
    std::uint32_t base = 400;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts back the boot time, which the previous case left at 1003 s, so that `make_on`
        // starts from 1000 s again.
        boot = 1000s;
        std::vector<std::uint32_t> pids;
        for (std::uint32_t i = 0; i < 12; ++i) {
            const std::uint32_t pid = base + i;
            pids.push_back(pid);
            // The letter changes with each process, from 'a' to 'l', and the length with each
            // case. The command lines are therefore all different, and the hourly check refuses
            // none of them in the shared store.
            started(pid, 1001.0 + 0.1 * i, "/bin/prog", 50, std::string("prog\0", 5) + std::string(c.cmdline_bytes, 'a' + static_cast<char>(i)));
        }
        base += 100;
        auto& m = make_on();
        lp::ExecEventSlot slot;
        auto [tx, events] = support::channel<ExecEvent>();
        slot.replace(std::move(tx));
        lp::ExecQueueCount queued;
        const std::uint64_t lost_before = overflows.load();
        ListedDatagrams source(pids);
        std::ostringstream out;
        lp::run_exec_listener(source, root, slot, out, overflows, {}, queued, lp::ExecQueueCaps{10, 1024});
        EXPECT_EQ(overflows.load() - lost_before, c.dropped);

        // The burst is taken a second after its last start.
        boot = 1003s;
        std::size_t taken = 0;
        while (auto e = events.try_recv()) {
            // The size is worked out before the event is moved away on the next line. Each event
            // taken must be released once, or the counter would keep its share of the caps; the
            // check for zero below confirms that the sums match.
            queued.release(lp::exec_event_bytes(*e));
            EXPECT_EQ(m.handle_event(std::move(*e)), Outcome::Recorded);
            ++taken;
        }
        EXPECT_EQ(taken, 12 - c.dropped);
        EXPECT_EQ(queued.events(), 0u);
        clock.advance(11s);
        outcomes.clear();
        m.resync();
        std::uint64_t recovered = 0;
        // Counts new rows only. The resync also meets programs of this burst that came through the
        // queue and, in the second case, those of the first, whose fixture entries remain; all of
        // these have their rows already.
        for (const auto& [pid, outcome] : outcomes) recovered += outcome == Outcome::Recorded;
        EXPECT_EQ(recovered, c.dropped);
        EXPECT_EQ(dbtest::Raw(path).one(fmt::format("select count(*) from rts_process where json_extract(data, '$.pid') "
                                                    "between {} and {}", pids.front(), pids.back())),
                  "12");
    }
}

}  // namespace rts_process_test
