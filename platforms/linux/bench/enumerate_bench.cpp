// Process enumeration against `ps -eo pid,ppid,user,args`, on the same host in
// one run, after starting sleeping children so per-process work outweighs
// start-up. ZORV_BENCH_CHILDREN sets how many (default 500; 10 when
// ZORV_BENCH_SMALL is set).
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "platforms/linux/processes.hpp"
#include "support/command.hpp"

// Times an in-process process listing against a run of ps while the host is filled with sleeping
// children. main starts the children, counts the numeric /proc names into g_entries, runs both
// benchmarks through RatioReporter, then kills and reaps the children and prints the ratio.
// g_entries must be set before the benchmarks run, since both scale their time by it.
// RatioReporter carries the times from the library back to main, keyed by benchmark function name.
extern char** environ;

namespace {

// Counts names made of digits only, so "1234" counts while "self" does not. A /proc that cannot be
// opened gives 0, for which main prints no ratio.
std::size_t proc_entries() {
    std::size_t n = 0;
    if (DIR* d = ::opendir("/proc")) {
        while (const dirent* e = ::readdir(d)) {
            const char* c = e->d_name;
            bool digits = *c != '\0';
            for (; *c; ++c) digits = digits && *c >= '0' && *c <= '9';
            if (digits) ++n;
        }
        ::closedir(d);
    }
    return n;
}

std::vector<pid_t> start_children(std::size_t count) {
    std::vector<pid_t> pids;
    const char* sleep = ::access("/usr/bin/sleep", X_OK) == 0 ? "/usr/bin/sleep" : "/bin/sleep";
    char arg0[] = "sleep";
    char arg1[] = "3600";
    char* argv[] = {arg0, arg1, nullptr};
    for (std::size_t i = 0; i < count; ++i) {
        pid_t pid = 0;
        // The first failed spawn ends the loop, so the caller may get fewer pids than it asked for
        // and must go by the vector's size.
        if (::posix_spawn(&pid, sleep, nullptr, nullptr, argv, environ) != 0) break;
        pids.push_back(pid);
    }
    return pids;
}

// Every child is killed before the first wait, so they end side by side instead of one after
// another. A wait interrupted by a signal is repeated, or that child would stay unreaped.
void stop_children(const std::vector<pid_t>& pids) {
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    for (pid_t pid : pids) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

std::size_t g_entries = 0;

void BM_EnumerateProcesses(benchmark::State& state) {
    std::size_t records = 0;
    for (auto _ : state) {
        auto list = linux_survey::processes::enumerate_processes(true);
        records = list.size();
        benchmark::DoNotOptimize(list);
    }
    state.counters["records"] = static_cast<double>(records);
    // The two flags together give seconds per entry: 600 entries over 10 iterations in 0.3 s is
    // 20,000 entries a second, inverted to 50 us.
    state.counters["per_entry"] = benchmark::Counter(static_cast<double>(g_entries),
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

void BM_Ps(benchmark::State& state) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto out = support::run_command({"ps", "-eo", "pid,ppid,user,args"});
        if (!out) {
            // SkipWithError does not leave the loop by itself, hence the break. The run is then
            // marked as an error and RatioReporter passes over it.
            state.SkipWithError(out.error().display().c_str());
            break;
        }
        bytes = out->out.size();
        benchmark::DoNotOptimize(out);
    }
    state.counters["output_bytes"] = static_cast<double>(bytes);
    state.counters["per_entry"] = benchmark::Counter(static_cast<double>(g_entries),
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

BENCHMARK(BM_EnumerateProcesses)->Unit(benchmark::kMillisecond)->UseRealTime();
// ps works in a child process, whose CPU time this thread's clock does not include, so wall time
// is compared.
BENCHMARK(BM_Ps)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each benchmark's real time per iteration, in seconds.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred || run.iterations == 0) continue;
            // function_name is the bare "BM_Ps", without the "/real_time" that UseRealTime adds to
            // the printed name; main looks up the bare form. 0.3 s over 10 iterations is stored as
            // 0.03.
            seconds[run.run_name.function_name] = run.real_accumulated_time / static_cast<double>(run.iterations);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
    // A smoke run (ZORV_BENCH_SMALL) starts a few children only.
    std::size_t children = std::getenv("ZORV_BENCH_SMALL") ? 10 : 500;
    if (const char* env = std::getenv("ZORV_BENCH_CHILDREN")) children = std::strtoull(env, nullptr, 10);
    benchmark::Initialize(&argc, argv);
    // Flags are checked before any child exists, so this early return leaves none behind.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    const std::vector<pid_t> pids = start_children(children);
    g_entries = proc_entries();
    fmt::print("started {} sleeping children; /proc holds {} process entries\n", pids.size(), g_entries);

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    stop_children(pids);

    const auto e = reporter.seconds.find("BM_EnumerateProcesses");
    const auto p = reporter.seconds.find("BM_Ps");
    if (e == reporter.seconds.end() || p == reporter.seconds.end() || g_entries == 0) {
        fmt::print("ratio: not available (a benchmark did not run)\n");
        return 0;
    }
    const double per_e = e->second / static_cast<double>(g_entries);
    const double per_p = p->second / static_cast<double>(g_entries);
    fmt::print("enumerate_processes(true):  {:.2f} us per /proc entry\n", per_e * 1e6);
    fmt::print("ps -eo pid,ppid,user,args:  {:.2f} us per /proc entry\n", per_p * 1e6);
    fmt::print("ratio enumeration / ps:     {:.3f} (target: at most 1.0)\n", per_e / per_p);
    fmt::print(
        "note: per process the enumeration reads more than ps: the parent and grandparent executable links,\n"
        "      the parent's command line, the ELF header through /proc/<pid>/mem, the owner lookup and three\n"
        "      metadata reads per user-resolver refresh\n");
    return 0;
}
