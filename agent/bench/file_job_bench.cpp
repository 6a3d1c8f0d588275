// The file-retrieval job's check of its file against `sha256sum` and then
// `md5sum` on the same file.
//
//   Verify   ours: the job's open, whole read (up to the job byte cap) and
//            both digests with the comparison and the Content-MD5 text
//            (`file_retrieval::verify_file`); the tools: `sha256sum FILE`,
//            then `md5sum FILE`, each a whole process as a shell would run
//            it. Target: ratio <= 1.0.
//
// The file is 256 MiB of random bytes, the job byte cap, read once before
// timing so both sides read from the page cache; the two sides take turns
// going first. ZORV_BENCH_SMALL=1 uses 1 MiB. The file lives under $TMPDIR
// (else /tmp). Prints "ratio" = our time / the tools' time.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>

#include "agent/bench/bench_util.hpp"
#include "agent/jobs/execute.hpp"
#include "agent/jobs/job_limits.hpp"
#include "multi_hasher/multi_hasher.hpp"
#include "support/base64.hpp"
#include "support/command.hpp"
#include "support/host.hpp"

namespace {

namespace fs = std::filesystem;
using bench_util::Clock;
using bench_util::die;
using bench_util::seconds_since;

struct Data {
    fs::path dir;
    fs::path file;
    std::uint64_t size = 0;
    std::string sha256;
    std::string content_md5;

    Data() {
        size = bench_util::small_run() ? (1ull << 20) : agent::jobs::DEFAULT_JOB_BYTES_CAP;
        dir = bench_util::temp_dir("zorv-file-job-bench");
        file = dir / "retrieved.bin";
        std::string bytes(static_cast<std::size_t>(size), '\0');
        std::mt19937_64 random(7);
        for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            const std::uint64_t word = random();
            std::memcpy(bytes.data() + i, &word, 8);
        }
        bench_util::write_file(file, bytes);
        sha256 = multi_hasher::sha256_hex(bytes);
        const auto md5 = multi_hasher::md5_digest(bytes);
        content_md5 = support::base64_encode(std::string_view(reinterpret_cast<const char*>(md5.data()), md5.size()));
        // Warm the page cache.
        if (auto warm = support::read_host_file(file, size); !warm) die("warming: " + warm.error().display());
    }
    ~Data() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Data& data() {
    static Data d;
    return d;
}

double run_ours(const Data& d) {
    const agent::jobs::FileRetrievalJob job{.id = "bench", .path = d.file.string(), .sha256 = d.sha256};
    const auto start = Clock::now();
    auto verified = agent::jobs::file_retrieval::verify_file(job);
    const double elapsed = seconds_since(start);
    if (!verified) die("the job's check failed: " + verified.error());
    if (verified->bytes.size() != d.size || verified->content_md5 != d.content_md5) die("the job read other bytes");
    return elapsed;
}

// One tool on the file; its hex digest is checked against `expected`.
double run_tool(const std::string& tool, const Data& d, const std::string& expected) {
    const auto start = Clock::now();
    auto out = support::run_command({tool, d.file.string()});
    const double elapsed = seconds_since(start);
    if (!out) die(tool + ": " + out.error().display());
    if (out->exit_code() != 0) die(tool + " failed: " + out->err);
    if (!out->out.starts_with(expected)) die(tool + " printed another digest: " + out->out);
    return elapsed;
}

struct Totals {
    double ours = 0;
    double tools = 0;
};
Totals& totals() {
    static Totals t;
    return t;
}

void Verify(benchmark::State& state) {
    const Data& d = data();
    const auto md5 = support::base64_decode(d.content_md5).value();
    const std::string md5_hex = multi_hasher::to_hex_string(md5);
    bool ours_first = true;
    for (auto _ : state) {
        double ours = 0, tools = 0;
        auto tool_side = [&] { tools = run_tool("sha256sum", d, d.sha256) + run_tool("md5sum", d, md5_hex); };
        if (ours_first) {
            ours = run_ours(d);
            tool_side();
        } else {
            tool_side();
            ours = run_ours(d);
        }
        ours_first = !ours_first;
        state.SetIterationTime(ours);
        totals().ours += ours;
        totals().tools += tools;
        state.counters["ratio"] = totals().tools > 0 ? totals().ours / totals().tools : 0;
    }
    state.counters["MiB"] = static_cast<double>(d.size) / (1 << 20);
}
BENCHMARK(Verify)->UseManualTime()->Iterations(bench_util::small_run() ? 2 : 6)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const Totals& t = totals();
    std::printf("\nfile job check / (sha256sum + md5sum), %llu MiB from the page cache:\n",
                static_cast<unsigned long long>(data().size >> 20));
    std::printf("  %-34s ours %9.1f ms   tools %9.1f ms   ratio %.3f (target <= 1.0)\n", "Verify", t.ours * 1000,
                t.tools * 1000, t.tools > 0 ? t.ours / t.tools : 0.0);
    return 0;
}
