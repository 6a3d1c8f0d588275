// Hasher and compressor throughput against the command-line tools.
//
// Files live in a temporary directory on disk: ZORV_BENCH_MB MiB of random
// bytes (default 512) and a copy of a large real executable; the page cache
// is warmed by one untimed read. Per file:
//   (a) multi_hasher::hash_file: four digests, size and entropy;
//   (b) md5sum, sha1sum, sha256sum and ssdeep run one after another;
//   (c) ssdeep alone;
// then compressor::compress at level 1 against `gzip -1` on JSON-lines-like
// data (a quarter of ZORV_BENCH_MB, at least 1 MiB); then a survey's digest
// cache over ZORV_BENCH_FILES small files (default 2000, 4 to 96 KiB, each
// named twice as /bin and /usr/bin are): (f) `HashCache::hash_all` then
// `hash` per path, against (g) `hash` per path alone, a fresh cache per run.
// The summary prints MB/s and the ratios a/c (target <= 1.1),
// compress/gzip (target <= 1.2) and f/g.
// ZORV_BENCH_ITERATIONS (default 3) sets the timed runs per benchmark;
// ZORV_BENCH_SMALL=1 (the test script's smoke run) means 8 MiB and one run.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "agent_types/survey/hash_cache.hpp"
#include "compressor/compressor.hpp"
#include "multi_hasher/multi_hasher.hpp"
#include "support/command.hpp"

namespace {

namespace fs = std::filesystem;

// Unset, empty, zero or partly numeric values give the fallback: "64" gives 64, while "64M" and
// "0" give the fallback. With a fallback of 0, as for ZORV_BENCH_SMALL, a zero still means off.
std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return fallback;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(v, &end, 10);
    return (end != nullptr && *end == '\0' && n > 0) ? n : fallback;
}

// Being noreturn, it lets callers use a descriptor or result right after the check without an else
// branch.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "multi_hasher_bench: %s\n", what.c_str());
    std::exit(1);
}

// Owns a fresh directory and removes it with all its contents when it goes out of scope.
// Everything the benchmarks read lies inside it, so it must outlive their runs.
class BenchDir {
public:
    BenchDir() {
        const char* base = std::getenv("TMPDIR");
        // mkdtemp replaces the six X's in place, so the string must be writable, and afterwards it
        // holds the real name. An empty TMPDIR counts as unset.
        std::string templ = (fs::path(base && *base ? base : "/var/tmp") / "zorv-bench-XXXXXX").string();
        if (::mkdtemp(templ.data()) == nullptr) die("cannot create a temporary directory");
        path_ = templ;
    }
    ~BenchDir() {
        // The error_code overload reports failure without throwing, which a destructor must not
        // do.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void write_file(const fs::path& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) die("cannot write " + path.string());
    std::size_t done = 0;
    // write may take fewer bytes than asked, so each turn continues after the bytes already
    // written. An empty string leaves an empty file.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) die("cannot write " + path.string());
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

void write_random_file(const fs::path& path, std::uint64_t bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) die("cannot write " + path.string());
    // A fixed seed gives the same bytes on every run, so timings of different runs compare the
    // same input.
    std::mt19937_64 rng(20240601);
    // 4 MiB as 524288 words of 8 bytes, refilled for every block so that the file does not repeat
    // one block.
    std::vector<std::uint64_t> block((4u << 20) / 8);
    for (std::uint64_t left = bytes; left != 0;) {
        for (auto& w : block) w = rng();
        // The last block is cut to what is left, so `left` reaches exactly 0 and sizes that are
        // not a multiple of 4 MiB work too.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size() * 8));
        if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) die("cannot write " + path.string());
        left -= n;
    }
    ::close(fd);
}

// One untimed read, so that every contender finds the file in the page cache.
void warm(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("cannot read " + path.string());
    // The contents are dropped; reading through to the end is what fills the cache.
    std::vector<char> buf(1u << 20);
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
}

// The largest of a few real executables present on a build machine.
fs::path large_executable() {
    // The link is resolved to the program's real path, since `main` takes the copy's file name and
    // label from it. This program is also the fallback when no candidate is larger.
    fs::path best = fs::canonical("/proc/self/exe");
    std::uintmax_t best_size = fs::file_size(best);
    for (const char* candidate : {"/usr/lib/gcc/x86_64-linux-gnu/12/cc1plus", "/usr/lib/gcc/i686-linux-gnu/12/cc1plus",
                                  "/usr/bin/cmake", "/usr/bin/ctest", "/usr/bin/gdb", "/usr/bin/bash"}) {
        // A candidate that does not exist sets `ec` and is passed over instead of throwing.
        std::error_code ec;
        const auto size = fs::file_size(candidate, ec);
        if (!ec && size > best_size) {
            best = candidate;
            best_size = size;
        }
    }
    return best;
}

// Adds whole lines until at least `bytes` are reached, so the text can run over by less than one
// line; the extra 1024 bytes reserved cover that. The fixed seed makes repeated runs of one build
// produce the same text.
std::string json_lines(std::uint64_t bytes) {
    std::mt19937_64 rng(7);
    // Each digit takes the low four bits of a new random number. These random fields compress
    // poorly, while the keys and names around them repeat and compress well.
    auto hex = [&](int digits) {
        static constexpr char kDigits[] = "0123456789abcdef";
        std::string s;
        for (int i = 0; i < digits; ++i) s.push_back(kDigits[rng() & 15]);
        return s;
    };
    static const char* const kNames[] = {"bash", "sshd", "systemd", "cron", "nginx", "postgres", "python3", "agent"};
    std::string out;
    out.reserve(bytes + 1024);
    while (out.size() < bytes) {
        const std::string name = kNames[rng() % 8];
        // The month is 01 to 09 and the day 10 to 19, so every generated date exists.
        out += "{\"itemId\":\"" + hex(40) + "\",\"instanceId\":\"" + hex(40) + "\",\"name\":\"" + name +
               "\",\"path\":\"/usr/sbin/" + name + "\",\"commandLine\":\"/usr/sbin/" + name + " --pid " +
               std::to_string(rng() % 65536) + "\",\"pid\":" + std::to_string(rng() % 4194304) +
               ",\"ppid\":1,\"owner\":\"root\",\"md5\":\"" + hex(32) + "\",\"sha1\":\"" + hex(40) +
               "\",\"sha256\":\"" + hex(64) + "\",\"ssdeep\":\"24576:" + hex(30) + ":" + hex(20) +
               "\",\"size\":" + std::to_string(rng() % 10000000) + ",\"entropy\":6." +
               std::to_string(rng() % 1000000) + ",\"error\":null,\"created\":null,\"modified\":\"2024-0" +
               std::to_string(1 + rng() % 9) + "-1" + std::to_string(rng() % 10) +
               "T10:11:12Z\",\"package\":{\"packageName\":\"" + name + "\",\"type\":\"dpkg\"},\"signed\":false}\n";
    }
    return out;
}

// Wall time per iteration and bytes per iteration, by benchmark name.
struct Measure {
    // Summed over all iterations, while `bytes` below is the size of a single run.
    double seconds = 0;
    std::uint64_t iterations = 0;
    std::uint64_t bytes = 0;
    // Gives 0 when nothing was measured, which the summary takes as a sign to leave out a ratio.
    double per_iteration() const { return iterations ? seconds / static_cast<double>(iterations) : 0; }
    // Three runs over 536870912 bytes in 6 seconds in total give 536870912 * 3 / 6 / 1e6, about
    // 268.4 MB/s.
    double mb_per_s() const { return seconds > 0 ? static_cast<double>(bytes) * iterations / seconds / 1e6 : 0; }
};
// Filled by `timed` and read by `summary` once the benchmarks have run. The keys are the full
// benchmark names, so both sides must build them alike.
std::map<std::string, Measure> g_measures;

// Runs `body` once per iteration and adds up the wall time around it alone. Anything the benchmark
// does before calling this stays out of the summary's figures.
template <class F>
void timed(benchmark::State& state, const std::string& name, std::uint64_t bytes, F&& body) {
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        body();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    // This total feeds the library's own throughput column; the summary computes its rate from the
    // fields set below.
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
    auto& m = g_measures[name];
    // Assigned, not added, so if the library calls a benchmark function again, the last call's
    // figures stand.
    m.seconds = seconds;
    m.iterations = state.iterations();
    m.bytes = bytes;
}

// The measured time includes starting the process and collecting its output. A tool that is not
// installed or exits with an error ends the whole benchmark, so missing tools cannot pass for fast
// ones.
void run_tool(const std::vector<std::string>& argv) {
    auto out = support::run_command(argv, support::HostRoot::real(), 1ull << 30);
    if (!out || out->exit_code() != 0) die(argv[0] + " failed");
    benchmark::DoNotOptimize(out->out.data());
}

// Only registers the three benchmarks for one file; they run later, from `main`. The outer lambdas
// therefore capture by copy, as this function's arguments are gone by then, while the inner ones
// may capture by reference because `timed` calls them at once.
void register_file(const std::string& label, const fs::path& path, std::uint64_t iterations) {
    const std::uint64_t bytes = fs::file_size(path);
    const std::string file = path.string();
    // The iteration count is fixed, so the library does not choose its own. Real time is used
    // because the work of child processes would not show in this process's CPU time.
    benchmark::RegisterBenchmark(("a_hash_file/" + label).c_str(), [=](benchmark::State& state) {
        timed(state, "a_hash_file/" + label, bytes, [&] {
            auto h = multi_hasher::hash_file(path);
            if (!h) die("hash_file: " + h.error().display());
            benchmark::DoNotOptimize(h->ssdeep.data());
        });
    })->Iterations(static_cast<benchmark::IterationCount>(iterations))->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("b_tools_in_sequence/" + label).c_str(), [=](benchmark::State& state) {
        // One iteration runs all four tools in turn, so its time is their sum, set against a
        // single hash_file call that yields the same four digests.
        timed(state, "b_tools_in_sequence/" + label, bytes, [&] {
            run_tool({"md5sum", file});
            run_tool({"sha1sum", file});
            run_tool({"sha256sum", file});
            run_tool({"ssdeep", "-s", "-b", file});
        });
    })->Iterations(static_cast<benchmark::IterationCount>(iterations))->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("c_ssdeep_alone/" + label).c_str(), [=](benchmark::State& state) {
        timed(state, "c_ssdeep_alone/" + label, bytes, [&] { run_tool({"ssdeep", "-s", "-b", file}); });
    })->Iterations(static_cast<benchmark::IterationCount>(iterations))->UseRealTime()->Unit(benchmark::kMillisecond);
}

void register_compression(const std::string& label, const fs::path& path, std::uint64_t iterations) {
    const std::uint64_t bytes = fs::file_size(path);
    benchmark::RegisterBenchmark(("d_compress_level1/" + label).c_str(), [=](benchmark::State& state) {
        // The data is loaded before `timed` starts, so only compression in memory is measured
        // here; the gzip run below reads the file within its own time.
        std::string data;
        {
            std::FILE* f = std::fopen(path.c_str(), "rb");
            if (f == nullptr) die("cannot read " + path.string());
            data.resize(bytes);
            if (std::fread(data.data(), 1, data.size(), f) != data.size()) die("short read");
            std::fclose(f);
        }
        timed(state, "d_compress_level1/" + label, bytes, [&] {
            auto z = compressor::compress(data, 1);
            if (!z) die("compress: " + z.error().display());
            benchmark::DoNotOptimize(z->data());
        });
    })->Iterations(static_cast<benchmark::IterationCount>(iterations))->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("e_gzip_-1/" + label).c_str(), [=](benchmark::State& state) {
        // With -c gzip writes to standard output and leaves the input file in place for the next
        // iteration.
        timed(state, "e_gzip_-1/" + label, bytes, [&] { run_tool({"gzip", "-1", "-c", path.string()}); });
    })->Iterations(static_cast<benchmark::IterationCount>(iterations))->UseRealTime()->Unit(benchmark::kMillisecond);
}

// Small files of 4 to 96 KiB under two directories, the second a symbolic
// link to the first; every file is listed under both.
std::vector<fs::path> small_files(const fs::path& base, std::uint64_t count) {
    fs::create_directories(base / "usr/bin");
    // The target is relative to the link's own directory, so `base`/bin leads to `base`/usr/bin
    // wherever `base` lies.
    fs::create_directory_symlink("usr/bin", base / "bin");
    std::mt19937_64 rng(99);
    std::vector<fs::path> paths;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::string name = "tool" + std::to_string(i);
        // The remainder is below 94208, so sizes run from 4096 to 98303 bytes, just under 96 KiB.
        std::string bytes(static_cast<std::size_t>(4096 + rng() % (92u << 10)), '\0');
        // Six random bits leave 64 possible byte values, so at most 6 of every 8 bits carry
        // information.
        for (char& c : bytes) c = static_cast<char>(rng() & 0x3f);  // compressible, as code is
        write_file(base / "usr/bin" / name, bytes);
        warm(base / "usr/bin" / name);
        // The two names of one file stand next to each other, real path first. `register_cache`
        // relies on this order when it steps through the list by two.
        paths.push_back(base / "usr/bin" / name);
        paths.push_back(base / "bin" / name);
    }
    return paths;
}

void register_cache(const std::string& label, const std::vector<fs::path>& paths, std::uint64_t iterations) {
    std::uint64_t bytes = 0;
    // Every second path is skipped so that each file counts once; the throughput then refers to
    // distinct bytes, though each file is asked for under two names.
    for (std::size_t i = 0; i < paths.size(); i += 2) bytes += fs::file_size(paths[i]);
    // Asks the cache for every path in the list, so both benchmarks end with the same lookups and
    // differ only in the `hash_all` call before them. A result that carries an error ends the
    // program too.
    auto hash_each = [](agent_types::survey::HashCache& cache, const std::vector<fs::path>& list) {
        for (const auto& path : list) {
            auto h = cache.hash(path);
            if (!h || h->error) die("hash: " + path.string());
            benchmark::DoNotOptimize(h->md5.data());
        }
    };
    benchmark::RegisterBenchmark(("f_cache_hash_all/" + label).c_str(), [=](benchmark::State& state) {
        timed(state, "f_cache_hash_all/" + label, bytes, [&] {
            // Created inside the timed body, so each iteration starts with an empty cache instead
            // of finding the results of the one before.
            agent_types::survey::HashCache cache;
            cache.hash_all(paths);
            hash_each(cache, paths);
            // Half the paths are second names of the same files: 4000 paths must lead to exactly
            // 2000 reads. Checking after the lookups also catches a file that `hash` had to read
            // again.
            if (cache.files_read() != paths.size() / 2) die("hash_all read a file twice");
        });
    })->Iterations(static_cast<benchmark::IterationCount>(iterations))->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("g_cache_one_by_one/" + label).c_str(), [=](benchmark::State& state) {
        timed(state, "g_cache_one_by_one/" + label, bytes, [&] {
            agent_types::survey::HashCache cache;
            hash_each(cache, paths);
        });
    })->Iterations(static_cast<benchmark::IterationCount>(iterations))->UseRealTime()->Unit(benchmark::kMillisecond);
}

void summary(const std::vector<std::string>& labels, const std::string& json_label,
             const std::string& cache_label) {
    std::printf("\nSummary (wall time per run, MB/s = 10^6 bytes per second)\n");
    auto line = [](const std::string& name) {
        // For a benchmark that did not run, for example one left out by a filter, the lookup
        // creates an empty Measure and the line shows zeros.
        const Measure& m = g_measures[name];
        std::printf("  %-40s %10.1f ms %10.1f MB/s\n", name.c_str(), m.per_iteration() * 1e3, m.mb_per_s());
    };
    for (const auto& label : labels) {
        line("a_hash_file/" + label);
        line("b_tools_in_sequence/" + label);
        line("c_ssdeep_alone/" + label);
        const double a = g_measures["a_hash_file/" + label].per_iteration();
        const double b = g_measures["b_tools_in_sequence/" + label].per_iteration();
        const double c = g_measures["c_ssdeep_alone/" + label].per_iteration();
        // The check avoids dividing by zero when the tool was not measured. Runs of 2.2 s against
        // 2.0 s print 1.100, just at the target.
        if (c > 0) std::printf("  ratio a/c (hash_file / ssdeep) %-10s %6.3f  (target <= 1.1)\n", label.c_str(), a / c);
        if (b > 0) std::printf("  ratio a/b (hash_file / four tools) %-6s %6.3f\n", label.c_str(), a / b);
    }
    line("d_compress_level1/" + json_label);
    line("e_gzip_-1/" + json_label);
    const double d = g_measures["d_compress_level1/" + json_label].per_iteration();
    const double e = g_measures["e_gzip_-1/" + json_label].per_iteration();
    if (e > 0) std::printf("  ratio compress level 1 / gzip -1 %12.3f  (target <= 1.2)\n", d / e);
    line("f_cache_hash_all/" + cache_label);
    line("g_cache_one_by_one/" + cache_label);
    const double f = g_measures["f_cache_hash_all/" + cache_label].per_iteration();
    const double g = g_measures["g_cache_one_by_one/" + cache_label].per_iteration();
    if (g > 0) std::printf("  ratio hash_all / one by one %17.3f  (%ld online CPUs)\n", f / g, ::sysconf(_SC_NPROCESSORS_ONLN));
}

}  // namespace

// Builds all input files first, then registers the benchmarks, runs them and prints the summary.
// The order matters: registration reads the file sizes, and the summary needs the measurements.
int main(int argc, char** argv) {
    // Takes the library's own flags, such as a benchmark filter, out of the argument list.
    benchmark::Initialize(&argc, argv);
    // The smoke switch only changes defaults, so an explicit variable still wins: with
    // ZORV_BENCH_MB=64 the smoke run uses 64 MiB and one iteration.
    const bool smoke = env_number("ZORV_BENCH_SMALL", 0) != 0;
    const std::uint64_t mb = env_number("ZORV_BENCH_MB", smoke ? 8 : 512);
    const std::uint64_t iterations = env_number("ZORV_BENCH_ITERATIONS", smoke ? 1 : 3);

    // Declared before the work begins, so the files are removed only when `main` returns, after
    // the last benchmark and the summary.
    BenchDir dir;
    const fs::path random_file = dir.path() / "random.bin";
    write_random_file(random_file, mb << 20);
    const fs::path exe_source = large_executable();
    const fs::path exe = dir.path() / exe_source.filename();
    fs::copy_file(exe_source, exe);
    // 512 gives 128 and 8 gives 2; below 4 the division yields 0, and the minimum of 1 keeps the
    // text from being empty.
    const std::uint64_t json_mb = std::max<std::uint64_t>(1, mb / 4);
    const fs::path json = dir.path() / "lines.ndjson";
    write_file(json, json_lines(json_mb << 20));
    // The small files are not listed here because `small_files` warms each one as it writes it.
    for (const auto& p : {random_file, exe, json}) warm(p);
    const std::uint64_t file_count = env_number("ZORV_BENCH_FILES", smoke ? 200 : 2000);
    const auto cache_paths = small_files(dir.path() / "tree", file_count);
    const std::string cache_label = std::to_string(file_count) + "_small_files";

    // The labels carry the size or file name, which keeps the benchmark names, and so the keys of
    // `g_measures`, distinct for the two files hashed.
    const std::string random_label = "random_" + std::to_string(mb) + "MiB";
    const std::string exe_label = exe.filename().string();
    const std::string json_label = "json_" + std::to_string(json_mb) + "MiB";
    std::printf("files in %s: %s (%llu bytes), %s (%llu bytes, copy of %s), %s (%llu bytes)\n",
                dir.path().c_str(), random_label.c_str(), static_cast<unsigned long long>(fs::file_size(random_file)),
                exe_label.c_str(), static_cast<unsigned long long>(fs::file_size(exe)), exe_source.c_str(),
                json_label.c_str(), static_cast<unsigned long long>(fs::file_size(json)));

    register_file(random_label, random_file, iterations);
    register_file(exe_label, exe, iterations);
    register_compression(json_label, json, iterations);
    register_cache(cache_label, cache_paths, iterations);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Must get the same labels as the registrations above, since the summary rebuilds each key
    // from them.
    summary({random_label, exe_label}, json_label, cache_label);
    return 0;
}
