// The runner's stop: a child waited for under a stop token or a stop flag is
// killed with its whole process group once a stop is requested, and the run
// fails with "interrupted"; and a word holding a zero byte never starts a
// program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "support/command.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/testing/test_support.hpp"

namespace command_stop_test {

using std::chrono::milliseconds;
using support::testing::IsErrWith;
using support::testing::IsOk;
using support::testing::TempDir;
using support::testing::write_script;

support::HostRoot root_searching(const std::filesystem::path& dir) {
    support::HostRoot root;
    root.search_path = dir.string();
    return root;
}

// While it lives, orphans of this process's children come to this process,
// so a test sees how a grandchild ended. `active` is false where the system
// refuses (qemu-user does).
class Subreaper {
public:
    Subreaper() : active(::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0) {}
    ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    Subreaper(const Subreaper&) = delete;
    Subreaper& operator=(const Subreaper&) = delete;
    const bool active;
};

// Whether `pid` ends (gone, or a zombie of another parent) within 3 s: for a
// process this one could not adopt.
bool ends_unadopted(pid_t pid) {
    for (int i = 0; i < 300; ++i) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        if (!in || close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z') return true;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
}

std::vector<pid_t> pids_written(const std::filesystem::path& file) {
    std::vector<pid_t> pids;
    std::istringstream in(support::testing::slurp(file));
    for (long pid = 0; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
    return pids;
}

// Waits up to `seconds` for `file` to hold `count` pids.
std::vector<pid_t> wait_for_pids(const std::filesystem::path& file, std::size_t count, int seconds = 5) {
    for (int i = 0; i < seconds * 100; ++i) {
        if (std::filesystem::exists(file)) {
            auto pids = pids_written(file);
            if (pids.size() >= count) return pids;
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
    return pids_written(file);
}

// The wait status of an adopted process once it has ended (up to 3 s).
std::optional<int> end_of_adopted(pid_t pid) {
    for (int i = 0; i < 300; ++i) {
        int status = 0;
        const pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid) return status;
        if (got < 0 && errno != EINTR) return std::nullopt;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return std::nullopt;
}

enum class Source { Token, Flag };

// However the child holds on (running, deaf to SIGTERM and SIGINT, gone with
// a background job holding the pipes, or running on with its outputs closed),
// a stop ends the run at once with "interrupted", and the child and its
// background job are killed and gone.
TEST(CommandStop, AStopKillsTheChildsGroupAndFailsAsInterrupted) {
    struct Case {
        std::string what;
        std::string body;  // after writing its own pid to $PIDS; it then writes the grandchild's
    };
    const std::vector<Case> cases = {
        {"execs a sleep, a background sleep beside it", "sleep 1000 & echo $! >> \"$PIDS\"; exec sleep 1000"},
        {"deaf to SIGTERM and SIGINT", "trap '' TERM INT; sleep 1000 & echo $! >> \"$PIDS\"; wait"},
        {"exits, a background job holds the pipes", "sleep 1000 & echo $! >> \"$PIDS\"; echo started"},
        {"closes its outputs and runs on", "exec >/dev/null 2>&1; sleep 1000 & echo $! >> \"$PIDS\"; wait"},
    };
    for (const Source source : {Source::Token, Source::Flag}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what + (source == Source::Token ? " (token)" : " (flag)"));
            TempDir dir;
            const auto pid_file = dir / "pids";
            write_script(dir / "bin", "slow", "PIDS='" + pid_file.string() + "'\necho $$ > \"$PIDS\"\n" + c.body);
            Subreaper adopt;
            std::stop_source stop_source;
            std::atomic<bool> flag{false};
            const support::CommandStop stop = source == Source::Token ? support::CommandStop(stop_source.get_token())
                                                                      : support::CommandStop({}, &flag);
            auto pending = std::async(std::launch::async, [&] {
                return support::run_command({"slow"}, root_searching(dir / "bin"), support::DEFAULT_OUTPUT_LIMIT,
                                            std::nullopt, stop);
            });
            const auto pids = wait_for_pids(pid_file, 2);
            ASSERT_EQ(pids.size(), 2u);
            EXPECT_EQ(pending.wait_for(milliseconds(200)), std::future_status::timeout) << "ended before the stop";
            const auto stopped_at = std::chrono::steady_clock::now();
            if (source == Source::Token) stop_source.request_stop();
            else flag.store(true);
            if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
                ADD_FAILURE() << "the run did not end on the stop";
                for (const pid_t pid : pids) ::kill(pid, SIGKILL);
            }
            auto r = pending.get();
            EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(1));
            EXPECT_THAT(r, IsErrWith(testing::Eq("interrupted")));
            if (!r) {
                EXPECT_EQ(r.error().kind(), support::IoErrorKind::Interrupted);
            }
            // The child is reaped, not even a zombie left; its background job died of SIGKILL.
            EXPECT_EQ(::waitpid(pids[0], nullptr, WNOHANG), -1);
            EXPECT_EQ(::kill(pids[0], 0), -1);
            if (!adopt.active) {
                // Not adopted: its end is seen, the signal that ended it is not.
                EXPECT_TRUE(ends_unadopted(pids[1])) << "the background job did not end";
                continue;
            }
            const auto status = end_of_adopted(pids[1]);
            ASSERT_TRUE(status.has_value()) << "the background job did not end";
            EXPECT_TRUE(WIFSIGNALED(*status));
            EXPECT_EQ(WTERMSIG(*status), SIGKILL);
        }
    }
}

TEST(CommandStop, AStopRequestedBeforeTheStartStartsNothing) {
    TempDir dir;
    const auto marker = dir / "ran";
    write_script(dir / "bin", "tool", "touch '" + marker.string() + "'");
    std::stop_source stop_source;
    stop_source.request_stop();
    auto r = support::run_command({"tool"}, root_searching(dir / "bin"), support::DEFAULT_OUTPUT_LIMIT, std::nullopt,
                                  stop_source.get_token());
    EXPECT_THAT(r, IsErrWith(testing::Eq("interrupted")));
    EXPECT_FALSE(std::filesystem::exists(marker));
}

// A stop that never comes changes nothing but the process group: the child
// leads its own, the one a stop would kill; without a stop it stays in ours.
TEST(CommandStop, AStopNeverRequestedLeavesTheRunAlone) {
    TempDir dir;
    write_script(dir / "bin", "tool", "echo \"$$ $(cut -d' ' -f5 /proc/$$/stat)\"; echo err >&2; exit 4");
    const auto root = root_searching(dir / "bin");
    std::stop_source stop_source;
    std::atomic<bool> flag{false};
    for (const support::CommandStop& stop :
         {support::CommandStop(stop_source.get_token()), support::CommandStop({}, &flag)}) {
        auto r = support::run_command({"tool"}, root, support::DEFAULT_OUTPUT_LIMIT, std::nullopt, stop);
        ASSERT_THAT(r, IsOk());
        EXPECT_EQ(r->err, "err\n");
        EXPECT_EQ(r->exit_code(), 4);
        std::istringstream words(r->out);
        long pid = 0, group = 0;
        ASSERT_TRUE(words >> pid >> group) << r->out;
        EXPECT_EQ(group, pid);
    }
    auto plain = support::run_command({"tool"}, root);
    ASSERT_THAT(plain, IsOk());
    std::istringstream words(plain->out);
    long pid = 0, group = 0;
    ASSERT_TRUE(words >> pid >> group) << plain->out;
    EXPECT_EQ(group, static_cast<long>(::getpgrp()));
}

// A zero byte in any word, the program's name included, is refused before
// the program search in all three ways of starting a child; nothing runs.
TEST(CommandStop, AWordHoldingAZeroByteStartsNothing) {
    TempDir dir;
    const auto marker = dir / "ran";
    const auto bin = dir / "bin";
    const auto tool = write_script(bin, "tool", "touch '" + marker.string() + "'");
    const auto root = root_searching(bin);
    const std::string zero("\0", 1);
    const std::vector<std::vector<std::string>> commands = {
        {"tool" + zero + "x"},                  // cut, the name of a program that exists
        {tool.string() + zero},                 // a path, cut to the same program
        {"missing" + zero},                     // no program of that name: still the zero byte
        {"tool", "a" + zero + "b"},
        {"tool", "-x", "", zero},
    };
    for (const auto& argv : commands) {
        SCOPED_TRACE(testing::PrintToString(argv));
        auto ran = support::run_command(argv, root);
        ASSERT_FALSE(ran);
        EXPECT_EQ(ran.error().kind(), support::IoErrorKind::InvalidInput);
        EXPECT_EQ(ran.error().display(), "argument contains a zero byte");
        auto detached = support::spawn_detached(argv, root);
        ASSERT_FALSE(detached);
        EXPECT_EQ(detached.error().display(), "argument contains a zero byte");
        auto started = support::start_child(argv, support::ChildStdin::DevNull, root);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().display(), "argument contains a zero byte");
    }
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_FALSE(std::filesystem::exists(marker));
    // The same words without the zero byte do run.
    auto r = support::run_command({"tool", "-x"}, root);
    ASSERT_THAT(r, IsOk());
    EXPECT_TRUE(std::filesystem::exists(marker));
}

}  // namespace command_stop_test
