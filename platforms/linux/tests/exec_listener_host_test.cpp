// The exec listener on the real process connector. Its netlink port is the
// process id and its slot is process-wide, so the work runs in a process of
// its own: this test binary started again with a filter that selects the
// helper below, which reports through a file.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <thread>

#include "platforms/linux/processes/exec_listener.hpp"
#include "support/testing/test_support.hpp"

namespace exec_listener_host_testing {
namespace {

namespace fs = std::filesystem;
namespace lp = linux_survey::processes;
using Steady = std::chrono::steady_clock;

constexpr const char* kHelperVariable = "ZORV_EXEC_LISTENER_HELPER";
constexpr auto kWait = std::chrono::seconds(30);
constexpr std::string_view kReportPrefix = "exec-listener ";

// The helper's findings on its standard output, one line each: "skip: ...",
// "problem: ...", then "end".
class HelperReport {
public:
    ~HelperReport() { line("end"); }
    void line(const std::string& text) {
        const std::string out = std::string(kReportPrefix) + text + "\n";
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fflush(stdout);
    }
};

// Takes events until one for `pid` arrives or `deadline` passes.
std::optional<lp::ExecEvent> event_for(const support::Receiver<lp::ExecEvent>& rx, pid_t pid,
                                       Steady::time_point deadline) {
    while (Steady::now() < deadline) {
        auto e = rx.recv_timeout(std::chrono::milliseconds(100));
        if (e && e->pid == static_cast<std::uint32_t>(pid)) return std::move(*e);
    }
    return std::nullopt;
}

std::string join_argv(const std::vector<std::string>& argv) {
    std::string text;
    for (const auto& a : argv) text += (text.empty() ? "" : " ") + a;
    return text;
}

// Runs only as the child of the test below.
TEST(ExecListenerHostHelper, ListenReportAndEnd) {
    if (std::getenv(kHelperVariable) == nullptr) GTEST_SKIP() << "the real exec listener test runs this as its child";
    HelperReport report;
    auto problem = [&](const std::string& text) { report.line("problem: " + text); };

    support::testing::CaptureLog log;
    std::ostringstream printed;
    std::streambuf* standard_output = std::cout.rdbuf(printed.rdbuf());

    auto [tx, rx] = support::channel<lp::ExecEvent>();
    lp::process_event_sender().replace(std::move(tx));
    std::atomic<bool> ended{false};
    std::thread listener([&] {
        lp::exec_listener_thread();
        ended = true;
    });
    auto give_up = [&](const std::string& line) {
        // A listener that does not end cannot be joined: leave the process.
        std::cout.rdbuf(standard_output);
        report.line(line);
        report.line("end");
        std::_Exit(0);
    };
    auto start_failure = [&]() -> std::optional<std::string> {
        for (const auto& r : log.records()) {
            if (r.message.starts_with("Exec listener not started: ")) return r.message;
        }
        return std::nullopt;
    };

    // Programs started before the subscription is in place go unseen: start
    // short ones until the listener reports one.
    bool live = false;
    for (auto deadline = Steady::now() + kWait; !live && !ended && Steady::now() < deadline;) {
        support::testing::Child probe("/bin/true", {"true"});
        live = event_for(rx, probe.pid(), Steady::now() + std::chrono::milliseconds(300)).has_value();
    }
    if (!live) {
        if (ended) {
            listener.join();
            std::cout.rdbuf(standard_output);
            auto why = start_failure();
            report.line(why ? "skip: " + *why : "problem: the listener ended before any event");
            return;
        }
        give_up("problem: no exec event within 30 s");
    }

    // A child that waits on its input until its event has been seen.
    const std::vector<std::string> argv = {"head", "-n", "1"};
    {
        support::testing::Child child("/bin/head", argv, support::testing::ChildOptions{.pipes = true});
        if (!child.started()) problem("cannot start /bin/head");
        auto event = event_for(rx, child.pid(), Steady::now() + kWait);
        if (!event) {
            problem("no event for the child within 30 s");
        } else {
            if (event->ppid != static_cast<std::uint32_t>(::getpid())) problem("ppid is not the test's pid");
            if (event->command_line != join_argv(argv)) {
                problem("command line " + event->command_line.value_or("(none)") + " instead of " + join_argv(argv));
            }
            if (event->exe_path != fs::canonical("/bin/head")) {
                problem("exe path " + event->exe_path.value_or("(none)").string());
            }
            if (event->owner_uid != std::to_string(::geteuid())) problem("owner uid is not the test's uid");
            if (!event->time) problem("no time");
            if (event->parent_path) problem("a parent path");
        }
        child.close_stdin();
    }

    // With the receiver gone, the next program start ends the listener.
    { auto dropped = std::move(rx); }
    for (auto deadline = Steady::now() + kWait; !ended && Steady::now() < deadline;) {
        support::testing::Child probe("/bin/true", {"true"});
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!ended) give_up("problem: the listener did not end within 30 s of the receiver's drop");
    listener.join();
    std::cout.rdbuf(standard_output);
    if (printed.str() != "Send error: sending on a disconnected channel\n") {
        problem("standard output was \"" + printed.str() + "\"");
    }
}

TEST(ExecListenerOnHost, ReportsAChildAndEndsWhenTheReceiverIsGone) {
    support::testing::Child helper(
        "/proc/self/exe", {"/proc/self/exe", "--gtest_filter=ExecListenerHostHelper.ListenReportAndEnd"},
        support::testing::ChildOptions{.extra_env = {std::string(kHelperVariable) + "=1"}, .pipes = true});
    ASSERT_TRUE(helper.started());
    // The helper bounds each of its waits; this bounds the whole.
    const auto deadline = Steady::now() + 4 * kWait;
    bool finished = false;
    while (auto line = helper.next_line(deadline)) {
        if (!line->starts_with(kReportPrefix)) continue;
        const std::string_view report = std::string_view(*line).substr(kReportPrefix.size());
        if (report == "end") {
            finished = true;
            break;
        }
        if (report.starts_with("skip: ")) GTEST_SKIP() << report.substr(6);
        if (report.starts_with("problem: ")) ADD_FAILURE() << report.substr(9);
    }
    EXPECT_TRUE(finished) << "the helper did not finish";
}

}  // namespace
}  // namespace exec_listener_host_testing
