// The logger against the least a line can cost.
//
//   LoggerToTmpfs      N records through the facade and the logger: the daily
//                      file on tmpfs, standard output pointed at /dev/null.
//   FormatAndWrite     the same N lines with fmt::format_to (time text
//                      included) and one write(2) to a file and one to /dev/null.
//   LoggerVsBaseline   both in one run; the counter "ratio" is logger/baseline
//                      (target: at most 1.5).
//   FilteredDebug      a debug record below the configured level, never
//                      formatted, against EmptyCall (target: within 5x).
//
// N is 100,000; ZORV_BENCH_SMALL=1 makes it 1,000 (a smoke run for CI).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "agent/logging.hpp"
#include "support/log.hpp"
#include "support/time.hpp"

namespace {

namespace fs = std::filesystem;

// The baseline writes all three texts into each line, while run_logger hands its logger only the
// first two, through callbacks.
const char* const AGENT_ID = "0c4f6a52-9a0e-4a9c-8d0e-3f2b1c5d7e90";
const char* const OS_RELEASE = "Debian GNU/Linux 12 (bookworm)";
const char* const BUILD_VERSION = "2.2.1.230";

// Unset, empty or exactly "0" gives the full 100,000; any other value, even "00" or "no", gives
// 1,000.
std::int64_t record_count() {
    const char* small = std::getenv("ZORV_BENCH_SMALL");
    return small && *small && std::string(small) != "0" ? 1'000 : 100'000;
}

// A fresh directory on tmpfs (/dev/shm when it is there).
class BenchDir {
public:
    BenchDir() {
        std::string base = fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().native();
        // mkdtemp overwrites the six X characters in place, so the template must be a writable
        // string, and path_ is taken from it only afterwards.
        std::string tmpl = base + "/zorv-log-bench-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        path_ = tmpl;
    }
    ~BenchDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

int open_dev_null() { return ::open("/dev/null", O_WRONLY | O_CLOEXEC); }

// Returns the seconds spent in the record loop alone; building the logger, installing it and
// dropping it all fall outside the two clock readings.
double run_logger(const fs::path& dir, std::int64_t n) {
    int null_fd = open_dev_null();
    agent::LoggingSettings s;
    s.level = support::log::Level::Info;
    s.log_directory = dir;
    s.agent_id = [] { return std::string(AGENT_ID); };
    s.os_release = [] { return std::string(OS_RELEASE); };
    s.stdout_fd = null_fd;
    auto logger = std::make_shared<agent::LogDispatcher>(std::move(s));
    support::log::replace_sink(logger);
    support::log::set_max_level(logger->max_level());
    auto start = std::chrono::steady_clock::now();
    for (std::int64_t i = 0; i < n; ++i) support::log::info("agent::api", "record {} of {}", i, n);
    auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Teardown runs in the reverse order of setup: the facade lets go of the sink, then this
    // reference goes, and the descriptor is closed last because the logger was given its number.
    support::log::replace_sink(nullptr);
    logger.reset();
    ::close(null_fd);
    return elapsed;
}

// One write may take only part of the buffer, so the loop moves on by what was taken: of 120 bytes
// with 100 accepted, the second call passes data + 100 and 20. A result of zero or less ends the
// loop, so a failing descriptor cannot make it spin.
void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t w = ::write(fd, data, size);
        if (w <= 0) return;
        data += w;
        size -= static_cast<std::size_t>(w);
    }
}

double run_baseline(const fs::path& dir, std::int64_t n) {
    int null_fd = open_dev_null();
    const fs::path file = dir / "baseline.log";
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    auto start = std::chrono::steady_clock::now();
    for (std::int64_t i = 0; i < n; ++i) {
        // A new buffer for each record starts empty, and a line this short fits its inline
        // storage, so formatting needs no heap allocation. The clock is also read once per record,
        // inside the timed loop.
        fmt::memory_buffer buf;
        fmt::format_to(std::back_inserter(buf), "[{}][INFO][agent::api][{}][{}][{}] record {} of {}\n",
                       support::format_utc_text(support::UtcTime::now()), AGENT_ID, OS_RELEASE, BUILD_VERSION, i, n);
        write_all(fd, buf.data(), buf.size());
        write_all(null_fd, buf.data(), buf.size());
    }
    auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(fd);
    ::close(null_fd);
    return elapsed;
}

void LoggerToTmpfs(benchmark::State& state) {
    const std::int64_t n = record_count();
    for (auto _ : state) {
        BenchDir dir;
        // With UseManualTime only the seconds passed here are reported, so making and removing the
        // directory does not count. Each iteration starts with an empty directory.
        state.SetIterationTime(run_logger(dir.path(), n));
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(LoggerToTmpfs)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void FormatAndWrite(benchmark::State& state) {
    const std::int64_t n = record_count();
    for (auto _ : state) {
        BenchDir dir;
        state.SetIterationTime(run_baseline(dir.path(), n));
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(FormatAndWrite)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Both sides run in the same directory within each iteration and their times are summed. The
// benchmark's own time covers both runs and the directory work, so the counters carry the result.
void LoggerVsBaseline(benchmark::State& state) {
    const std::int64_t n = record_count();
    double logger = 0, baseline = 0;
    for (auto _ : state) {
        BenchDir dir;
        logger += run_logger(dir.path(), n);
        baseline += run_baseline(dir.path(), n);
    }
    const double runs = static_cast<double>(state.iterations());
    // Total seconds over iterations, then over records, then in nanoseconds: 0.3 s over 3
    // iterations of 100,000 records is 1,000 ns. The ratio needs no such division, since both sums
    // cover the same number of records.
    state.counters["logger_ns_per_record"] = logger / runs / static_cast<double>(n) * 1e9;
    state.counters["baseline_ns_per_record"] = baseline / runs / static_cast<double>(n) * 1e9;
    state.counters["ratio"] = baseline > 0 ? logger / baseline : 0;
}
BENCHMARK(LoggerVsBaseline)->Iterations(3)->Unit(benchmark::kMillisecond);

void FilteredDebug(benchmark::State& state) {
    agent::LoggingSettings s;
    s.level = support::log::Level::Info;
    // No descriptor is opened here, so there is none to close at the end.
    s.stdout_fd = -1;
    auto logger = std::make_shared<agent::LogDispatcher>(std::move(s));
    support::log::replace_sink(logger);
    support::log::set_max_level(logger->max_level());
    std::int64_t i = 0;
    for (auto _ : state) {
        // Debug lies below the Info level set above, so the loop times the rejection of a record.
        // The changing counter, kept alive by DoNotOptimize, stops the argument from becoming a
        // constant.
        support::log::debug("agent::api", "value {} of {}", i, std::string_view("a longer argument"));
        benchmark::DoNotOptimize(++i);
    }
    support::log::replace_sink(nullptr);
}
BENCHMARK(FilteredDebug);

// Without noinline and the two DoNotOptimize calls the compiler could drop the call as having no
// effect, and EmptyCall would time an empty loop.
[[gnu::noinline]] void empty_call(std::string_view target, std::int64_t value) {
    benchmark::DoNotOptimize(target);
    benchmark::DoNotOptimize(value);
}

void EmptyCall(benchmark::State& state) {
    std::int64_t i = 0;
    for (auto _ : state) {
        empty_call("agent::api", i);
        benchmark::DoNotOptimize(++i);
    }
}
BENCHMARK(EmptyCall);

}  // namespace

BENCHMARK_MAIN();
