// zorv.process: the kill texts and protections, the path rule of
// kill_process, the walk over a fixture process tree through a recording
// kill layer (a fixture's pids name real processes of this machine, so
// nothing is signalled there), real kills of the test's own helper copies,
// and LuaProcess objects listed from a fixture root.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platforms/linux/processes.hpp"
#include "platforms/linux/tests/proc_fixture.hpp"
#include "response/process.hpp"
#include "response/tests/extra_test_support.hpp"
#include "support/testing/test_support.hpp"

namespace process_testing {

namespace fs = std::filesystem;
using extra_testing::eval;
using extra_testing::raised;
using response::process::HostProcess;
using response::process::KillLayer;
using support::testing::Child;
using support::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Clock = std::chrono::steady_clock;

// Fake pidfds are far above any real descriptor and never closed for real.
constexpr int FAKE_FD_BASE = 1 << 28;

// Records every call; signals nothing. Errors per pid are set by the test;
// the exe re-read answers from `exe_root` (a fixture) unless a pid has its own answer.
class RecordingLayer final : public KillLayer {
public:
    // As in the other overrides, the result is an errno number, with 0 for success. The call is
    // recorded before the error is looked up, so refused calls show up in the log too.
    int kill(pid_t pid, int signal) const override {
        record("kill " + std::to_string(pid) + " " + std::to_string(signal));
        return error_of(kill_errors, pid);
    }
    std::expected<int, int> pidfd_open(pid_t pid) const override {
        record("open " + std::to_string(pid));
        // A refused open returns before a descriptor exists, so the code under test has nothing to
        // send through or close for that pid.
        if (const int e = error_of(open_errors, pid); e != 0) return std::unexpected(e);
        // The pid is packed into the fake descriptor, so send and close can work it out by
        // subtraction: pid 101 becomes 268435557, and taking off FAKE_FD_BASE gives 101 again.
        return FAKE_FD_BASE + pid;
    }
    int pidfd_send_signal(int pidfd, int signal) const override {
        const pid_t pid = pidfd - FAKE_FD_BASE;
        record("send " + std::to_string(pid) + " " + std::to_string(signal));
        return error_of(send_errors, pid);
    }
    void close_pidfd(int pidfd) const override { record("close " + std::to_string(pidfd - FAKE_FD_BASE)); }
    // Answers are tried in a fixed order: an error set for the pid, then a path set for the pid,
    // then the exe link in the fixture tree. With neither override set, the re-read therefore
    // agrees with a listing taken from the same tree.
    std::expected<std::filesystem::path, support::IoError> read_exe(std::uint32_t pid) const override {
        record("exe " + std::to_string(pid));
        if (auto it = exe_errors.find(static_cast<pid_t>(pid)); it != exe_errors.end()) {
            return std::unexpected(support::IoError::from_errno(it->second));
        }
        if (auto it = exes.find(static_cast<pid_t>(pid)); it != exes.end()) return fs::path(it->second);
        return linux_survey::processes::read_process_exe(pid, support::HostRoot{.prefix = exe_root});
    }

    // Returns a copy made under the lock, so a test can walk it while later calls are still being
    // recorded.
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    // Tests that kill by path point this at their fixture. The kill_pid tests leave the default,
    // since that function never reads an exe.
    fs::path exe_root = "/nonexistent-root";
    // Errno values by pid; a pid that is absent succeeds. These maps are read without the mutex,
    // so fill them before the state or the walk starts using the layer.
    std::map<pid_t, int> kill_errors, open_errors, send_errors, exe_errors;
    std::map<pid_t, std::string> exes;

private:
    static int error_of(const std::map<pid_t, int>& errors, pid_t pid) {
        auto it = errors.find(pid);
        return it == errors.end() ? 0 : it->second;
    }
    // Const because the overrides that call it are const, which is also why the mutex and the list
    // are mutable.
    void record(std::string call) const {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    mutable std::mutex mutex_;
    mutable std::vector<std::string> calls_;
};

response::LuaState state_with(std::shared_ptr<const KillLayer> layer, support::HostRoot root = support::HostRoot::real(),
                              response::StateOptions options = {}) {
    // The kill layer and the root always replace what the caller put in `options`; other settings,
    // such as a memory cap, pass through. The listing tests hand in a null layer because they kill
    // nothing.
    options.host.kill = std::move(layer);
    options.host.root = std::move(root);
    return extra_testing::api_state(std::move(options));
}

// "<value>|<error>" of a result pair, with the value's Lua type for non-strings.
std::string pair_of(response::LuaState& state, const std::string& call) {
    // `call` is pasted in as Lua source and so must be an expression. Strings print bare and other
    // values carry their type: "4241|nil" means the string "4241", while a number would read
    // "number:4241|nil". A table prints as "{101,103}", and a failure starts with "nil:nil|".
    return eval(state, "(function() local v, e = " + call +
                           "\n local shown = type(v) == 'table' and '{' .. table.concat(v, ',') .. '}'"
                           " or type(v) == 'string' and v or type(v) .. ':' .. tostring(v)"
                           "\n return shown .. '|' .. tostring(e) end)()");
}

// A copy of `sleep` under the test's own directory, so killing by its path
// can reach no other test's children.
fs::path sleeper_copy(const TempDir& tmp, const std::string& name = "sleeper") {
    const fs::path copy = tmp / name;
    // copy_file throws if the target exists, so a second copy in the same directory needs its own
    // name.
    fs::copy_file("/bin/sleep", copy);
    fs::permissions(copy, fs::perms::owner_all);
    // The kernel reports a running program by its resolved path, and kill_process compares text.
    // Without canonical, a temporary directory reached through a symbolic link would never match.
    return fs::canonical(copy);
}

// Whether the child ended by SIGKILL (reaping it).
bool died_of_sigkill(Child& child) {
    // A child still running after five seconds yields no status and counts as false, as does a
    // normal exit or death by another signal.
    const auto status = child.wait_for_exit(Clock::now() + std::chrono::seconds(5));
    return status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL;
}

// Signal 0 delivers nothing; the kernel just checks that the pid exists and may be signalled.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// A pid that named a child of ours and is reaped now.
pid_t reaped_pid() {
    Child child("/bin/true", {"true"});
    EXPECT_TRUE(child.started());
    const pid_t pid = child.pid();
    // Reaping is the point: an ended but unreaped child keeps its pid, and kill on it would
    // succeed instead of giving ESRCH.
    EXPECT_TRUE(child.wait_for_exit(Clock::now() + std::chrono::seconds(5)).has_value());
    return pid;
}

// A thread of ours that runs, doing nothing, until the object is destroyed.
class LiveThread {
public:
    LiveThread()
        : thread_([this] {
              // Either thread may get the mutex first. If the constructor does, it waits with id_
              // at 0 and lets go of the lock; if this one does, the constructor finds id_ already
              // set. The wait below releases the mutex, so the constructor can return while this
              // thread lives on.
              std::unique_lock lock(mutex_);
              id_ = ::gettid();
              cv_.notify_all();
              cv_.wait(lock, [this] { return done_; });
          }) {
        std::unique_lock lock(mutex_);
        // Blocks until the thread has published its id, so id() never returns 0 to a caller.
        cv_.wait(lock, [this] { return id_ != 0; });
    }
    ~LiveThread() {
        {
            // Setting the flag under the mutex keeps the wake-up from being lost between the
            // thread's check of done_ and its going to sleep.
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    LiveThread(const LiveThread&) = delete;
    LiveThread& operator=(const LiveThread&) = delete;
    // Needs no lock: id_ is written once, before the constructor returns.
    pid_t id() const { return id_; }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    pid_t id_ = 0;
    bool done_ = false;
    // Must stay the last member. Members are initialised in declaration order, and the thread
    // starts at once and uses the mutex, the condition variable and both flags above.
    std::thread thread_;
};

TEST(ProcessFunctions, TableHoldsTheThreeFunctions) {
    auto state = extra_testing::api_state();
    // The names are sorted because pairs() has no fixed order. Comparing the whole joined string
    // also catches an extra entry in the table, not just a missing one.
    EXPECT_EQ(eval(state, R"((function()
      local names = {}
      for k, v in pairs(zorv.process) do names[#names + 1] = k .. ":" .. type(v) end
      table.sort(names)
      return table.concat(names, " ")
    end)())"),
              "kill_pid:function kill_process:function list:function");
}

TEST(KillErrorText, NamesTheErrnoAndItsEnglishText) {
    using response::process::kill_error_text;
    EXPECT_EQ(kill_error_text(4242, ESRCH), "Cannot kill 4242: ESRCH: No such process");
    EXPECT_EQ(kill_error_text(7, EPERM), "Cannot kill 7: EPERM: Operation not permitted");
    // Zero and negative pids are printed as given, sign included.
    EXPECT_EQ(kill_error_text(0, EINVAL), "Cannot kill 0: EINVAL: Invalid argument");
    EXPECT_EQ(kill_error_text(-1, EINVAL), "Cannot kill -1: EINVAL: Invalid argument");
    // Numbers that name no errno, whether too large or negative, share one fallback text rather
    // than showing the number.
    EXPECT_EQ(kill_error_text(1, 4000), "Cannot kill 1: UnknownErrno: Unknown errno");
    EXPECT_EQ(kill_error_text(1, -3), "Cannot kill 1: UnknownErrno: Unknown errno");
}

TEST(SamePath, ComparesComponentsAsWritten) {
    using response::process::same_path;
    struct Case {
        const char* written;
        bool same;
    };
    // Each form is held against /usr/bin/x. Repeated slashes, a trailing slash and an inner "."
    // add no component, so "//usr///bin/x//" still reads as root, usr, bin, x. A ".." stays a
    // component of its own and is not resolved, so "/usr/../usr/bin/x" differs although it leads
    // to the same file.
    const Case cases[] = {
        {"/usr/bin/x", true},
        {"/usr/bin//x", true},
        {"/usr/bin/x/", true},
        {"/usr/bin/./x", true},
        {"//usr///bin/x//", true},
        {"/./usr/bin/x", true},
        {"/usr/../usr/bin/x", false},
        {"usr/bin/x", false},
        {"./usr/bin/x", false},
        {"/usr/bin/X", false},
        {"/usr/bin/x (deleted)", false},
        {"/usr/bin", false},
        {"/usr/bin/x/y", false},
        {"", false},
    };
    for (const auto& c : cases) {
        // Both argument orders are tried, since the comparison has to be symmetric.
        EXPECT_EQ(same_path(c.written, "/usr/bin/x"), c.same) << c.written;
        EXPECT_EQ(same_path("/usr/bin/x", c.written), c.same) << c.written;
    }
    // "." counts only at the very start.
    EXPECT_FALSE(same_path("./x", "x"));
    // Both sides begin with "." here, so they are equal once the doubled slash is dropped.
    EXPECT_TRUE(same_path("./x", ".//x"));
    EXPECT_TRUE(same_path("a/./x", "a/x"));
    EXPECT_TRUE(same_path(".", "./"));
    // A lone "." is one component and the empty path has none. In the same way "/" has a root that
    // the empty path lacks.
    EXPECT_FALSE(same_path(".", ""));
    EXPECT_FALSE(same_path("/", ""));
    EXPECT_TRUE(same_path("/", "//"));
    // Bytes, not characters: no normalisation of any kind.
    EXPECT_FALSE(same_path("/tmp/\xc3\xa9", "/tmp/e\xcc\x81"));
    // A byte that is not valid UTF-8 is compared as it stands; just the doubled slash is ignored.
    EXPECT_TRUE(same_path("/tmp/\xff", "/tmp//\xff"));
}

// For kill(2), 0 means the caller's process group, -1 all processes it may signal, and any other
// negative number a group. The function has to turn these away itself with EINVAL, and its own
// process with EPERM, before the layer is reached.
TEST(KillPid, RefusesGroupsAndItselfWithoutCallingKill) {
    auto layer = std::make_shared<RecordingLayer>();
    auto state = state_with(layer);

    // Held in an optional so that the thread can be ended at a chosen point. It must be running
    // during the calls below, or its id would no longer belong to this process.
    std::optional<LiveThread> thread(std::in_place);
    const std::string own = std::to_string(::getpid());
    // Linux's kill also accepts the id of a thread that is not the group leader and signals the
    // whole process. Comparing with getpid() alone would let this one through.
    const std::string tid = std::to_string(thread->id());
    const std::pair<std::string, std::string> cases[] = {
        {"zorv.process.kill_pid(0)", "nil:nil|Cannot kill 0: EINVAL: Invalid argument"},
        {"zorv.process.kill_pid(-1)", "nil:nil|Cannot kill -1: EINVAL: Invalid argument"},
        {"zorv.process.kill_pid(-2147483648)", "nil:nil|Cannot kill -2147483648: EINVAL: Invalid argument"},
        {"zorv.process.kill_pid(" + own + ")", "nil:nil|Cannot kill " + own + ": EPERM: Operation not permitted"},
        {"zorv.process.kill_pid(" + tid + ")", "nil:nil|Cannot kill " + tid + ": EPERM: Operation not permitted"},
    };
    for (const auto& [call, expected] : cases) EXPECT_EQ(pair_of(state, call), expected) << call;
    thread.reset();
    EXPECT_THAT(layer->calls(), IsEmpty());

    // An argument that does not fit raises a Lua error instead of returning nil and a text.
    // 2147483648 is one above the largest 32-bit value; 2^31 is the same amount as a Lua float,
    // hence "number" rather than "integer" in the message.
    EXPECT_EQ(raised(state, "zorv.process.kill_pid(2147483648)"), "error converting Lua integer to i32 (out of range)");
    EXPECT_EQ(raised(state, "zorv.process.kill_pid(2^31)"), "error converting Lua number to i32 (out of range)");
    EXPECT_EQ(raised(state, "zorv.process.kill_pid()"),
              "error converting Lua nil to i32 (expected number or string coercible to number)");
    EXPECT_EQ(raised(state, "zorv.process.kill_pid('x')"),
              "error converting Lua string to i32 (expected number or string coercible to number)");
    EXPECT_THAT(layer->calls(), IsEmpty());
}

TEST(KillPid, PassesOtherPidsToKillWithSigkill) {
    auto layer = std::make_shared<RecordingLayer>();
    // 4000 stands for an errno without a name, so the fallback text is also checked through Lua.
    layer->kill_errors = {{4242, ESRCH}, {4243, EPERM}, {4244, 4000}};
    auto state = state_with(layer);
    // Lua's coercions apply: the string '4245' is taken as a number, and 4246.9 loses its fraction
    // and becomes 4246.
    const std::pair<const char*, const char*> cases[] = {
        {"zorv.process.kill_pid(4241)", "4241|nil"},
        {"zorv.process.kill_pid('4245')", "4245|nil"},
        {"zorv.process.kill_pid(4246.9)", "4246|nil"},
        {"zorv.process.kill_pid(4242)", "nil:nil|Cannot kill 4242: ESRCH: No such process"},
        {"zorv.process.kill_pid(4243)", "nil:nil|Cannot kill 4243: EPERM: Operation not permitted"},
        {"zorv.process.kill_pid(4244)", "nil:nil|Cannot kill 4244: UnknownErrno: Unknown errno"},
    };
    for (const auto& [call, expected] : cases) EXPECT_EQ(pair_of(state, call), expected) << call;
    // A successful call returns the pid as a string, not as a Lua number.
    EXPECT_EQ(eval(state, "type(zorv.process.kill_pid(4241))"), "string");
    // One plain kill per call, with no pidfd and no exe read. The last "kill 4241 9" comes from
    // the type check just above; 9 is SIGKILL.
    EXPECT_THAT(layer->calls(), ElementsAre("kill 4241 9", "kill 4245 9", "kill 4246 9", "kill 4242 9",
                                            "kill 4243 9", "kill 4244 9", "kill 4241 9"));
}

TEST(KillPid, KillsALiveChildAndReportsAReapedOne) {
    auto state = extra_testing::api_state();
    Child child("/bin/sleep", {"sleep", "1000"});
    ASSERT_TRUE(child.started());
    const std::string pid = std::to_string(child.pid());
    EXPECT_EQ(pair_of(state, "zorv.process.kill_pid(" + pid + ")"), pid + "|nil");
    // This also reaps the child, so its destructor is left with nothing running.
    EXPECT_TRUE(died_of_sigkill(child));

    const std::string gone = std::to_string(reaped_pid());
    EXPECT_EQ(pair_of(state, "zorv.process.kill_pid(" + gone + ")"),
              "nil:nil|Cannot kill " + gone + ": ESRCH: No such process");
}

TEST(KillPid, RealCallsSpareThisProcessAndItsGroup) {
    // With the real layer: were a refusal missing, this test process (or its
    // whole group, the sleeper included) would die here.
    auto state = extra_testing::api_state();
    Child sibling("/bin/sleep", {"sleep", "1000"});
    ASSERT_TRUE(sibling.started());
    const std::string own = std::to_string(::getpid());
    EXPECT_EQ(pair_of(state, "zorv.process.kill_pid(0)"), "nil:nil|Cannot kill 0: EINVAL: Invalid argument");
    EXPECT_EQ(pair_of(state, "zorv.process.kill_pid(" + own + ")"),
              "nil:nil|Cannot kill " + own + ": EPERM: Operation not permitted");
    // Kept to the end of the test, so the id is still a thread of this process when kill_pid looks
    // at it.
    const LiveThread thread;
    const std::string tid = std::to_string(thread.id());
    EXPECT_EQ(pair_of(state, "zorv.process.kill_pid(" + tid + ")"),
              "nil:nil|Cannot kill " + tid + ": EPERM: Operation not permitted");
    // The sleeper shares this process's group, so its survival shows that the call with 0 never
    // reached the kernel.
    EXPECT_TRUE(alive(sibling.pid()));
}

class KillAtPathFixture : public ::testing::Test {
protected:
    void SetUp() override {
        tmp.write("etc/passwd", "root:x:0:0:root:/root:/bin/sh\n");
        // The re-read of an exe uses the same tree as the listing, so the two agree unless a test
        // overrides a pid.
        layer->exe_root = tmp.path();
    }
    void add(std::uint32_t pid, std::optional<std::string> exe) {
        // The stat line carries parent pid 1 in its fourth field and start time 42 in its
        // twenty-second. The command line needs its explicit length, because a string built from
        // the literal alone would stop at the NUL. With no exe, the entry gets no link.
        proc_testing::add_proc(tmp, std::to_string(pid),
                               {.exe = std::move(exe),
                                .stat = std::to_string(pid) + " (x) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 42\n",
                                .cmdline = std::string("x\0", 2)});
    }
    support::HostRoot root() const { return support::HostRoot{.prefix = tmp.path()}; }
    // For tests that call kill_processes_at_path directly and so bring their own listing.
    std::vector<HostProcess> listed() const { return linux_survey::processes::list_processes(root()); }

    TempDir tmp;
    // GoogleTest builds a new fixture object for each test, so recorded calls and set errors don't
    // carry over.
    std::shared_ptr<RecordingLayer> layer = std::make_shared<RecordingLayer>();
};

TEST_F(KillAtPathFixture, MatchesTheWrittenFormsOfOnePath) {
    // 101 and 103 share one path. The others are near misses: another name, the " (deleted)"
    // suffix the kernel adds once the file is unlinked, another letter case, and no leading slash.
    add(101, "/usr/bin/x");
    add(102, "/usr/bin/y");
    add(103, "/usr/bin/x");
    add(104, "/usr/bin/x (deleted)");
    add(105, "/usr/bin/X");
    add(106, "usr/bin/x");
    support::testing::CaptureLog log;
    auto state = state_with(layer, root());
    // The recording layer ends nothing, so the tree stays the same and each row finds all six
    // processes again. A near miss is killed when its own text is given exactly, as with 104.
    const std::pair<const char*, const char*> cases[] = {
        {"/usr/bin/x", "{101,103}|nil"},
        {"/usr/bin//x", "{101,103}|nil"},
        {"/usr/bin/x/", "{101,103}|nil"},
        {"/usr/bin/./x", "{101,103}|nil"},
        {"/usr/../usr/bin/x", "nil:nil|Could not find process \"/usr/../usr/bin/x\""},
        {"/usr/bin/x (deleted)", "{104}|nil"},
        {"/usr/bin/X", "{105}|nil"},
        {"usr/bin/x", "{106}|nil"},
        {"/usr/bin/z", "nil:nil|Could not find process \"/usr/bin/z\""},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(pair_of(state, std::string("zorv.process.kill_process('") + path + "')"), expected) << path;
    }
    // A missing argument raises an error, unlike a path that matches nothing, which returns nil
    // and a text.
    EXPECT_EQ(raised(state, "zorv.process.kill_process()"),
              "error converting Lua nil to String (expected string or number)");
    // Each match: pidfd, the exe read again, SIGKILL through the pidfd, close.
    const auto calls = layer->calls();
    // Guards the iterator arithmetic below. The first row alone makes eight calls: two matches
    // with four steps each.
    ASSERT_GE(calls.size(), 8u);
    EXPECT_THAT(std::vector<std::string>(calls.begin(), calls.begin() + 8),
                ElementsAre("open 101", "exe 101", "send 101 9", "close 101", "open 103", "exe 103", "send 103 9",
                            "close 103"));
    EXPECT_TRUE(log.contains(support::log::Level::Info, "Enumerating processes..."));
}

TEST_F(KillAtPathFixture, ThroughASymbolicLinkItDoesNotMatch) {
    fs::create_directories(tmp / "bin");
    // The link's target need not exist, because the comparison is on path text and does not follow
    // links.
    fs::create_symlink(tmp / "real", tmp / "bin" / "link");
    add(201, (tmp / "real").native());
    auto state = state_with(layer, root());
    const std::string link = (tmp / "bin" / "link").native();
    EXPECT_EQ(pair_of(state, "zorv.process.kill_process('" + link + "')"),
              "nil:nil|Could not find process \"" + link + "\"");
    // Without a match the walk never opens a pidfd.
    EXPECT_THAT(layer->calls(), IsEmpty());
}

TEST_F(KillAtPathFixture, PassesOverEndedChangedAndOwnProcesses) {
    const std::uint32_t own = static_cast<std::uint32_t>(::getpid());
    // This process is listed at the same path as the targets, so nothing but the check on its own
    // pid keeps it from being killed.
    for (const std::uint32_t pid : {301u, 302u, 303u, 304u, 305u, 306u, own}) add(pid, "/opt/x");
    add(307, std::nullopt);  // no exe link: not listed at all
    // One pid for each way to drop out: 301 is gone at the open, 302 and 303 at the exe read, 304
    // now runs another file, and 305 ends just before the signal. None of them is an error, and
    // 306 alone is reported.
    layer->open_errors = {{301, ESRCH}};
    layer->exe_errors = {{302, ENOENT}, {303, ESRCH}};
    layer->exes = {{304, "/opt/other"}};
    layer->send_errors = {{305, ESRCH}};
    const auto killed = response::process::kill_processes_at_path(listed(), "/opt/x", *layer);
    ASSERT_TRUE(killed.has_value()) << killed.error();
    EXPECT_THAT(*killed, ElementsAre(306));
    // The own pid is skipped before the first step, so not even a pidfd is opened for it.
    for (const auto& call : layer->calls()) EXPECT_EQ(call.find(std::to_string(own)), std::string::npos) << call;
    // Every pidfd opened is closed again.
    const auto calls = layer->calls();
    // Six opens are recorded, but the one for 301 failed and left nothing to close: 6 - 1 = 5
    // closes.
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const auto& c) { return c.starts_with("open "); }) - 1,
              std::count_if(calls.begin(), calls.end(), [](const auto& c) { return c.starts_with("close "); }));
}

TEST_F(KillAtPathFixture, TheFirstFailureStopsTheWalk) {
    for (const std::uint32_t pid : {401u, 402u, 403u}) add(pid, "/opt/x");
    struct Case {
        const char* what;
        // A pointer to member lets each case choose which step of the walk fails for pid 402.
        std::map<pid_t, int> RecordingLayer::*errors;
        const char* text;
    };
    // These errors don't mean that the process has ended, so they stop the walk where ESRCH would
    // pass on to the next pid. EMFILE also shows that not every failed pidfd open falls back to
    // plain kill.
    const Case cases[] = {
        {"signal", &RecordingLayer::send_errors, "Cannot kill 402: EPERM: Operation not permitted"},
        {"pidfd", &RecordingLayer::open_errors, "Cannot kill 402: EMFILE: Too many open files"},
        {"exe", &RecordingLayer::exe_errors, "Cannot kill 402: EACCES: Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new layer for each case, so that neither the errors nor the calls of the previous one
        // count here.
        auto fresh = std::make_shared<RecordingLayer>();
        fresh->exe_root = tmp.path();
        const int code = std::string(c.what) == "signal" ? EPERM : std::string(c.what) == "pidfd" ? EMFILE : EACCES;
        ((*fresh).*(c.errors))[402] = code;
        auto state = state_with(fresh, root());
        EXPECT_EQ(pair_of(state, "zorv.process.kill_process('/opt/x')"), std::string("nil:nil|") + c.text);
        // 401 was killed and stays unreported; 403 is never touched.
        const auto calls = fresh->calls();
        EXPECT_THAT(calls, ::testing::Contains("send 401 9"));
        for (const auto& call : calls) EXPECT_EQ(call.find("403"), std::string::npos) << call;
    }
}

TEST_F(KillAtPathFixture, WithoutPidfdsTheSameCheckPrecedesKill) {
    for (const std::uint32_t pid : {501u, 502u, 503u}) add(pid, "/opt/x");
    // ENOSYS and EPERM from the open mean that pidfds are unavailable, not that the process is out
    // of reach, so the walk goes on with plain kill.
    layer->open_errors = {{501, ENOSYS}, {502, EPERM}, {503, ENOSYS}};
    layer->exes = {{503, "/opt/changed"}};
    auto state = state_with(layer, root());
    EXPECT_EQ(pair_of(state, "zorv.process.kill_process('/opt/x')"), "{501,502}|nil");
    // The exe is still read before each kill, which is why 503, now at another path, gets no
    // signal. No close appears because no pidfd was ever obtained.
    EXPECT_THAT(layer->calls(), ElementsAre("open 501", "exe 501", "kill 501 9", "open 502", "exe 502", "kill 502 9",
                                            "open 503", "exe 503"));
}

TEST(KillProcess, KillsEveryRunningCopyInAscendingPidOrder) {
    TempDir tmp;
    const fs::path copy = sleeper_copy(tmp);
    std::vector<std::unique_ptr<Child>> children;
    for (int i = 0; i < 3; ++i) {
        children.push_back(std::make_unique<Child>(copy.native(), std::vector<std::string>{"sleeper", "1000"}));
        ASSERT_TRUE(children.back()->started());
    }
    std::vector<pid_t> pids;
    for (const auto& c : children) pids.push_back(c->pid());
    // Pids need not rise in the order the children were started, since the kernel's counter wraps
    // around; the result is expected in ascending order.
    std::sort(pids.begin(), pids.end());
    std::string expected = "{";
    // Pids are distinct, so the comparison with the last one closes the brace exactly once, as in
    // "{101,102,103}".
    for (const pid_t pid : pids) expected += std::to_string(pid) + (pid == pids.back() ? "}" : ",");

    auto state = extra_testing::api_state();
    EXPECT_EQ(pair_of(state, "zorv.process.kill_process('" + copy.native() + "')"), expected + "|nil");
    // Each child is reaped here, so the second call below finds no process left at this path.
    for (auto& child : children) EXPECT_TRUE(died_of_sigkill(*child));
    EXPECT_EQ(pair_of(state, "zorv.process.kill_process('" + copy.native() + "')"),
              "nil:nil|Could not find process \"" + copy.native() + "\"");
}

TEST(KillProcess, TwoLiveCopiesAroundAReapedPidAreKilled) {
    TempDir tmp;
    const fs::path copy = sleeper_copy(tmp);
    Child first(copy.native(), {"sleeper", "1000"});
    // Started and reaped between the two sleepers, to stand in for a process that ended after the
    // listing was taken.
    const pid_t gone = reaped_pid();
    Child second(copy.native(), {"sleeper", "1000"});
    ASSERT_TRUE(first.started() && second.started());
    // A live listing would not contain the reaped pid, so the records are made by hand with just a
    // path and a pid.
    const auto record = [&](pid_t pid) {
        HostProcess p;
        p.path = copy;
        p.pid = static_cast<std::uint32_t>(pid);
        return p;
    };
    const auto killed = response::process::kill_processes_at_path(
        {record(first.pid()), record(gone), record(second.pid())}, copy.native(), KillLayer::real());
    ASSERT_TRUE(killed.has_value()) << killed.error();
    // The dead pid in the middle is left out of the result and does not stop the walk before the
    // second sleeper.
    EXPECT_THAT(*killed, ElementsAre(first.pid(), second.pid()));
    EXPECT_TRUE(died_of_sigkill(first));
    EXPECT_TRUE(died_of_sigkill(second));
}

TEST(KillProcess, APidNowRunningAnotherProgramIsPassedOver) {
    // The listing says the copy; the pid now runs `sleep` itself.
    TempDir tmp;
    const fs::path copy = sleeper_copy(tmp);
    Child other("/bin/sleep", {"sleep", "1000"});
    ASSERT_TRUE(other.started());
    HostProcess stale;
    stale.path = copy;
    stale.pid = static_cast<std::uint32_t>(other.pid());
    // The record's path matches, so the re-read of the exe is what has to notice the difference.
    const auto killed = response::process::kill_processes_at_path({stale}, copy.native(), KillLayer::real());
    ASSERT_TRUE(killed.has_value()) << killed.error();
    // Passing over the sole match is a success with an empty list, not an error.
    EXPECT_THAT(*killed, IsEmpty());
    EXPECT_TRUE(alive(other.pid()));
}

// The real calls, except that pidfd_open is refused as an old kernel or a
// seccomp filter would refuse it.
class NoPidfdLayer final : public KillLayer {
public:
    // `refusal` is the errno that each pidfd_open returns. The exe read is not overridden, so the
    // path check before the kill looks at the real process.
    explicit NoPidfdLayer(int refusal) : refusal_(refusal) {}
    std::expected<int, int> pidfd_open(pid_t) const override { return std::unexpected(refusal_); }
    // The pid is noted before the real signal goes out, and the inner block drops the lock before
    // the system call.
    int kill(pid_t pid, int signal) const override {
        {
            std::lock_guard lock(mutex_);
            killed_.push_back(pid);
        }
        return KillLayer::kill(pid, signal);
    }
    std::vector<pid_t> killed() const {
        std::lock_guard lock(mutex_);
        return killed_;
    }

private:
    int refusal_;
    mutable std::mutex mutex_;
    mutable std::vector<pid_t> killed_;
};

TEST(KillProcess, FallsBackToKillWhenPidfdsAreRefused) {
    // Each refusal gets its own directory and children, because the previous round has killed its
    // sleepers.
    for (const int refusal : {ENOSYS, EPERM}) {
        SCOPED_TRACE(refusal);
        TempDir tmp;
        const fs::path copy = sleeper_copy(tmp);
        Child a(copy.native(), {"sleeper", "1000"});
        Child b(copy.native(), {"sleeper", "1000"});
        ASSERT_TRUE(a.started() && b.started());
        auto layer = std::make_shared<NoPidfdLayer>(refusal);
        auto state = state_with(layer);
        // Either child may have the lower pid, and both the result and the order of the kills
        // follow the pids.
        const pid_t low = std::min(a.pid(), b.pid());
        const pid_t high = std::max(a.pid(), b.pid());
        EXPECT_EQ(pair_of(state, "zorv.process.kill_process('" + copy.native() + "')"),
                  "{" + std::to_string(low) + "," + std::to_string(high) + "}|nil");
        // A signal sent through a pidfd would leave no entry here, so this shows that both deaths
        // came by way of kill.
        EXPECT_THAT(layer->killed(), ElementsAre(low, high));
        EXPECT_TRUE(died_of_sigkill(a));
        EXPECT_TRUE(died_of_sigkill(b));
    }
}

class ListFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The only account under this root is root with uid 0, so an owner with any other uid has
        // no name.
        tmp.write("etc/passwd", "root:x:0:0:root:/root:/bin/sh\n");
        // No command line: the listing gives the path's text instead.
        proc_testing::add_proc(tmp, "30", {.exe = "/usr/bin/b\xff",
                                           .stat = "30 (b) S 7 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 42\n"});
        // Added after 30, so that ascending order has to come from the listing. The length 9
        // covers both NUL bytes: "a", NUL, "--flag", NUL. They end the arguments, and the listing
        // shows "a --flag".
        proc_testing::add_proc(tmp, "4", {.exe = "/usr/bin/a",
                                          .stat = "4 (a) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 42\n",
                                          .cmdline = std::string("a\0--flag\0", 9)});
        // An entry without an exe link is left out, so this tree lists two processes, 4 and 30.
        proc_testing::add_proc(tmp, "12", {.cmdline = "no exe"});
    }
    support::HostRoot root() const { return support::HostRoot{.prefix = tmp.path()}; }
    TempDir tmp;
};

TEST_F(ListFixture, ListsLuaProcessesInPidOrder) {
    auto state = state_with(nullptr, root());
    // math.type shows that pids arrive as Lua integers, not floats. The 0xff byte in the path of
    // 30 comes out as the replacement character U+FFFD. The owner depends on who runs the test,
    // because the fixture's files belong to that user: "root" for uid 0, otherwise "unknown".
    EXPECT_EQ(eval(state, R"((function()
      local out = {}
      for i, p in ipairs(zorv.process.list()) do
        out[i] = table.concat({p:pid(), p:ppid(), p:path(), tostring(p:cmd_line()), p:owner(),
                               math.type(p:pid())}, "|")
      end
      return table.concat(out, "\n")
    end)())"),
              "4|1|/usr/bin/a|a --flag|" + std::string(::getuid() == 0 ? "root" : "unknown") + "|integer\n"
              "30|7|/usr/bin/b\xef\xbf\xbd|/usr/bin/b\xef\xbf\xbd|" + std::string(::getuid() == 0 ? "root" : "unknown") +
                  "|integer");
    // Called with a dot, the method gets no object and raises an error instead of using a default.
    EXPECT_EQ(raised(state, "local p = zorv.process.list()[1] p.pid()"),
              "error converting Lua missing argument to userdata");
    EXPECT_EQ(raised(state, "local p = zorv.process.list()[1] p.pid({})"),
              "error converting Lua table to userdata");
}

TEST_F(ListFixture, AnOwnerWithoutAnAccountIsUnknown) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to give a fixture process a foreign owner";
    proc_testing::add_proc(tmp, "50", {.exe = "/usr/bin/c", .uid = 4321});
    auto state = state_with(nullptr, root());
    // The third entry is pid 50, after 4 and 30; 12 has no exe and takes no place.
    EXPECT_EQ(eval(state, "zorv.process.list()[3]:owner()"), "unknown");
}

TEST_F(ListFixture, ObjectsKeepTheirRecordAfterTheProcessIsGone) {
    auto state = state_with(nullptr, root());
    // `kept` is a global, so it outlives this chunk and can be read by the next one in the same
    // state. A result of "ok" means that nothing was raised.
    ASSERT_EQ(extra_testing::raised(state, "kept = zorv.process.list()"), "ok");
    fs::remove_all(tmp / "proc");
    // The new listing is empty while the old object still answers, so its methods read the stored
    // record rather than /proc.
    EXPECT_EQ(eval(state, "#zorv.process.list() .. ' ' .. kept[1]:pid() .. ' ' .. kept[1]:cmd_line()"),
              "0 4 a --flag");
}

TEST_F(ListFixture, RecordsAreChargedToTheStateUntilCollected) {
    const std::string long_line(200'000, 'a');
    proc_testing::add_proc(tmp, "60", {.exe = "/usr/bin/d", .cmdline = long_line});
    auto state = state_with(nullptr, root());
    // Two full collections settle the baseline: an object with a finaliser is finalised in one
    // cycle and freed in a later one.
    ASSERT_EQ(raised(state, "collectgarbage() collectgarbage()"), "ok");
    const std::size_t before = state.control().memory_used;
    ASSERT_EQ(raised(state, "kept = zorv.process.list()"), "ok");
    // The record holds the command line (and "d" as its name): more than the line itself.
    EXPECT_GT(state.control().memory_used, before + long_line.size());
    ASSERT_EQ(raised(state, "kept = nil collectgarbage() collectgarbage()"), "ok");
    // Half a line (100,000 bytes) of slack allows for small leftovers, yet a record of 200,000
    // bytes that was not released would still exceed it.
    EXPECT_LT(state.control().memory_used, before + long_line.size() / 2);

    // Under a cap, lists that are kept end in Lua's memory error.
    auto capped = state_with(nullptr, root(), {.memory_cap = 8u << 20});
    // Each list holds more than 200,000 bytes and the cap is 8,388,608, so at most 41 lists fit
    // and the loop fails well before its hundredth turn.
    EXPECT_THAT(response_testing::outcome(capped, "local all = {} for i = 1, 100 do all[i] = zorv.process.list() end"),
                ::testing::HasSubstr("not enough memory"));
}

TEST_F(ListFixture, ListingWaitsForTheRunLock) {
    response::ExtensionRunHandle handle{response::ExtensionRun{}};
    response::StateOptions options;
    options.host.root = root();
    auto state = response_testing::runtime_state(handle, std::move(options));
    std::mutex m;
    std::condition_variable cv;
    bool locked = false;
    bool released = false;
    std::thread holder([&] {
        // The run is held for the whole callback: it announces itself, sleeps 200 ms without
        // holding `m`, and sets `released` as its last act before the run is let go.
        handle.with([&](response::ExtensionRun&) {
            {
                std::lock_guard lock(m);
                locked = true;
            }
            cv.notify_all();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            std::lock_guard lock(m);
            released = true;
        });
    });
    {
        std::unique_lock lock(m);
        // Listing starts only once the holder has the run; otherwise the listing could get there
        // first and the test would prove nothing.
        cv.wait(lock, [&] { return locked; });
    }
    // Blocks until the holder's callback has returned, then counts processes 4 and 30.
    EXPECT_EQ(eval(state, "#zorv.process.list()"), "2");
    {
        std::lock_guard lock(m);
        // An EXPECT rather than an ASSERT, so that a failure still reaches the join below;
        // destroying a thread that is still joinable would end the whole program.
        EXPECT_TRUE(released) << "listed while another holder had the run";
    }
    holder.join();
}

}  // namespace process_testing
