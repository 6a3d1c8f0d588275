// The real-time process thread under an exec storm, against
// `forkstat -l -e exec` on the same storm.
//
// Storm: the exec driver starts 1,000 programs a second for 60 s (200 a
// second for 3 s when ZORV_BENCH_SMALL is set), cycling through K = 20 helper
// executables (copies that differ in one byte), one argv each, each living
// 20 ms. The thread runs with the real listener on a fresh store, switched on
// and warmed up by a probe program. Printed: the driver's count, the events
// judged for its children and their outcomes, the lost ones, the overflow
// counter and the resyncs, the rows of the K paths, what forkstat printed,
// and CPU: ours (the listener, the thread and the store's workers: the whole
// process from before the driver to the end of the drain, less the
// benchmark's own threads that read the driver's and forkstat's output),
// forkstat's, and hashing the K executables once.
// Target: zero lost, never fewer than forkstat, and our CPU at most
// forkstat's plus that hashing time.
//
// A second storm gives every program a row (a sequence number in argv) and
// prints rows against the count, the drain time and the CPU per row; a third
// runs M programs from M new paths and prints the judged rate and the CPU per
// event. No targets: the disk's commit rate and the package lookups bound them.
//
// Needs root and the process connector; otherwise it says why and measures
// nothing.
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <array>
#include <map>
#include <unordered_map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "agent/db/database.hpp"
#include "agent/rts/process.hpp"
#include "multi_hasher/multi_hasher.hpp"
#include "platforms/linux/processes/exec_listener.hpp"
#include "platforms/linux/testing/forkstat_output.hpp"
#include "support/command.hpp"
#include "support/testing/test_support.hpp"
#include "support/text.hpp"

namespace {

using bench_testing::ForkstatOutput;
using bench_testing::forkstat_exec_pid;

namespace fs = std::filesystem;
namespace lp = linux_survey::processes;
namespace rp = agent::rts::process;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

#if defined(ZORV_EXEC_DRIVER) && defined(ZORV_EXEC_CHILD)
constexpr const char* kDriverPath = ZORV_EXEC_DRIVER;
constexpr const char* kChildPath = ZORV_EXEC_CHILD;
#else
constexpr const char* kDriverPath = "";
constexpr const char* kChildPath = "";
#endif

constexpr auto kWait = 30s;
constexpr int kPrograms = 20;

int g_rate = 1000;
int g_seconds = 60;
int g_new_paths = 50;
std::string g_forkstat;

std::optional<std::uint64_t> decimal(std::string_view text) {
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return v;
}

double cpu_seconds(const rusage& r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}
double own_cpu_seconds() {
    rusage r{};
    ::getrusage(RUSAGE_SELF, &r);
    return cpu_seconds(r);
}
// The calling thread's CPU seconds.
double thread_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// What the thread told its observer, per parent pid, so that a driver's
// first children judged before its pid is known still count.
struct Tally {
    static constexpr std::size_t kOutcomes = 7;
    std::atomic<std::uint64_t> all{0};
    mutable std::mutex mutex;
    std::unordered_map<std::uint32_t, std::array<std::uint64_t, kOutcomes>> by_parent;

    void note(std::uint32_t ppid, rp::Outcome o) {
        std::lock_guard lock(mutex);
        ++by_parent[ppid][static_cast<std::size_t>(o)];
        ++all;
    }
    std::uint64_t count(pid_t parent, rp::Outcome o) const {
        std::lock_guard lock(mutex);
        auto it = by_parent.find(static_cast<std::uint32_t>(parent));
        return it == by_parent.end() ? 0 : it->second[static_cast<std::size_t>(o)];
    }
    std::uint64_t judged(pid_t parent) const {
        std::lock_guard lock(mutex);
        auto it = by_parent.find(static_cast<std::uint32_t>(parent));
        if (it == by_parent.end()) return 0;
        std::uint64_t n = 0;
        for (auto k : it->second) n += k;
        return n;
    }
};

// The exec driver with its output read on a thread of its own.
class Driver {
public:
    Driver(int rate, int count, const std::string& mode, const std::string& lifetime, const std::vector<std::string>& programs)
        : child_(kDriverPath, argv(rate, count, mode, lifetime, programs), support::testing::ChildOptions{.pipes = true}) {}
    pid_t pid() const { return child_.pid(); }
    bool started() const { return child_.started(); }
    // The started count, once the driver has printed it; the pids it
    // printed before go to `pids()`.
    std::optional<std::uint64_t> wait_for_count(Steady::time_point deadline) {
        while (auto line = child_.next_line(deadline)) {
            if (line->starts_with("count ")) return std::stoull(line->substr(6));
            if (auto pid = decimal(*line)) pids_.insert(static_cast<long>(*pid));
        }
        return std::nullopt;
    }
    const std::set<long>& pids() const { return pids_; }
    void finish() { child_.close_stdin(); }

private:
    static std::vector<std::string> argv(int rate, int count, const std::string& mode, const std::string& lifetime,
                                         const std::vector<std::string>& programs) {
        std::vector<std::string> a{"exec_driver", std::to_string(rate), std::to_string(count), mode, lifetime};
        a.insert(a.end(), programs.begin(), programs.end());
        return a;
    }
    support::testing::Child child_;
    std::set<long> pids_;
};


// One number from the store; -1 when it cannot be read.
std::int64_t count_of(const agent_types::db::DbHandle& handle, std::string_view sql) {
    auto conn = handle.connection();
    if (!conn) return -1;
    auto n = (**conn).query_int64(sql);
    return n ? *n : -1;
}

// Waits until every one of `expected` programs was judged, or until the
// thread has judged nothing at all for 5 s (at most 120 s); returns the
// seconds from `since` to the last judgement seen.
double drain(const Tally& tally, pid_t driver, std::uint64_t expected, Steady::time_point since) {
    auto last = tally.all.load();
    auto last_change = Steady::now();
    for (auto deadline = Steady::now() + 120s; Steady::now() < deadline && tally.judged(driver) < expected;) {
        std::this_thread::sleep_for(50ms);
        const auto now = tally.all.load();
        if (now != last) {
            last = now;
            last_change = Steady::now();
        } else if (Steady::now() - last_change >= 5s) {
            break;
        }
    }
    return std::chrono::duration<double>(last_change - since).count();
}

// Copies of the child helper that differ in their last byte.
std::vector<std::string> helper_copies(const fs::path& dir, const std::string& prefix, int n) {
    const std::string bytes = support::testing::slurp(kChildPath);
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        const fs::path p = dir / fmt::format("{}{}", prefix, i);
        std::ofstream(p, std::ios::binary) << bytes << static_cast<char>(i & 0xff);
        fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        out.push_back(p.string());
    }
    return out;
}

struct Figures {
    std::string skipped;
    // The storm.
    std::uint64_t count = 0;
    bool driver_late = false;
    std::uint64_t judged = 0, recorded = 0, already = 0, no_path = 0, failed = 0;
    std::uint64_t overflows = 0, resyncs = 0;
    std::uint64_t rows = 0;
    std::uint64_t forkstat_seen = 0;
    double agent_cpu = 0, forkstat_cpu = 0, hash_cpu = 0, storm_seconds = 0;
    // Every program a row.
    std::uint64_t seq_count = 0, seq_rows = 0;
    double seq_drain = 0, seq_cpu = 0;
    // New paths.
    std::uint64_t new_count = 0, new_judged = 0;
    double new_seconds = 0, new_cpu = 0;
};
Figures g_figures;

void run_storms(Figures& f) {
    if (::geteuid() != 0) {
        f.skipped = "the process connector needs root";
        return;
    }
    if (g_forkstat.empty()) {
        f.skipped = "forkstat is not installed";
        return;
    }
    if (std::string_view(kDriverPath).empty()) {
        f.skipped = "the exec driver is not built";
        return;
    }
    support::testing::TempDir dir;
    agent::db::DatabaseOptions options;
    options.database_path = dir / "data.db";
    options.log_directory = dir / "logs";
    auto db = agent::db::open_database(std::move(options));
    if (!db) {
        f.skipped = "cannot open the store: " + db.error().display();
        return;
    }
    const auto programs = helper_copies(dir.path(), "helper", kPrograms);

    static Tally tally;
    std::atomic<std::uint64_t> resyncs{0};
    support::testing::CaptureLog log(
        [&](const support::testing::CapturedRecord& r) {
            if (r.message.starts_with("Resynchronised after lost exec events")) ++resyncs;
        },
        support::log::Level::Info);
    auto [control_tx, control_rx] = support::channel<std::optional<bool>>();
    rp::ThreadOptions thread_options;
    thread_options.monitor.observer = [](const rp::ExecEvent& e, rp::Outcome o) { tally.note(e.ppid.value_or(0), o); };
    (void)control_tx.send(true);
    rp::ControlReceiver control = std::move(control_rx);
    std::jthread thread([&control, &thread_options, thread_handle = db->handle()](std::stop_token stop) mutable {
        rp::run(std::move(control), agent::config::AgentConfig{}, std::move(thread_handle), std::move(thread_options),
                stop);
    });
    auto stop_thread = [&] {
        thread.request_stop();
        thread.join();
    };

    // The probe: until one program of the driver is recorded, the listener
    // is not yet subscribed.
    bool live = false;
    {
        // Two programs a second until one is recorded (the driver is killed
        // when it goes); one recorded late still counts.
        Driver probe(2, 2 * static_cast<int>(kWait.count()), "fixed", "20", {programs[0]});
        for (auto deadline = Steady::now() + kWait; !live && Steady::now() < deadline;) {
            std::this_thread::sleep_for(20ms);
            live = tally.count(probe.pid(), rp::Outcome::Recorded) > 0;
        }
    }
    if (!live) {
        f.skipped = "the exec listener did not start";
        for (const auto& r : log.records()) {
            if (r.message.starts_with("Exec listener not started: ")) f.skipped = r.message;
        }
        stop_thread();
        return;
    }

    // The storm with forkstat beside it.
    support::testing::Child forkstat(g_forkstat, {"forkstat", "-l", "-e", "exec", "-D", std::to_string(g_seconds + 10)},
                                     support::testing::ChildOptions{.pipes = true});
    if (!forkstat.started()) {
        f.skipped = "forkstat did not start";
        stop_thread();
        return;
    }
    ForkstatOutput forkstat_lines(forkstat, Steady::now() + std::chrono::seconds(g_seconds + 10) + 2 * kWait);
    if (!forkstat_lines.wait_for_header(Steady::now() + kWait)) {
        f.skipped = "forkstat printed no header";
        forkstat.kill_and_wait();
        forkstat_lines.wait_for_end();
        stop_thread();
        return;
    }
    const std::uint64_t overflows_before = lp::exec_overflow_counter().load();
    const std::uint64_t resyncs_before = resyncs.load();
    // The agent's CPU is the process's without the benchmark's own threads:
    // this one (reading the driver's pids, waiting) and forkstat's reader.
    const double cpu_before = own_cpu_seconds();
    const double harness_before = thread_cpu_seconds();
    const auto storm_start = Steady::now();
    {
        Driver driver(g_rate, g_rate * g_seconds, "fixed", "20", programs);
        const pid_t d = driver.pid();
        const auto printed = driver.wait_for_count(Steady::now() + std::chrono::seconds(g_seconds) + 2 * kWait);
        // A driver that fell behind its deadlines (a loaded machine) is
        // measured on the starts it printed by then.
        f.driver_late = !printed;
        f.count = printed.value_or(driver.pids().size());
        driver.finish();
        f.storm_seconds = drain(tally, d, f.count, storm_start);
        f.agent_cpu = own_cpu_seconds() - cpu_before - (thread_cpu_seconds() - harness_before);
        f.judged = tally.judged(d);
        f.recorded = tally.count(d, rp::Outcome::Recorded);
        f.already = tally.count(d, rp::Outcome::AlreadyRecorded);
        f.no_path = tally.count(d, rp::Outcome::NoPath);
        f.failed = tally.count(d, rp::Outcome::CheckFailed) + tally.count(d, rp::Outcome::SaveFailed);
        f.overflows = lp::exec_overflow_counter().load() - overflows_before;
        f.resyncs = resyncs.load() - resyncs_before;
        const auto lines = forkstat_lines.wait_for_end();
        f.agent_cpu -= forkstat_lines.reader_cpu();
        for (const auto& line : lines) {
            if (auto pid = forkstat_exec_pid(line); pid && driver.pids().contains(*pid)) ++f.forkstat_seen;
        }
        int status = 0;
        rusage usage{};
        if (::wait4(forkstat.pid(), &status, 0, &usage) == forkstat.pid()) f.forkstat_cpu = cpu_seconds(usage);
    }
    auto store = db->handle();
    f.rows = static_cast<std::uint64_t>(
        count_of(store, "select count(distinct path) from rts_process where path like '%/helper%'"));

    // Hashing the K executables once, outside the window.
    const double hash_before = thread_cpu_seconds();
    for (const auto& p : programs) (void)multi_hasher::hash_file(p);
    f.hash_cpu = thread_cpu_seconds() - hash_before;

    // Every program a row.
    {
        const double before = own_cpu_seconds();
        const double harness = thread_cpu_seconds();
        const auto start = Steady::now();
        Driver driver(g_rate, g_rate * std::min(g_seconds, 2), "sequence", "20", {programs[0]});
        f.seq_count = driver.wait_for_count(Steady::now() + std::chrono::seconds(g_seconds) + 2 * kWait).value_or(0);
        driver.finish();
        f.seq_drain = drain(tally, driver.pid(), f.seq_count, start);
        f.seq_cpu = own_cpu_seconds() - before - (thread_cpu_seconds() - harness);
        f.seq_rows = static_cast<std::uint64_t>(count_of(
            store, fmt::format("select count(*) from rts_process where json_extract(data, '$.ppid') = {}", driver.pid())));
    }

    // New paths: each costs its digest and at least one package lookup.
    {
        const auto fresh = helper_copies(dir.path(), "fresh", g_new_paths);
        const double before = own_cpu_seconds();
        const double harness = thread_cpu_seconds();
        const auto start = Steady::now();
        Driver driver(std::max(1, g_new_paths), g_new_paths, "fixed", "20", fresh);
        f.new_count = driver.wait_for_count(Steady::now() + 2 * kWait).value_or(0);
        driver.finish();
        f.new_seconds = drain(tally, driver.pid(), f.new_count, start);
        f.new_cpu = own_cpu_seconds() - before - (thread_cpu_seconds() - harness);
        f.new_judged = tally.judged(driver.pid());
    }
    stop_thread();
}

void BM_RtsExecStorm(benchmark::State& state) {
    for (auto _ : state) {
        g_figures = Figures{};
        run_storms(g_figures);
        if (!g_figures.skipped.empty()) {
            state.SkipWithError(g_figures.skipped.c_str());
            return;
        }
        state.SetIterationTime(g_figures.storm_seconds);
    }
    state.counters["count"] = static_cast<double>(g_figures.count);
    state.counters["judged"] = static_cast<double>(g_figures.judged);
    state.counters["forkstat"] = static_cast<double>(g_figures.forkstat_seen);
}

BENCHMARK(BM_RtsExecStorm)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("ZORV_BENCH_SMALL") != nullptr) {
        g_rate = 200;
        g_seconds = 3;
        g_new_paths = 10;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (auto found = support::find_program("forkstat", support::default_search_path())) g_forkstat = *found;

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const Figures& f = g_figures;
    if (!f.skipped.empty()) {
        fmt::print("rts process thread vs forkstat: not measured ({})\n", f.skipped);
        std::fflush(stdout);
        std::_Exit(0);
    }
    const std::uint64_t lost = f.count > f.judged ? f.count - f.judged : 0;
    fmt::print("storm: {} programs/s for {} s over {} executables\n", g_rate, g_seconds, kPrograms);
    fmt::print("driver count:                    {}{}\n", f.count,
               f.driver_late ? " (the starts printed by the deadline: the driver fell behind)" : "");
    fmt::print("judged (ppid = driver):          {} (recorded {}, already recorded {}, no path {}, failed {})\n",
               f.judged, f.recorded, f.already, f.no_path, f.failed);
    fmt::print("lost:                            {} (target: 0); overflow counter {}; resyncs {}\n", lost, f.overflows,
               f.resyncs);
    fmt::print("rows of the {} paths:            {} (expected {})\n", kPrograms, f.rows, kPrograms);
    fmt::print("driver children forkstat printed: {} (target: never more than judged)\n", f.forkstat_seen);
    fmt::print("CPU: agent {:.2f} s, forkstat {:.2f} s, hashing the {} executables {:.4f} s "
               "(target: agent <= forkstat + hashing)\n",
               f.agent_cpu, f.forkstat_cpu, kPrograms, f.hash_cpu);
    fmt::print("every program a row: {} rows for {} programs, drained in {:.2f} s, {:.1f} us CPU per row\n",
               f.seq_rows, f.seq_count, f.seq_drain, f.seq_rows ? f.seq_cpu * 1e6 / static_cast<double>(f.seq_rows) : 0.0);
    fmt::print("new paths: {} judged of {} in {:.2f} s ({:.1f}/s), {:.1f} ms CPU per event\n", f.new_judged,
               f.new_count, f.new_seconds, f.new_seconds > 0 ? static_cast<double>(f.new_judged) / f.new_seconds : 0.0,
               f.new_judged ? f.new_cpu * 1e3 / static_cast<double>(f.new_judged) : 0.0);
    // The listener and the thread are never joined: end without static destructors.
    std::fflush(stdout);
    std::_Exit(0);
}
