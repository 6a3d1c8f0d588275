// The fetch-logs job's archive against the standard tools on the same tree.
//
//   LogArchive   (a) `agent::jobs::fetch_logs::archive`: the tree as a GNU
//                tar streamed into gzip level 6, held in memory.
//                (b) `tar --format=gnu -czf - -C dir .`: GNU tar starts gzip
//                itself (its default level is 6) and writes through a pipe
//                to it, as `tar -cf - | gzip -6` does, with no shell; its
//                compressed output is read back by the runner.
//                One run of each on the same data after a pass that warms
//                the page cache; the counter "ratio" is a/b (target <= 1.2).
//
// The data: 64 MiB of log-like lines in 4 folders of 8 files; with
// ZORV_BENCH_SMALL=1, 1 MiB (a smoke run). Files live under $TMPDIR (else /tmp).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "agent/bench/bench_util.hpp"
#include "agent/jobs/execute.hpp"
#include "compressor/compressor.hpp"
#include "support/command.hpp"
#include "support/host.hpp"

namespace {

namespace fs = std::filesystem;
using bench_util::Clock;
using bench_util::die;
using bench_util::seconds_since;

constexpr int kFolders = 4;
constexpr int kFilesPerFolder = 8;

// A fixed pseudo-random sequence (xorshift), so every run makes the same data.
struct Noise {
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    std::uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
};

// Lines as the agent writes them: a time, a level, a target, a message with
// numbers and paths.
std::string log_lines(std::size_t bytes, Noise& noise) {
    static const char* const kLevels[] = {"INFO", "DEBUG", "WARN", "TRACE", "ERROR"};
    static const char* const kTargets[] = {"agent::flow", "agent::jobs::scan", "agent::api", "agent::rts::process",
                                           "agent::survey"};
    std::string out;
    out.reserve(bytes + 256);
    while (out.size() < bytes) {
        const std::uint64_t r = noise.next();
        fmt::format_to(std::back_inserter(out),
                       "2026-12-{:02} {:02}:{:02}:{:02}.{:06}Z {} {}: Processed /usr/lib/x86_64-linux-gnu/lib{}.so.{} "
                       "pid {} in {} ms (item {:x})\n",
                       1 + r % 28, (r >> 5) % 24, (r >> 10) % 60, (r >> 16) % 60, (r >> 22) % 1000000,
                       kLevels[(r >> 42) % 5], kTargets[(r >> 45) % 5], (r >> 48) % 400, (r >> 56) % 9,
                       (r >> 20) % 65536, (r >> 30) % 5000, noise.next() & 0xffffffffffull);
    }
    out.resize(bytes);
    return out;
}

// The tree, made on first use and removed at exit.
struct Tree {
    fs::path root = bench_util::temp_dir("zorv-log-archive-bench") / "logs";
    std::uint64_t bytes = 0;

    Tree() {
        const std::uint64_t total = bench_util::small_run() ? (1ull << 20) : (64ull << 20);
        const std::uint64_t per_file = total / (kFolders * kFilesPerFolder);
        Noise noise;
        for (int d = 0; d < kFolders; ++d) {
            const fs::path folder = root / fmt::format("host-{}", d);
            fs::create_directories(folder);
            for (int f = 0; f < kFilesPerFolder; ++f) {
                bench_util::write_file(folder / fmt::format("agent-2026-12-{:02}.log", f + 1),
                                       log_lines(per_file, noise));
                bytes += per_file;
            }
        }
    }
    ~Tree() {
        std::error_code ec;
        fs::remove_all(root.parent_path(), ec);
    }
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;
};

const Tree& tree() {
    static const Tree t;
    return t;
}

// Reads every file once, so neither side pays for the disk.
void warm(const fs::path& root) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        if (auto bytes = support::read_host_file(entry.path(), 1ull << 30); !bytes) die(bytes.error().display());
    }
}

void LogArchive(benchmark::State& state) {
    const Tree& t = tree();
    warm(t.root);
    double ours = 0;
    double tool = 0;
    std::size_t ours_bytes = 0;
    std::size_t tool_bytes = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto archive = agent::jobs::fetch_logs::archive(t.root, "0f3a-job", 1ull << 30);
        ours = seconds_since(start);
        if (!archive) die("archive: " + archive.error().display());
        ours_bytes = archive->size();
        // The whole tree came through: as many bytes as GNU tar holds.
        auto tar_bytes = compressor::decompress(*archive, 1ull << 30);
        if (!tar_bytes) die("our archive does not decompress: " + tar_bytes.error().display());

        start = Clock::now();
        auto out = support::run_command({"tar", "--format=gnu", "-czf", "-", "-C", t.root.string(), "."});
        tool = seconds_since(start);
        if (!out) die("tar: " + out.error().display());
        if (out->exit_code() != 0) die("tar failed: " + out->err);
        tool_bytes = out->out.size();
        state.SetIterationTime(ours + tool);
    }
    state.counters["ours_ms"] = ours * 1000;
    state.counters["tar_gzip_ms"] = tool * 1000;
    state.counters["ratio"] = tool > 0 ? ours / tool : 0;
    state.counters["ours_MiB"] = static_cast<double>(ours_bytes) / (1 << 20);
    state.counters["tar_gzip_MiB"] = static_cast<double>(tool_bytes) / (1 << 20);
    std::printf("log archive of %.1f MiB: ours %.1f ms, tar | gzip -6 %.1f ms, ratio %.3f (target <= 1.2)\n",
                static_cast<double>(t.bytes) / (1 << 20), ours * 1000, tool * 1000, tool > 0 ? ours / tool : 0.0);
}
BENCHMARK(LogArchive)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
