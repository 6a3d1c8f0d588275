// WebClient::put against `curl -T` uploading the same random bytes to the
// same loopback sink, over HTTPS and then plain HTTP, HTTP/1.1 on both sides.
// Prints the median of 5 rounds each in MB/s (10^6 bytes per second) and the
// ratio of the client's time to curl's (target <= 1.10).
//
// ZORV_BENCH_SMALL=1 uploads 16 MiB instead of 512 MiB.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "agent_web/bench/put_sink.hpp"
#include "agent_web/modern.hpp"
#include "support/command.hpp"

namespace fs = std::filesystem;

namespace {

// Ends the whole run, so a failed upload never enters the medians as a fast round.
[[noreturn]] void die(const std::string& text) {
    std::fprintf(stderr, "put_bench: %s\n", text.c_str());
    std::exit(1);
}

std::string pki(const std::string& name) { return std::string(ZORV_TEST_PKI_DIR) + "/" + name; }

using bench_sink::Sink;

// Keyed by side and label, as in "a_webclient_put/https". The summary rebuilds the same keys, and
// a mismatch would silently create an empty entry that prints as zero.
std::map<std::string, std::vector<double>> g_rounds;  // seconds per round
std::uint64_t g_bytes = 0;

// Takes a copy, so sorting leaves the recorded rounds in order. Five values give the one at index
// 2; an even count averages the middle two, so {1, 2, 3, 4} gives 2.5.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double client_round(const std::string& url, const std::string& data) {
    std::string body = data;  // the copy is not timed
    // A new client for each round, built before the clock starts.
    agent_web::modern::WebClient client;
    const auto start = std::chrono::steady_clock::now();
    auto r = client.put(url, std::move(body));
    const auto stop = std::chrono::steady_clock::now();
    // An empty result is a failure without a status, so the message takes the error text instead.
    if (!r || r->status != 200) die("put failed: " + (r ? std::to_string(r->status) : r.error().display()));
    return std::chrono::duration<double>(stop - start).count();
}

double curl_round(const std::string& url, const fs::path& file) {
    std::vector<std::string> argv = {"curl", "-sS", "-T", file.string()};
    // Gives curl the test CA to verify the sink's certificate chain against.
    if (url.starts_with("https:")) argv.insert(argv.end(), {"--cacert", pki("ca.pem")});
    // The empty "Expect:" stops curl from sending Expect: 100-continue and waiting for the interim
    // reply before the body.
    argv.insert(argv.end(), {"--http1.1", "-H", "Expect:", "-o", "/dev/null", url});
    // The measured span covers the curl process from launch to exit, so its start-up counts
    // towards curl's time.
    const auto start = std::chrono::steady_clock::now();
    auto out = support::run_command(argv);
    const auto stop = std::chrono::steady_clock::now();
    if (!out || out->exit_code() != 0) die("curl failed: " + (out ? out->err : out.error().display()));
    return std::chrono::duration<double>(stop - start).count();
}

// One round uploads with both, alternating which goes first, so a change of
// the machine's load hits both alike. The reported time is the client's.
void register_pass(const std::string& label, Sink& sink, const std::string& data, const fs::path& file) {
    const std::string url = sink.url("/upload");
    // The label, URL and file path are copied, but the data and the sink are captured by reference
    // and must outlive the benchmark run. One iteration times five repetitions gives the five
    // rounds per label.
    benchmark::RegisterBenchmark(("webclient_put_vs_curl/" + label).c_str(), [=, &data, &sink](benchmark::State& state) {
        for (auto _ : state) {
            // Both references stay valid while other keys are inserted, because std::map does not
            // move its elements.
            auto& client = g_rounds["a_webclient_put/" + label];
            auto& curl = g_rounds["b_curl_upload/" + label];
            double a, b, sink_a, sink_b;
            // The sink's CPU time for each upload: far below the upload's own
            // time shows that the sink is not what limits either side.
            auto timed = [&](auto run, double& sink_cpu) {
                sink.reset_counts();
                const double t = run();
                // The sink adds a request's CPU time before it writes the reply, so once the
                // upload has returned its work is already counted.
                sink_cpu = sink.cpu_seconds();
                return t;
            };
            // The number of stored rounds decides the order: the client goes first in rounds 0, 2
            // and 4, curl in 1 and 3.
            if (client.size() % 2 == 0) {
                a = timed([&] { return client_round(url, data); }, sink_a);
                b = timed([&] { return curl_round(url, file); }, sink_b);
            } else {
                b = timed([&] { return curl_round(url, file); }, sink_b);
                a = timed([&] { return client_round(url, data); }, sink_a);
            }
            client.push_back(a);
            curl.push_back(b);
            // With UseManualTime this value replaces the library's own timing, which would
            // otherwise include the curl upload too.
            state.SetIterationTime(a);
            state.counters["curl_s"] = b;
            state.counters["ratio"] = a / b;
            state.counters["sink_cpu_s_a"] = sink_a;
            state.counters["sink_cpu_s_b"] = sink_b;
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(data.size() * state.iterations()));
    })->Iterations(1)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMillisecond);
}

void summary(const std::vector<std::string>& labels) {
    std::printf("\nSummary (median of 5 rounds, MB/s = 10^6 bytes per second, %llu bytes per upload)\n",
                static_cast<unsigned long long>(g_bytes));
    for (const auto& label : labels) {
        const double a = median(g_rounds["a_webclient_put/" + label]);
        const double b = median(g_rounds["b_curl_upload/" + label]);
        // Rates divide bytes by seconds: 536870912 bytes in 0.5 s print as 1073.7 MB/s. The ratio
        // compares times, so above 1 means the client was slower. The guards print 0.0 for a label
        // without rounds, as when a benchmark filter skipped it.
        std::printf("  %-8s WebClient::put %10.1f MB/s   curl -T %10.1f MB/s   ratio %.3f (target <= 1.10)\n",
                    label.c_str(), a > 0 ? g_bytes / a / 1e6 : 0.0, b > 0 ? g_bytes / b / 1e6 : 0.0,
                    b > 0 ? a / b : 0.0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const char* small = std::getenv("ZORV_BENCH_SMALL");
    // Unset, empty and "0" all select the full 512 MiB.
    g_bytes = (small != nullptr && *small != '\0' && std::string(small) != "0") ? (16ull << 20) : (512ull << 20);

    std::string data(g_bytes, '\0');
    // The fixed seed yields the same bytes on every run.
    std::mt19937_64 rng(42);
    // Both sizes are multiples of 8, so the loop fills the buffer without leaving a tail of zeros.
    for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
        const std::uint64_t v = rng();
        std::memcpy(data.data() + i, &v, 8);
    }
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/zorv-put-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) die("cannot make a temporary directory");
    const fs::path dir = tmpl;
    const fs::path file = dir / "random.bin";
    {
        // The enclosing block closes the stream, which flushes the file before curl reads it.
        std::ofstream out(file, std::ios::binary);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        if (!out) die("cannot write " + file.string());
    }

    {
        // Both sinks live until the benchmarks have run, since registration only stores references
        // to them. Their destructors then join the server threads.
        Sink tls(bench_sink::TlsFiles{pki("leaf-chain.pem"), pki("leaf.key")});
        Sink plain;
        register_pass("https", tls, data, file);
        register_pass("http", plain, data, file);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    fs::remove_all(dir);
    // Needs only the recorded rounds, so the sinks and the directory can already be gone. The
    // labels must match those registered above.
    summary({"https", "http"});
    return 0;
}
