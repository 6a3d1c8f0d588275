#include <gtest/gtest.h>

#include <fcntl.h>
#include <cstdlib>
#include <optional>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <thread>

#include "pipe_read_fault.hpp"
#include "support/command.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/testing/test_support.hpp"

using support::testing::IsErrWith;
using support::testing::IsOk;
using support::testing::PipeReadFault;
using support::testing::TempDir;
using support::testing::write_script;

namespace {
support::HostRoot root_with_path(const std::string& path) {
    support::HostRoot root;
    root.search_path = path;
    return root;
}
}  // namespace

TEST(CommandRunner, CapturesBothOutputsAndStatus) {
    TempDir dir;
    write_script(dir / "bin", "fake", "echo out; echo err >&2; exit 3");
    auto r = support::run_command({"fake"}, root_with_path((dir / "bin").string()));
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->out, "out\n");
    EXPECT_EQ(r->err, "err\n");
    EXPECT_EQ(r->exit_code(), 3);
}

TEST(CommandRunner, StandardInputIsDevNullAndNoDescriptorLeaks) {
    TempDir dir;
    write_script(dir / "bin", "fake", "cat; ls /proc/self/fd | wc -l");
    // A descriptor the parent holds without close-on-exec (a library may open
    // one) must still not reach the child.
    const int inheritable = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(inheritable, 3);
    auto r = support::run_command({"fake"}, root_with_path((dir / "bin").string()));
    ::close(inheritable);
    ASSERT_THAT(r, IsOk());
    // cat sees end of input at once; ls sees only 0, 1, 2 and its own directory descriptor.
    EXPECT_EQ(r->out, "4\n");
}

TEST(CommandRunner, DrainsLargeOutputsOnBothStreams) {
    TempDir dir;
    write_script(dir / "bin", "fake", "head -c 4194304 /dev/zero; head -c 4194304 /dev/zero >&2");
    auto r = support::run_command({"fake"}, root_with_path((dir / "bin").string()));
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->out.size(), 4194304u);
    EXPECT_EQ(r->err.size(), 4194304u);
}

TEST(CommandRunner, OutputPastTheLimitKillsTheChild) {
    auto r = support::run_command({"/bin/sh", "-c", "exec cat /dev/zero"}, support::HostRoot::real(), 1 << 20);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "command output exceeds the limit");
}

// A read of the child's output that fails part-way must not pass for the end
// of it: a package list cut short would be taken for the whole list. The fake
// dpkg writes more than a pipe holds, so it is still blocked writing when the
// read fails, and the run must kill it before reaping it (a run that does not
// is ended here by killing the child, and fails the test). Interrupted and
// would-block reads are only retried.
TEST(CommandRunner, FailedReadOfTheOutputIsAnErrorNotAShortOutput) {
    TempDir dir;
    const auto pid_file = dir / "pid";
    write_script(dir / "bin", "dpkg",
                 "echo $$ > '" + pid_file.string() + "'\n"
                 "i=0; while [ $i -lt 20000 ]; do echo \"ii  package-$i  1.0-1  amd64  a package\"; i=$((i+1)); done");
    const auto root = root_with_path((dir / "bin").string() + ":" + support::default_search_path());
    const std::vector<std::string> argv{"dpkg", "-l"};
    auto child_pid = [&] { return static_cast<pid_t>(std::stoi(support::testing::slurp(pid_file))); };

    auto whole = support::run_command(argv, root);
    ASSERT_THAT(whole, IsOk());
    ASSERT_GT(whole->out.size(), 400000u);
    EXPECT_TRUE(whole->out.ends_with("package-19999  1.0-1  amd64  a package\n"));

    struct Case {
        int error;
        int times;
        std::string display;  // empty: the run succeeds with the whole output
    };
    const Case cases[] = {
        {EIO, PipeReadFault::ALWAYS, "Input/output error (os error 5)"},
        {EBADF, 1, "Bad file descriptor (os error 9)"},
        {EINTR, 3, ""},
        {EAGAIN, 3, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display.empty() ? "errno " + std::to_string(c.error) : c.display);
        std::filesystem::remove(pid_file);
        PipeReadFault fault(100000, c.error, c.times);
        auto pending = std::async(std::launch::async, [&] { return support::run_command(argv, root); });
        if (pending.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "the run did not end: its child was left blocked on a full pipe";
            ::kill(child_pid(), SIGKILL);
        }
        auto r = pending.get();
        EXPECT_GE(fault.failures(), 1);
        if (!c.display.empty()) {
            EXPECT_THAT(r, IsErrWith(testing::Eq(c.display)));
            // Killed and reaped: no such process is left, not even a zombie.
            EXPECT_EQ(::kill(child_pid(), 0), -1);
            EXPECT_EQ(errno, ESRCH);
        } else {
            ASSERT_THAT(r, IsOk());
            EXPECT_EQ(r->out, whole->out);
        }
    }
}

TEST(CommandRunner, SearchSkipsEmptyAndRelativeEntries) {
    TempDir dir;
    write_script(dir.path(), "planted", "echo planted");
    write_script(dir / "bin", "other", "echo other");
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    auto r = support::run_command({"planted"}, root_with_path(":.:bin"));
    auto r2 = support::run_command({"other"}, root_with_path("bin::"));
    std::filesystem::current_path(cwd);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "No such file or directory (os error 2)");
    ASSERT_FALSE(r2);
}

TEST(CommandRunner, FirstExecutableOnThePathWins) {
    TempDir dir;
    write_script(dir / "a", "tool", "echo a");
    write_script(dir / "b", "tool", "echo b");
    std::filesystem::permissions(dir / "a" / "tool", std::filesystem::perms::owner_read);
    EXPECT_EQ(support::find_program("tool", (dir / "a").string() + ":" + (dir / "b").string()),
              (dir / "b" / "tool").string());
    EXPECT_EQ(support::find_program("/abs/tool", ""), "/abs/tool");
    EXPECT_EQ(support::find_program("none", (dir / "a").string()), std::nullopt);
}

TEST(CommandRunner, ProgramSearchTable) {
    namespace fs = std::filesystem;
    TempDir dir;
    const auto real = write_script(dir / "real", "tool", "echo real");
    fs::create_directories(dir / "links");
    fs::create_symlink(real, dir / "links" / "tool");           // a link to an executable counts
    fs::create_directories(dir / "dangling");
    fs::create_symlink(dir / "nowhere", dir / "dangling" / "tool");
    fs::create_directories(dir / "dir" / "tool");               // a directory of that name does not
    dir.write("plain/tool", "echo plain", 0644);                 // nor a file we may not execute
    fs::create_directories(dir / "slash");
    write_script(dir / "slash", "tool", "echo slash");
    const std::string d = dir.path().string();
    struct Case {
        std::string name;
        std::string path;
        std::optional<std::string> found;
    };
    const std::vector<Case> cases = {
        {"tool", d + "/links:" + d + "/real", d + "/links/tool"},
        {"tool", d + "/dangling:" + d + "/dir:" + d + "/plain:" + d + "/real", d + "/real/tool"},
        {"tool", d + "/slash/", d + "/slash/tool"},
        {"tool", "::" + d + "/real", d + "/real/tool"},
        {"tool", "real:./real:" + d + "/dir", std::nullopt},  // relative entries are skipped
        {"tool", "", std::nullopt},
        {"", d + "/real", std::nullopt},
        {"./tool", "", "./tool"},  // a name with '/' is used as given
        {d + "/real/tool", "", d + "/real/tool"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " on " + c.path);
        EXPECT_EQ(support::find_program(c.name, c.path), c.found);
    }
}

TEST(CommandRunner, SearchPathFallsBackToTheSystemDefaultWithoutPath) {
    const char* saved = std::getenv("PATH");
    const std::string path = saved ? saved : "";
    ::unsetenv("PATH");
    const std::string fallback = support::default_search_path();
    const std::string from_root = support::HostRoot{}.effective_search_path();
    ::setenv("PATH", "/only/this", 1);
    const std::string set = support::default_search_path();
    if (saved) ::setenv("PATH", path.c_str(), 1);
    else ::unsetenv("PATH");

    char buffer[1024] = {};
    ASSERT_GT(::confstr(_CS_PATH, buffer, sizeof buffer), 0u);
    EXPECT_EQ(fallback, buffer);
    EXPECT_EQ(from_root, buffer);
    EXPECT_EQ(set, "/only/this");
}

TEST(CommandRunner, ConcurrentRunsShareNoLockAndNoDescriptors) {
    // A child waits (up to about 10 s) for a marker that only runs started
    // after it create. A run holding a lock while its child lives, or a pipe
    // end of one run leaking into another run's child, makes those runs wait
    // for the first child to end: it would then never see the marker.
    TempDir dir;
    const std::string marker = (dir / "go").string();
    auto slow = std::async(std::launch::async, [&] {
        return support::run_command({"/bin/sh", "-c",
                                     "i=0; while [ ! -e '" + marker + "' ] && [ $i -lt 1000 ]; do sleep 0.01; "
                                     "i=$((i+1)); done; if [ -e '" + marker + "' ]; then echo saw; else echo timeout; fi"});
    });
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                const std::string text = std::to_string(t) + "-" + std::to_string(i);
                auto r = support::run_command({"/bin/echo", text});
                if (r && r->out == text + "\n" && r->exit_code() == 0) ++good;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(good.load(), 40);
    ASSERT_THAT(support::run_command({"/bin/touch", marker}), IsOk());
    auto r = slow.get();
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->out, "saw\n");
}

TEST(CommandRunner, ChildStartsWithDefaultSignalsAndEmptyMask) {
    signal(SIGPIPE, SIG_IGN);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, nullptr);
    auto r = support::run_command({"/bin/sh", "-c", "grep -E '^Sig(Blk|Ign)' /proc/self/status"});
    pthread_sigmask(SIG_UNBLOCK, &block, nullptr);
    signal(SIGPIPE, SIG_DFL);
    ASSERT_THAT(r, IsOk());
    EXPECT_NE(r->out.find("SigBlk:\t0000000000000000"), std::string::npos) << r->out;
    // SIGPIPE (bit 13) is not ignored any more.
    const auto ign = r->out.find("SigIgn:\t");
    ASSERT_NE(ign, std::string::npos);
    const unsigned long long ignored = std::stoull(r->out.substr(ign + 8, 16), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << r->out;
}

static void catch_and_drop(int) {}

// What the child sees of the parent's signal state: ignored signals stay
// ignored (SIGHUP under nohup) except SIGPIPE, caught ones are back to their
// default, and nothing the calling thread blocks is blocked in the child;
// also when a deadline puts the child in a process group of its own.
TEST(CommandRunner, ChildKeepsIgnoredSignalsButNotSigpipe) {
    using support::testing::ScopedSignalAction;
    using support::testing::status_signal_mask;
    const auto bit = [](int signal) { return std::uint64_t{1} << (signal - 1); };
    ScopedSignalAction hup(SIGHUP, SIG_IGN);
    ScopedSignalAction quit(SIGQUIT, SIG_IGN);
    ScopedSignalAction pipe(SIGPIPE, SIG_IGN);
    ScopedSignalAction usr1(SIGUSR1, catch_and_drop);
    for (const auto& deadline : {std::optional<support::CommandDeadline>(), std::optional(support::CommandDeadline{})}) {
        std::expected<support::CommandOutput, support::IoError> r;
        {
            support::testing::ScopedSignalBlock block({SIGINT, SIGTERM});
            r = support::run_command({"/bin/cat", "/proc/self/status"}, support::HostRoot::real(),
                                     support::DEFAULT_OUTPUT_LIMIT, deadline);
        }
        ASSERT_THAT(r, IsOk());
        const auto ignored = status_signal_mask(r->out, "SigIgn");
        ASSERT_TRUE(ignored.has_value()) << r->out;
        EXPECT_EQ(*ignored & (bit(SIGHUP) | bit(SIGQUIT) | bit(SIGPIPE) | bit(SIGUSR1)), bit(SIGHUP) | bit(SIGQUIT))
            << std::hex << *ignored;
        EXPECT_EQ(status_signal_mask(r->out, "SigBlk"), std::uint64_t{0}) << r->out;
        EXPECT_EQ(status_signal_mask(r->out, "SigCgt"), std::uint64_t{0}) << r->out;
        // With a deadline the child leads its own group: its group id is its pid.
        const auto field = [&](const std::string& name) {
            const std::string key = "\n" + name + ":\t";
            const auto at = r->out.find(key);
            if (at == std::string::npos) return std::string("<" + name + " missing>");
            const auto start = at + key.size();
            return r->out.substr(start, r->out.find('\n', start) - start);
        };
        EXPECT_EQ(field("Pid") == field("NSpgid"), deadline.has_value()) << r->out;
    }
}

// Without PATH the system's default search path is used, as the shell does;
// it is not taken as empty (which would find nothing).
TEST(CommandRunner, UnsetPathFallsBackToTheSystemDefault) {
    const char* saved = std::getenv("PATH");
    const std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::unsetenv("PATH");
    const std::string search = support::default_search_path();
    auto r = support::run_command({"sh", "-c", "echo found"});
    if (keep) ::setenv("PATH", keep->c_str(), 1);

    std::string expected(::confstr(_CS_PATH, nullptr, 0), '\0');
    ASSERT_GT(expected.size(), 1u);
    ::confstr(_CS_PATH, expected.data(), expected.size());
    expected.pop_back();
    EXPECT_EQ(search, expected);
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->out, "found\n");
}

TEST(CommandRunner, Utf8Helper) {
    EXPECT_THAT(support::utf8_text("h\xc3\xa9"), IsOk());
    auto bad = support::utf8_text("\xff");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "stream did not contain valid UTF-8");
}

TEST(CommandRunner, DetachedStartDoesNotWait) {
    TempDir dir;
    const auto marker = dir / "ran";
    auto r = support::spawn_detached({"/bin/sh", "-c", "touch " + marker.string()});
    ASSERT_THAT(r, IsOk());
    for (int i = 0; i < 100 && !std::filesystem::exists(marker); ++i) usleep(20000);
    EXPECT_TRUE(std::filesystem::exists(marker));
}

namespace {

// The state letter of /proc/<pid>/stat ('Z' for a zombie), or nothing when
// no such process exists.
std::optional<char> process_state(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    if (!in) return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
    return text[close + 2];
}

// The pid a detached child wrote into `file` (waiting up to 2 s for it).
pid_t written_pid(const std::filesystem::path& file) {
    for (int i = 0; i < 100; ++i) {
        std::istringstream in(support::testing::slurp(file));
        if (long pid = 0; in >> pid && support::testing::slurp(file).ends_with("\n")) return static_cast<pid_t>(pid);
        usleep(20000);
    }
    return -1;
}

}  // namespace

TEST(CommandRunner, DetachedChildThatEndsLaterIsCollectedByALaterCall) {
    TempDir dir;
    const auto pid_file = dir / "pid";
    const auto release = dir / "release";
    // The child stays until the test lets it go, so the start cannot collect it.
    ASSERT_THAT(support::spawn_detached({"/bin/sh", "-c",
                                         "echo $$ > " + pid_file.string() + "; while [ ! -e " + release.string() +
                                             " ]; do sleep 0.02; done"}),
                IsOk());
    const pid_t pid = written_pid(pid_file);
    ASSERT_GT(pid, 0);

    // Still running: a call leaves it alone.
    support::collect_detached();
    ASSERT_THAT(process_state(pid), testing::Optional(testing::Ne('Z')));

    dir.write("release", "");
    std::optional<char> state;
    for (int i = 0; i < 200 && (state = process_state(pid)) != 'Z'; ++i) usleep(10000);
    ASSERT_EQ(state, 'Z') << "the child ended and waits to be collected";

    EXPECT_GE(support::collect_detached(), 1u);
    EXPECT_EQ(process_state(pid), std::nullopt) << "no zombie left";
    EXPECT_EQ(support::collect_detached(), 0u) << "collected once only";
}

TEST(CommandRunner, DetachedChildrenAreCollectedFromSeveralThreads) {
    TempDir dir;
    std::vector<pid_t> pids;
    for (int i = 0; i < 8; ++i) {
        const auto pid_file = dir / ("pid" + std::to_string(i));
        ASSERT_THAT(support::spawn_detached({"/bin/sh", "-c", "echo $$ > " + pid_file.string() + "; sleep 0.2"}),
                    IsOk());
        pids.push_back(written_pid(pid_file));
        ASSERT_GT(pids.back(), 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    std::atomic<std::size_t> total{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { total += support::collect_detached(); });
    for (auto& t : threads) t.join();
    EXPECT_GE(total.load(), pids.size());
    for (pid_t pid : pids) EXPECT_EQ(process_state(pid), std::nullopt) << pid;
}

namespace {

// While it lives, orphans of this process's children are handed to this
// process instead of init, so a test sees how a grandchild ended. `active` is
// false where the system refuses (qemu-user does).
class AdoptOrphans {
public:
    AdoptOrphans() : active(::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0) {}
    ~AdoptOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    AdoptOrphans(const AdoptOrphans&) = delete;
    AdoptOrphans& operator=(const AdoptOrphans&) = delete;
    const bool active;
};

// Whether `pid` ends (gone, or a zombie of another parent) within 3 s: for a
// grandchild this process could not adopt.
bool ends_elsewhere(pid_t pid) {
    for (int i = 0; i < 300; ++i) {
        const auto state = process_state(pid);
        if (!state || *state == 'Z') return true;
        usleep(10000);
    }
    return false;
}

// The pids a fake wrote, one a line.
std::vector<pid_t> pids_in(const std::filesystem::path& file) {
    std::vector<pid_t> pids;
    std::istringstream in(support::testing::slurp(file));
    for (long pid = 0; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
    return pids;
}

// The wait status of an adopted orphan once it has ended (waiting up to 3 s),
// or nothing when it is not (or not yet) this process's child.
std::optional<int> adopted_end(pid_t pid) {
    for (int i = 0; i < 300; ++i) {
        int status = 0;
        const pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid) return status;
        if (got < 0 && errno != EINTR) return std::nullopt;
        usleep(10000);
    }
    return std::nullopt;
}

}  // namespace

// A child past its deadline is ended with its whole process group, reaped,
// and the run fails as timed out, however it holds on: still running, deaf to
// SIGTERM, gone but with a background job holding the pipes, or running on
// with its outputs closed. A process that left the group is not waited for
// past a short while after SIGKILL.
TEST(CommandRunner, DeadlineEndsTheChildAndItsGroup) {
    using std::chrono::milliseconds;
    const support::CommandDeadline deadline{milliseconds(200), milliseconds(200)};
    struct Case {
        std::string what;
        std::string body;       // after writing its own pid to $PIDS; then the grandchild's pid
        int grandchild_signal;  // how the grandchild ends; 0: it escaped and still runs
        milliseconds at_least;  // the earliest the run may end
    };
    const std::vector<Case> cases = {
        {"sleeps", "sleep 30 & echo $! >> \"$PIDS\"; wait", SIGTERM, milliseconds(200)},
        {"ignores SIGTERM", "trap '' TERM; sleep 30 & echo $! >> \"$PIDS\"; wait", SIGKILL, milliseconds(400)},
        {"exits, a background job holds the pipes", "sleep 30 & echo $! >> \"$PIDS\"; echo started", SIGTERM,
         milliseconds(200)},
        {"closes its outputs and runs on", "exec >/dev/null 2>&1; sleep 30 & echo $! >> \"$PIDS\"; wait", SIGTERM,
         milliseconds(200)},
        {"a grandchild leaves the group", "setsid sleep 30 & echo $! >> \"$PIDS\"; wait", 0, milliseconds(400)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const auto pid_file = dir / "pids";
        write_script(dir / "bin", "slow", "PIDS='" + pid_file.string() + "'\necho $$ > \"$PIDS\"\n" + c.body);
        AdoptOrphans adopt;
        const auto started = std::chrono::steady_clock::now();
        auto pending = std::async(std::launch::async, [&] {
            return support::run_command({"slow"}, root_with_path((dir / "bin").string()), support::DEFAULT_OUTPUT_LIMIT,
                                        deadline);
        });
        if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "the run did not end at its deadline";
            for (const pid_t pid : pids_in(pid_file)) ::kill(pid, SIGKILL);
        }
        auto r = pending.get();
        const auto elapsed = std::chrono::steady_clock::now() - started;

        EXPECT_THAT(r, IsErrWith(testing::Eq("command timed out after 200 ms")));
        if (!r) {
            EXPECT_EQ(r.error().kind(), support::IoErrorKind::TimedOut);
        }
        EXPECT_GE(elapsed, c.at_least);
        EXPECT_LT(elapsed, std::chrono::seconds(5));
        const auto pids = pids_in(pid_file);
        ASSERT_EQ(pids.size(), 2u);
        // The child is reaped: not even a zombie is left.
        EXPECT_EQ(::waitpid(pids[0], nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
        EXPECT_EQ(::kill(pids[0], 0), -1);
        if (c.grandchild_signal != 0 && !adopt.active) {
            // Not adopted: its end is seen, the signal that ended it is not.
            EXPECT_TRUE(ends_elsewhere(pids[1])) << "the grandchild did not end";
        } else if (c.grandchild_signal != 0) {
            const auto status = adopted_end(pids[1]);
            ASSERT_TRUE(status.has_value()) << "the grandchild did not end";
            EXPECT_TRUE(WIFSIGNALED(*status));
            EXPECT_EQ(WTERMSIG(*status), c.grandchild_signal);
        } else {
            EXPECT_EQ(::kill(pids[1], 0), 0) << "the escaped process is left alone";
            ::kill(pids[1], SIGKILL);
            adopted_end(pids[1]);
        }
    }
}

// A child that ends in time gives its output and status as without a
// deadline, and without waiting for the deadline. It runs in a process group
// of its own (the one the deadline signals); without a deadline it stays in
// ours.
TEST(CommandRunner, DeadlineLeavesAFastCommandAlone) {
    TempDir dir;
    write_script(dir / "bin", "fast", "echo \"$$ $(cut -d' ' -f5 /proc/$$/stat)\"; echo err >&2; exit 3");
    const auto root = root_with_path((dir / "bin").string());
    const auto started = std::chrono::steady_clock::now();
    auto r = support::run_command({"fast"}, root, support::DEFAULT_OUTPUT_LIMIT,
                                  support::CommandDeadline{std::chrono::seconds(20), std::chrono::seconds(1)});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->err, "err\n");
    EXPECT_EQ(r->exit_code(), 3);
    std::istringstream words(r->out);
    long pid = 0, group = 0;
    ASSERT_TRUE(words >> pid >> group) << r->out;
    EXPECT_EQ(group, pid);

    auto plain = support::run_command({"fast"}, root);
    ASSERT_THAT(plain, IsOk());
    std::istringstream plain_words(plain->out);
    ASSERT_TRUE(plain_words >> pid >> group) << plain->out;
    EXPECT_EQ(group, static_cast<long>(::getpgrp()));
}

namespace {

// While it lives, this process's standard input is the read end of a pipe
// holding `bytes` (its write end already closed); the old one comes back after.
class StdinFromPipe {
public:
    explicit StdinFromPipe(const std::string& bytes) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        if (::write(fds[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) ADD_FAILURE();
        ::close(fds[1]);
        saved_ = ::dup(0);
        ::dup2(fds[0], 0);
        ::close(fds[0]);
    }
    ~StdinFromPipe() {
        if (saved_ < 0) return;
        ::dup2(saved_, 0);
        ::close(saved_);
    }
    StdinFromPipe(const StdinFromPipe&) = delete;
    StdinFromPipe& operator=(const StdinFromPipe&) = delete;

private:
    int saved_ = -1;
};

// The exit code a started child ended with; -1 when it did not exit normally.
int exit_code_of(const std::expected<int, support::IoError>& status) {
    if (!status || !WIFEXITED(*status)) return -1;
    return WEXITSTATUS(*status);
}

}  // namespace

// The child reads this process's standard input only when asked to; with
// DevNull it sees end of input at once although ours still has bytes. Its
// arguments reach it as words, never through a shell.
TEST(CommandStart, StandardInputIsInheritedOrDevNull) {
    TempDir dir;
    const auto bin = dir / "bin";
    write_script(bin, "fake", "cat > \"$1\"; out=\"$1.args\"; shift; printf '%s\\n' \"$@\" > \"$out\"");
    struct Case {
        support::ChildStdin mode;
        std::string read;
    };
    for (const auto& [mode, read] : {Case{support::ChildStdin::Inherit, "from the parent\n"},
                                     Case{support::ChildStdin::DevNull, ""}}) {
        const auto got = dir / "got";
        std::expected<pid_t, support::IoError> pid;
        {
            StdinFromPipe input("from the parent\n");
            pid = support::start_child({"fake", got.string(), "a b; exit 9", "$HOME"}, mode,
                                       root_with_path(bin.string()));
        }
        ASSERT_THAT(pid, IsOk());
        EXPECT_EQ(exit_code_of(support::wait_child(*pid)), 0);
        EXPECT_EQ(support::testing::slurp(got), read) << (mode == support::ChildStdin::Inherit ? "Inherit" : "DevNull");
        EXPECT_EQ(support::testing::slurp(dir / "got.args"), "a b; exit 9\n$HOME\n");
    }
}

TEST(CommandStart, NoDescriptorButTheStandardThreeReachesTheChild) {
    TempDir dir;
    // A descriptor the parent holds without close-on-exec (a library may open one).
    const int inheritable = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(inheritable, 3);
    const std::string fd = std::to_string(inheritable);
    write_script(dir / "bin", "fake",
                 "[ -e /proc/self/fd/2 ] || exit 5; [ -e /proc/self/fd/" + fd + " ] && exit 4; exit 0");
    for (const auto mode : {support::ChildStdin::Inherit, support::ChildStdin::DevNull}) {
        auto pid = support::start_child({"fake"}, mode, root_with_path((dir / "bin").string()));
        ASSERT_THAT(pid, IsOk());
        EXPECT_EQ(exit_code_of(support::wait_child(*pid)), 0) << "4: descriptor " << fd << " was open in the child";
    }
    ::close(inheritable);
}

// The caller owns the pid: the detached collection never reaps it, so the
// caller's wait sees the real status.
TEST(CommandStart, CallerReapsTheChildWithItsStatus) {
    TempDir dir;
    write_script(dir / "bin", "fake", "exit 3");
    auto pid = support::start_child({"fake"}, support::ChildStdin::DevNull, root_with_path((dir / "bin").string()));
    ASSERT_THAT(pid, IsOk());
    std::optional<char> state;
    for (int i = 0; i < 300 && (state = process_state(*pid)) != 'Z'; ++i) usleep(10000);
    ASSERT_EQ(state, 'Z') << "the child ended and waits to be reaped";

    support::collect_detached();
    EXPECT_EQ(process_state(*pid), 'Z') << "collect_detached reaped a started child";

    auto status = support::wait_child(*pid);
    ASSERT_THAT(status, IsOk());
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 3);
    EXPECT_EQ(process_state(*pid), std::nullopt);
    // Nothing left to wait for.
    EXPECT_THAT(support::wait_child(*pid), IsErrWith(testing::HasSubstr("os error 10")));
}

TEST(CommandStart, ProgramNotFoundFailsBeforeAnythingRuns) {
    TempDir dir;
    std::filesystem::create_directories(dir / "bin");
    EXPECT_THAT(support::start_child({"no-such-program"}, support::ChildStdin::Inherit,
                                     root_with_path((dir / "bin").string())),
                IsErrWith(testing::HasSubstr("os error 2")));
    EXPECT_THAT(support::start_child({}, support::ChildStdin::DevNull), IsErrWith(testing::HasSubstr("empty command")));
}
