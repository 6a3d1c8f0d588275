// The connections collector against `ss -4 -tanp`, on the same sockets in one
// run: this program and three socket helpers each hold listeners, accepted
// pairs and pairs in CLOSE-WAIT on loopback (about 3,000 sockets in all; a
// few hundred when ZORV_BENCH_SMALL is set). Prints the time per call of
// each and their ratio, then compares, for these four processes only, our
// (local, remote, state, pid) set with the one ss prints.
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platforms/linux/connections.hpp"
#include "platforms/linux/testing/loopback_sockets.hpp"
#include "support/command.hpp"
#include "support/testing/test_support.hpp"
#include "support/text.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Time spent in each contender over all its calls.
struct Tally {
    // The benchmark library may call a benchmark function several times while it settles on an
    // iteration count. These sums run across all those calls, so they can differ from the
    // library's own figures.
    double seconds = 0;
    std::uint64_t calls = 0;
    // Gives 0 when nothing ran, which avoids dividing by zero.
    double per_call() const { return calls == 0 ? 0 : seconds / static_cast<double>(calls); }
};
Tally g_collect;
Tally g_ss;
std::size_t g_items = 0;
std::string g_ss_output;

void BM_CollectConnections(benchmark::State& state) {
    for (auto _ : state) {
        const auto start = Clock::now();
        auto items = linux_survey::connections::collect_connections();
        // Read straight after the call, so the bookkeeping below and the freeing of `items` stay
        // out of the tally.
        g_collect.seconds += std::chrono::duration<double>(Clock::now() - start).count();
        ++g_collect.calls;
        g_items = items.size();
        benchmark::DoNotOptimize(items);
    }
    state.counters["items"] = static_cast<double>(g_items);
}

void BM_Ss(benchmark::State& state) {
    for (auto _ : state) {
        const auto start = Clock::now();
        // The measured time includes starting the ss process and gathering its output, not just
        // its socket listing.
        auto out = support::run_command({"ss", "-4", "-tanp"});
        g_ss.seconds += std::chrono::duration<double>(Clock::now() - start).count();
        ++g_ss.calls;
        if (!out) {
            // SkipWithError marks the run as failed but does not leave the loop, hence the break.
            state.SkipWithError(out.error().display().c_str());
            break;
        }
        g_ss_output = std::move(out->out);
    }
    // Counts the lines of the last output kept, ss's header line among them, so it is not a plain
    // socket count.
    state.counters["lines"] = static_cast<double>(std::count(g_ss_output.begin(), g_ss_output.end(), '\n'));
}

BENCHMARK(BM_CollectConnections)->Unit(benchmark::kMillisecond)->UseRealTime();
// Wall time is needed for ss: its work is done in another process, whose CPU time is not charged
// to the benchmark's thread.
BENCHMARK(BM_Ss)->Unit(benchmark::kMillisecond)->UseRealTime();

// "127.0.0.1:80" from ss's "127.0.0.1:80" or "0.0.0.0:*" (port 0).
std::string ss_endpoint(std::string_view text) {
    // The last colon is the one before the port, so an address that contains colons itself stays
    // in one piece.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::string(text);
    std::string_view port = text.substr(colon + 1);
    return std::string(text.substr(0, colon)) + ":" + (port == "*" ? "0" : std::string(port));
}

// Maps the ss names that differ from the collector's; others, such as LISTEN or CLOSE-WAIT, pass
// through unchanged.
std::string ss_state(std::string_view state) {
    if (state == "ESTAB") return "ESTABLISHED";
    if (state == "SYN-RECV") return "SYN-RECEIVED";
    if (state == "UNCONN") return "CLOSED";
    return std::string(state);
}

// The lowest pid of a users:(("name",pid=N,fd=M),...) column.
std::optional<std::uint32_t> ss_lowest_pid(std::string_view users) {
    std::optional<std::uint32_t> lowest;
    // For `users:(("a",pid=812,fd=3),("b",pid=97,fd=3))` this keeps 812, then replaces it with 97.
    // One pid per socket is needed because a comparison key holds just one.
    for (std::size_t at = users.find("pid="); at != std::string_view::npos; at = users.find("pid=", at + 4)) {
        std::uint32_t pid = 0;
        std::size_t i = at + 4;
        for (; i < users.size() && users[i] >= '0' && users[i] <= '9'; ++i) pid = pid * 10 + (users[i] - '0');
        // No digit followed "pid=". Without this skip, the untouched 0 would win as the lowest
        // pid.
        if (i == at + 4) continue;
        if (!lowest || pid < *lowest) lowest = pid;
    }
    return lowest;
}

std::set<std::string> ss_set(const std::string& output, const std::set<std::uint32_t>& pids) {
    std::set<std::string> out;
    std::string_view rest = output;
    bool header = true;
    while (!rest.empty()) {
        const std::size_t eol = rest.find('\n');
        const std::string_view line = rest.substr(0, eol);
        // A last line without a newline has `eol` at npos; it is still handled, and the emptied
        // `rest` ends the loop.
        rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
        if (std::exchange(header, false)) continue;
        const auto words = support::split_whitespace(line);
        // The columns are state, two queue sizes, local address, peer address and users. A row
        // without the users column has no pid to filter by and is dropped.
        if (words.size() < 6) continue;
        const auto pid = ss_lowest_pid(words[5]);
        if (!pid || !pids.contains(*pid)) continue;
        out.insert(fmt::format("{} {} {} {}", ss_endpoint(words[3]), ss_endpoint(words[4]), ss_state(words[0]), *pid));
    }
    return out;
}

std::set<std::string> our_set(const std::vector<linux_survey::connections::ConnectionItem>& items,
                              const std::set<std::uint32_t>& pids) {
    std::set<std::string> out;
    for (const auto& item : items) {
        if (!pids.contains(item.pid)) continue;
        out.insert(fmt::format("{}:{} {}:{} {} {}", item.localAddr, item.localPort, item.remoteAddr, item.remotePort,
                               item.state, item.pid));
    }
    return out;
}

void print_difference(const char* title, const std::set<std::string>& a, const std::set<std::string>& b) {
    std::vector<std::string> only;
    // set_difference needs both ranges sorted, which std::set iteration provides. The count
    // printed is the full one, while at most 10 entries are listed.
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(only));
    fmt::print("{}: {}\n", title, only.size());
    for (std::size_t i = 0; i < only.size() && i < 10; ++i) fmt::print("  {}\n", only[i]);
}

}  // namespace

int main(int argc, char** argv) {
    // Only the variable's presence counts; an empty value also selects the small run.
    const bool small = std::getenv("ZORV_BENCH_SMALL") != nullptr;
    // Per process: listeners, accepted pairs, pairs in CLOSE-WAIT (two
    // sockets a pair): 750 sockets, or 75 in a smoke run.
    const unsigned long listeners = small ? 5 : 50;
    // A pair is two sockets, so the full run has 50 + 2 * 250 + 2 * 100 = 750 per process and
    // 3,000 over the four processes.
    const unsigned long pairs = small ? 25 : 250;
    const unsigned long half_closed = small ? 10 : 100;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    // Comes before the first socket is opened, because each one takes a descriptor that counts
    // against the limit.
    const rlim_t limit = socket_testing::raise_open_file_limit();
    socket_testing::LoopbackSockets own;
    if (!own.open(listeners, pairs, half_closed)) {
        fmt::print("cannot open this program's sockets (open-file limit {}): {}\n", limit, own.error());
        return 1;
    }
    std::set<std::uint32_t> pids = {static_cast<std::uint32_t>(::getpid())};
    std::vector<std::unique_ptr<support::testing::Child>> helpers;
    std::size_t sockets = own.count();
    for (int i = 0; i < 3; ++i) {
        helpers.push_back(std::make_unique<support::testing::Child>(
            ZORV_SOCKET_HELPER,
            std::vector<std::string>{"socket_helper", std::to_string(listeners), std::to_string(pairs),
                                     std::to_string(half_closed)},
            support::testing::ChildOptions{{}, true}));
        auto& helper = *helpers.back();
        // Waiting for the helper's "ready" line, for up to 60 seconds, keeps the measurements from
        // starting before it has reported its sockets.
        auto line = helper.next_line(Clock::now() + std::chrono::seconds(60));
        if (!helper.started() || !line || !line->starts_with("ready ")) {
            fmt::print("socket helper {} did not start: {}\n", i + 1, line.value_or("no output"));
            return 1;
        }
        // Skips the six characters of "ready ", so "ready 750" adds 750.
        sockets += std::stoul(line->substr(6));
        pids.insert(static_cast<std::uint32_t>(helper.pid()));
    }
    fmt::print("{} loopback sockets held by this program and three socket helpers (open-file limit {})\n", sockets,
               limit);

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // The sanity comparison, on one fresh call of each.
    const auto items = linux_survey::connections::collect_connections();
    auto ss = support::run_command({"ss", "-4", "-tanp"});
    // Done after both listings are taken, so the helpers are not told to finish while their
    // sockets are still being compared.
    for (auto& helper : helpers) helper->close_stdin();

    // A benchmark filter on the command line can leave either side without calls, and the ratio
    // would then divide by zero or mean nothing.
    if (g_collect.calls == 0 || g_ss.calls == 0 || !ss) {
        fmt::print("ratio: not available ({})\n", ss ? "a benchmark did not run" : ss.error().display());
        return 0;
    }
    fmt::print("collect_connections(): {:.3f} ms per call ({} items)\n", g_collect.per_call() * 1e3, items.size());
    fmt::print("ss -4 -tanp:           {:.3f} ms per call\n", g_ss.per_call() * 1e3);
    // Below 1.0 the collector is faster: 3 ms against 6 ms gives 0.500. The target is only printed
    // and does not affect the exit code.
    fmt::print("ratio collector / ss:  {:.3f} (target: at most 1.0)\n", g_collect.per_call() / g_ss.per_call());

    const auto ours = our_set(items, pids);
    const auto theirs = ss_set(ss->out, pids);
    fmt::print("sockets of the benchmark's processes: ours {}, ss {}, {}\n", ours.size(), theirs.size(),
               ours == theirs ? "the same set" : "the sets differ");
    // Differing sets are reported but still end in exit code 0, as sockets can change state
    // between the two listings.
    if (ours != theirs) {
        print_difference("only ours", ours, theirs);
        print_difference("only ss", theirs, ours);
    }
    return 0;
}
