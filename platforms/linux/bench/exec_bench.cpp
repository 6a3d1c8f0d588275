// The exec listener against `forkstat -l -e exec` on the same burst of
// program starts: the exec driver (platforms/linux/testing) starts a child
// that lives 20 ms, 1,000 times a second for 10 s (1 s when ZORV_BENCH_SMALL
// is set), on absolute deadlines, reaping as it goes. Both listen from before
// the burst: ours on a channel of its own, forkstat from the moment it has
// printed its header line. Printed: starts
// done, driver pids each of them saw, how many we lost, our events without an
// executable (the program had ended first), the overflow counter.
// Target: nothing lost, and never fewer than forkstat. Needs root and the
// process connector; otherwise it says why and measures nothing.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platforms/linux/processes/exec_listener.hpp"
#include "platforms/linux/testing/forkstat_output.hpp"
#include "support/command.hpp"
#include "support/testing/test_support.hpp"
#include "support/text.hpp"

extern char** environ;

namespace {

using bench_testing::ForkstatOutput;
using bench_testing::forkstat_exec_pid;

namespace lp = linux_survey::processes;
using Steady = std::chrono::steady_clock;

constexpr auto kWait = std::chrono::seconds(30);
constexpr int kStartsPerSecond = 1000;

int g_burst_seconds = 10;
std::string g_forkstat;

struct Figures {
    bool ran = false;
    std::string skipped;
    std::size_t starts = 0;
    std::size_t failed_starts = 0;
    std::size_t seen = 0;
    std::size_t without_exe = 0;
    std::size_t forkstat_seen = 0;
    std::size_t in_forkstat_window = 0;
    std::uint64_t overflows = 0;
    double burst_seconds = 0;
};
Figures g_figures;

pid_t start_true() {
    static char arg0[] = "true";
    char* argv[] = {arg0, nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) return -1;
    return pid;
}

void reap(pid_t pid, bool wait) {
    while (::waitpid(pid, nullptr, wait ? 0 : WNOHANG) < 0 && errno == EINTR) {
    }
}


void run_burst(Figures& f) {
    if (::geteuid() != 0) {
        f.skipped = "the process connector needs root";
        return;
    }
    if (g_forkstat.empty()) {
        f.skipped = "forkstat is not installed";
        return;
    }

    // Our listener, on a channel of its own.
    lp::ExecEventSlot slot;
    auto [tx, rx_value] = support::channel<lp::ExecEvent>();
    std::optional<support::Receiver<lp::ExecEvent>> rx(std::move(rx_value));
    slot.replace(std::move(tx));
    std::ostringstream listener_output;
    std::atomic<bool> listener_ended{false};
    const std::uint64_t overflows_before = lp::exec_overflow_counter().load();
    support::testing::CaptureLog log;
    std::thread listener([&] {
        lp::run_netlink_exec_listener(lp::real_netlink_calls(), support::HostRoot::real(), slot, listener_output);
        listener_ended = true;
    });
    auto stop_listener = [&] {
        rx.reset();
        for (auto deadline = Steady::now() + kWait; !listener_ended && Steady::now() < deadline;) {
            reap(start_true(), true);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (listener_ended) {
            listener.join();
        } else {
            listener.detach();
        }
    };

    // Starts before the subscription is in place go unseen: wait for one.
    bool live = false;
    for (auto deadline = Steady::now() + kWait; !live && !listener_ended && Steady::now() < deadline;) {
        const pid_t probe = start_true();
        reap(probe, true);
        for (auto until = Steady::now() + std::chrono::milliseconds(300); !live && Steady::now() < until;) {
            auto e = rx->recv_timeout(std::chrono::milliseconds(50));
            live = e && e->pid == static_cast<std::uint32_t>(probe);
        }
    }
    if (!live) {
        f.skipped = "the exec listener did not start";
        for (const auto& r : log.records()) {
            if (r.message.starts_with("Exec listener not started: ")) f.skipped = r.message;
        }
        stop_listener();
        return;
    }

    const auto forkstat_end = Steady::now() + std::chrono::seconds(g_burst_seconds + 2);
    support::testing::Child forkstat(
        g_forkstat, {"forkstat", "-l", "-e", "exec", "-D", std::to_string(g_burst_seconds + 2)},
        support::testing::ChildOptions{.pipes = true});
    if (!forkstat.started()) {
        f.skipped = "forkstat did not start";
        stop_listener();
        return;
    }
    ForkstatOutput forkstat_output(forkstat, Steady::now() + std::chrono::seconds(g_burst_seconds) + 2 * kWait);
    if (!forkstat_output.wait_for_header(Steady::now() + kWait)) {
        f.skipped = "forkstat printed no header";
        forkstat.kill_and_wait();
        forkstat_output.wait_for_end();
        stop_listener();
        return;
    }

    // The burst: the exec driver starts the child program (living 20 ms) on
    // absolute deadlines and reaps as it goes; it prints each pid as it starts it.
    std::set<pid_t> driver_pids;
    const std::size_t total = static_cast<std::size_t>(g_burst_seconds) * kStartsPerSecond;
    const auto start = Steady::now();
    support::testing::Child driver(ZORV_EXEC_DRIVER,
                                   {"exec_driver", std::to_string(kStartsPerSecond), std::to_string(total), "fixed",
                                    "20", ZORV_EXEC_CHILD},
                                   support::testing::ChildOptions{.pipes = true});
    if (!driver.started()) {
        f.skipped = "the exec driver did not start";
        forkstat.kill_and_wait();
        forkstat_output.wait_for_end();
        stop_listener();
        return;
    }
    const auto driver_deadline = start + std::chrono::seconds(g_burst_seconds) + kWait;
    while (auto line = driver.next_line(driver_deadline)) {
        if (line->starts_with("count ")) break;
        driver_pids.insert(static_cast<pid_t>(std::stol(*line)));
        // A driver running late starts programs after forkstat has stopped.
        if (Steady::now() < forkstat_end) ++f.in_forkstat_window;
    }
    f.burst_seconds = std::chrono::duration<double>(Steady::now() - start).count();
    driver.close_stdin();
    if (!driver.wait_for_exit(Steady::now() + kWait)) driver.kill_and_wait();
    f.starts = driver_pids.size();
    f.failed_starts = total - std::min(total, f.starts);

    // forkstat ends on its own 2 s after the burst; our events are in the channel by then.
    const auto lines = forkstat_output.wait_for_end();
    std::set<pid_t> forkstat_seen;
    for (const auto& line : lines) {
        if (auto pid = forkstat_exec_pid(line); pid && driver_pids.contains(*pid)) forkstat_seen.insert(*pid);
    }
    f.forkstat_seen = forkstat_seen.size();

    std::set<pid_t> seen;
    while (auto e = rx->recv_timeout(std::chrono::milliseconds(500))) {
        if (!e->pid || !driver_pids.contains(static_cast<pid_t>(*e->pid))) continue;
        if (seen.insert(static_cast<pid_t>(*e->pid)).second && !e->exe_path) ++f.without_exe;
    }
    f.seen = seen.size();
    f.overflows = lp::exec_overflow_counter().load() - overflows_before;
    f.ran = true;
    stop_listener();
}

void BM_ExecBurst(benchmark::State& state) {
    for (auto _ : state) {
        g_figures = Figures{};
        run_burst(g_figures);
        if (!g_figures.skipped.empty()) {
            state.SkipWithError(g_figures.skipped.c_str());
            return;
        }
        state.SetIterationTime(g_figures.burst_seconds);
    }
    state.counters["starts"] = static_cast<double>(g_figures.starts);
    state.counters["seen"] = static_cast<double>(g_figures.seen);
    state.counters["forkstat"] = static_cast<double>(g_figures.forkstat_seen);
}

BENCHMARK(BM_ExecBurst)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("ZORV_BENCH_SMALL") != nullptr) g_burst_seconds = 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (auto found = support::find_program("forkstat", support::default_search_path())) g_forkstat = *found;

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const Figures& f = g_figures;
    if (!f.ran) {
        fmt::print("exec listener vs forkstat: not measured ({})\n", f.skipped.empty() ? "did not run" : f.skipped);
        return 0;
    }
    fmt::print("program starts done:             {} in {:.2f} s ({} failed to start)\n", f.starts, f.burst_seconds,
               f.failed_starts);
    fmt::print("driver pids the listener saw:    {}\n", f.seen);
    fmt::print("lost:                            {} (target: 0)\n", f.starts - f.seen);
    fmt::print("events without executable path:  {} (the program had ended first)\n", f.without_exe);
    fmt::print("overflow counter:                {}\n", f.overflows);
    fmt::print("driver pids forkstat printed:    {} (about {} started while it ran; target: never more than the listener)\n",
               f.forkstat_seen, f.in_forkstat_window);
    return 0;
}
