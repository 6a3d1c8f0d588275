// The exec driver as the real-time tests and benchmarks use it: starts at a
// rate, one line per start, its children alive while its standard input is
// open, every child reaped (as it ends, and the rest before the driver ends).
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platforms/linux/processes.hpp"
#include "support/testing/test_support.hpp"

namespace exec_driver_testing {
namespace {

namespace fs = std::filesystem;
using support::testing::Child;
using support::testing::ChildOptions;
using support::testing::TempDir;
using Steady = std::chrono::steady_clock;

constexpr auto kWait = std::chrono::seconds(30);

// What /proc says about a live pid: its parent, its state letter and argv.
struct ProcView {
    std::uint32_t ppid = 0;
    char state = '?';
    std::vector<std::string> argv;
};

std::optional<ProcView> view(pid_t pid) {
    const fs::path dir = fs::path("/proc") / std::to_string(pid);
    std::error_code ec;
    if (!fs::exists(dir, ec)) return std::nullopt;
    const std::string stat = support::testing::slurp(dir / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
    ProcView v;
    v.state = stat[close + 2];
    v.ppid = linux_survey::processes::parse_stat_ppid(stat).value_or(0);
    const std::string cmdline = support::testing::slurp(dir / "cmdline");
    for (std::size_t at = 0; at < cmdline.size();) {
        const auto end = cmdline.find('\0', at);
        v.argv.push_back(cmdline.substr(at, end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return v;
}

// The driver's output up to and including its "count" line.
struct DriverOutput {
    std::vector<pid_t> pids;
    std::optional<std::string> count_line;
};

DriverOutput read_until_count(Child& driver) {
    DriverOutput out;
    const auto deadline = Steady::now() + kWait;
    while (auto line = driver.next_line(deadline)) {
        if (line->starts_with("count ")) {
            out.count_line = *line;
            break;
        }
        out.pids.push_back(static_cast<pid_t>(std::stol(*line)));
    }
    return out;
}

// Makes this process the reaper of orphaned descendants for the test's life:
// a child the driver left behind would then stay as a zombie of ours, in
// sight, instead of being reaped by init.
class SubreaperScope {
public:
    SubreaperScope() { ok_ = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }
    ~SubreaperScope() {
        if (ok_) ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};

TEST(ExecDriver, SequenceStartsStayAliveUntilStdinClosesThenAllAreReaped) {
    SubreaperScope subreaper;
    ASSERT_TRUE(subreaper.ok());
    TempDir tmp;
    // Two programs used in turn: the second is a link, so argv[0] tells them apart.
    const fs::path second = tmp / "second_child";
    fs::create_symlink(ZORV_EXEC_CHILD, second);
    const std::vector<std::string> programs = {ZORV_EXEC_CHILD, second.native()};

    Child driver(ZORV_EXEC_DRIVER, {"exec_driver", "500", "50", "sequence", "stdin", programs[0], programs[1]},
                 ChildOptions{.pipes = true});
    ASSERT_TRUE(driver.started());
    const auto started = Steady::now();
    const DriverOutput out = read_until_count(driver);
    const auto took = Steady::now() - started;
    ASSERT_EQ(out.count_line, std::optional<std::string>("count 50"));
    ASSERT_EQ(out.pids.size(), 50u);
    EXPECT_EQ(std::set<pid_t>(out.pids.begin(), out.pids.end()).size(), 50u);
    // 50 starts at 500 a second keep to their deadlines: about 98 ms.
    EXPECT_GE(took, std::chrono::milliseconds(90));

    // Still running while its input is open, and so is every child, with the
    // driver as its parent and its start number in argv.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (std::size_t i = 0; i < out.pids.size(); ++i) {
        SCOPED_TRACE("start " + std::to_string(i));
        const auto v = view(out.pids[i]);
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(v->ppid, static_cast<std::uint32_t>(driver.pid()));
        EXPECT_NE(v->state, 'Z');
        EXPECT_THAT(v->argv, ::testing::ElementsAre(programs[i % 2], "stdin", std::to_string(i)));
    }
    const pid_t driver_pid = driver.pid();
    ASSERT_FALSE(driver.wait_for_exit(Steady::now()).has_value());

    driver.close_stdin();
    const auto status = driver.wait_for_exit(Steady::now() + kWait);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_FALSE(driver.next_line(Steady::now() + kWait).has_value());  // its output ended with it

    // Nothing left behind: an unreaped child would now be a zombie of ours.
    for (pid_t pid : out.pids) {
        const auto v = view(pid);
        EXPECT_FALSE(v && (v->ppid == static_cast<std::uint32_t>(driver_pid) ||
                           v->ppid == static_cast<std::uint32_t>(::getpid())))
            << "pid " << pid << " left behind";
        if (v && v->ppid == static_cast<std::uint32_t>(::getpid())) ::waitpid(pid, nullptr, 0);
    }
}

TEST(ExecDriver, EndedChildrenAreReapedWhileTheDriverWaitsForItsInput) {
    Child driver(ZORV_EXEC_DRIVER, {"exec_driver", "200", "20", "fixed", "20", ZORV_EXEC_CHILD},
                 ChildOptions{.pipes = true});
    ASSERT_TRUE(driver.started());
    const DriverOutput out = read_until_count(driver);
    ASSERT_EQ(out.count_line, std::optional<std::string>("count 20"));
    ASSERT_EQ(out.pids.size(), 20u);
    for (pid_t pid : out.pids) {
        // One that has ended already shows no command line.
        const auto v = view(pid);
        if (v && !v->argv.empty()) {
            EXPECT_THAT(v->argv, ::testing::ElementsAre(ZORV_EXEC_CHILD, "20"));
        }
    }
    // Each child lives 20 ms; a zombie keeps its /proc entry until reaped.
    std::vector<pid_t> left = out.pids;
    const auto deadline = Steady::now() + kWait;
    while (!left.empty() && Steady::now() < deadline) {
        std::erase_if(left, [&](pid_t pid) {
            const auto v = view(pid);
            return !v || v->ppid != static_cast<std::uint32_t>(driver.pid());
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_THAT(left, ::testing::IsEmpty());
    ASSERT_FALSE(driver.wait_for_exit(Steady::now()).has_value());
    driver.close_stdin();
    const auto status = driver.wait_for_exit(Steady::now() + kWait);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

TEST(ExecDriver, MalformedArgumentsExitTwoWithoutStartingAnything) {
    const std::vector<std::vector<std::string>> cases = {
        {"exec_driver"},
        {"exec_driver", "0", "1", "fixed", "20", ZORV_EXEC_CHILD},
        {"exec_driver", "x", "1", "fixed", "20", ZORV_EXEC_CHILD},
        {"exec_driver", "10", "-1", "fixed", "20", ZORV_EXEC_CHILD},
        {"exec_driver", "10", "1", "random", "20", ZORV_EXEC_CHILD},
        {"exec_driver", "10", "1", "fixed", "20"},
    };
    for (const auto& argv : cases) {
        std::string shown;
        for (const auto& a : argv) shown += a + " ";
        SCOPED_TRACE(shown);
        Child driver(ZORV_EXEC_DRIVER, argv, ChildOptions{.pipes = true});
        ASSERT_TRUE(driver.started());
        const auto status = driver.wait_for_exit(Steady::now() + kWait);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << *status;
        EXPECT_FALSE(driver.next_line(Steady::now() + std::chrono::seconds(1)).has_value());
    }
}

}  // namespace
}  // namespace exec_driver_testing
