// Extension runs against Debian's stand-alone Lua interpreter.
//
//   OutputHeavy    (a) 10^6 lines built from the counter (concatenation and
//                  string.format) passed to `zorv.out`, or to `print` in the
//                  interpreter. Ours: prepare_extension + run_extension in this
//                  process, standard output to /dev/null, logging at info.
//                  Theirs: `lua5.3 <file>` as a child, standard output to
//                  /dev/null, spawn to reap. Target: ratio at most 1.2.
//   MixedCompute   (b) strings, tables and calls, no output; the same two ways.
//                  Target: ratio at most 1.2.
//   HookCost       (c) a pure arithmetic loop in our state with the stop hook
//                  on and off; reported only (the hook's worst case).
//   ListingEager   (d) `zorv.fs.ls(T, {"recurse"})` writing each entry's path,
//                  size and modification time to /dev/null, against
//                  `find -L T -printf '%p %s %T@\n'` as a child (spawn to
//                  reap). Both follow links and stat every entry; their
//                  counts differ by the loop links, which find reports instead
//                  of listing. Target: ratio at most 1.5.
//   ListingStream  (e) the same through `zorv.fs.ls_stream`, against
//                  `find -L T -type f -printf ...`; reported only.
//                  T is ZORV_BENCH_TREE (default /usr); one untimed warm-up
//                  pass of each before the rounds.
//
// Each runs the same script file both ways, five rounds each in turns, and
// reports the medians and their ratio. ZORV_BENCH_SMALL=1 makes the counts small (a smoke
// run for CI; no timing decides anything there); the listings then run on a
// generated tree of 2,000 entries.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "agent/bench/bench_util.hpp"
#include "agent/extensions/extension_run.hpp"
#include "agent/logging.hpp"
#include "response/chunk.hpp"
#include "response/lua_state.hpp"
#include "support/command.hpp"
#include "support/log.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int ROUNDS = 5;


long long count(long long full) { return bench_util::small_run() ? full / 100 : full; }

// A script file in a fresh temporary directory, removed with the object.
class ScriptFile {
public:
    explicit ScriptFile(const std::string& text) {
        std::string tmpl = fs::temp_directory_path().native() + "/zorv-extension-bench-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        dir_ = tmpl;
        path_ = dir_ / "script.lua";
        std::ofstream(path_, std::ios::binary) << text;
        text_ = text;
    }
    ~ScriptFile() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    const fs::path& path() const { return path_; }
    const std::string& text() const { return text_; }

private:
    fs::path dir_, path_;
    std::string text_;
};

// The agent's logger at info, its standard output on /dev/null and no file.
class InfoLogging {
public:
    InfoLogging() : null_fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {
        agent::LoggingSettings s;
        s.level = support::log::Level::Info;
        s.stdout_fd = null_fd_;
        logger_ = std::make_shared<agent::LogDispatcher>(std::move(s));
        support::log::replace_sink(logger_);
        support::log::set_max_level(logger_->max_level());
    }
    ~InfoLogging() {
        support::log::replace_sink(nullptr);
        logger_.reset();
        ::close(null_fd_);
    }
    InfoLogging(const InfoLogging&) = delete;
    InfoLogging& operator=(const InfoLogging&) = delete;

private:
    int null_fd_;
    std::shared_ptr<agent::LogDispatcher> logger_;
};



// The medians of `ROUNDS` rounds of each, taken in turns so that a change in
// the machine's load falls on both alike.
std::pair<double, double> medians_in_turns(const std::function<void()>& first, const std::function<void()>& second) {
    std::vector<double> a, b;
    for (int i = 0; i < ROUNDS; ++i) {
        a.push_back(bench_util::seconds_of(first));
        b.push_back(bench_util::seconds_of(second));
    }
    return {bench_util::median(std::move(a)), bench_util::median(std::move(b))};
}

// Ours: one extension run of the file's text, in this process.
void run_ours(const ScriptFile& script, benchmark::State& state) {
    bench_util::StdoutToNull quiet;
    agent::extensions::ExtensionDefinition definition;
    definition.body = script.text();
    auto result = agent::extensions::run_extension(
        agent::extensions::prepare_extension({}, definition, std::nullopt));
    if (!result.success) state.SkipWithError("the extension run failed");
    benchmark::DoNotOptimize(result);
}

// Theirs: `lua5.3 <file>` as a child with standard output on /dev/null.
void run_theirs(const ScriptFile& script, benchmark::State& state) {
    auto out = support::run_command({"sh", "-c", "exec lua5.3 \"$1\" >/dev/null", "sh", script.path().string()});
    if (!out || out->exit_code() != 0) state.SkipWithError("lua5.3 failed (is the lua5.3 package installed?)");
}

void compare(benchmark::State& state, const std::string& text) {
    const ScriptFile script(text);
    InfoLogging logging;
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        std::tie(ours, theirs) =
            medians_in_turns([&] { run_ours(script, state); }, [&] { run_theirs(script, state); });
    }
    state.counters["ours_ms"] = ours * 1e3;
    state.counters["lua5.3_ms"] = theirs * 1e3;
    state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
}

void OutputHeavy(benchmark::State& state) {
    compare(state, "local out = zorv and zorv.out or print\n"
                   "for i = 1, " + std::to_string(count(1'000'000)) + " do\n"
                   "  out(\"line \" .. i .. \" \" .. string.format(\"%08x %5.2f\", i, i / 7))\n"
                   "end\n");
}
BENCHMARK(OutputHeavy)->Iterations(1)->Unit(benchmark::kMillisecond);

void MixedCompute(benchmark::State& state) {
    compare(state, "local function weight(s, n) return #s * 3 + n % 11 end\n"
                   "local words, total = {}, 0\n"
                   "for i = 1, " + std::to_string(count(1'000'000)) + " do\n"
                   "  local s = string.format(\"%d-%s\", i, tostring(i * 3)) .. \"x\"\n"
                   "  words[#words + 1] = s:sub(2, 5)\n"
                   "  total = total + weight(s, i)\n"
                   "  if #words > 1000 then table.sort(words) words = {} end\n"
                   "end\n"
                   "assert(total > 0)\n");
}
BENCHMARK(MixedCompute)->Iterations(1)->Unit(benchmark::kMillisecond);

// One run of `code` in a bare state, with or without the stop hook.
double arithmetic_run(const std::string& code, bool hooked) {
    auto state = response::LuaState::create();
    if (!state) std::abort();
    if (!hooked) lua_sethook(state->get(), nullptr, 0, 0);
    return bench_util::seconds_of([&] {
        if (!response::run_chunk(*state, code, "=extension")) std::abort();
    });
}

void HookCost(benchmark::State& state) {
    const std::string code = "local s = 0\nfor i = 1, " + std::to_string(count(100'000'000)) +
                             " do s = s + i % 7 end\nassert(s > 0)\n";
    double on = 0, off = 0;
    for (auto _ : state) {
        std::vector<double> ons, offs;
        for (int i = 0; i < ROUNDS; ++i) {
            ons.push_back(arithmetic_run(code, true));
            offs.push_back(arithmetic_run(code, false));
        }
        on = bench_util::median(std::move(ons));
        off = bench_util::median(std::move(offs));
    }
    state.counters["hook_on_ms"] = on * 1e3;
    state.counters["hook_off_ms"] = off * 1e3;
    state.counters["ratio"] = off > 0 ? on / off : 0;
}
BENCHMARK(HookCost)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- Listings ---------------------------------------------------------------

// The tree the listings walk: ZORV_BENCH_TREE (default /usr), or under
// ZORV_BENCH_SMALL a generated one of 2,000 entries (40 directories of 49
// files, one of them holding a link back to the top), removed with the object.
class ListingTree {
public:
    ListingTree() {
        if (!bench_util::small_run()) {
            const char* tree = std::getenv("ZORV_BENCH_TREE");
            path_ = tree && *tree ? tree : "/usr";
            return;
        }
        std::string tmpl = fs::temp_directory_path().native() + "/zorv-listing-bench-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        generated_ = tmpl;
        path_ = tmpl;
        for (int d = 0; d < 40; ++d) {
            const fs::path dir = generated_ / ("dir" + std::to_string(d));
            fs::create_directory(dir);
            for (int f = 0; f < 49; ++f) std::ofstream(dir / ("file" + std::to_string(f))) << std::string(f, 'x');
        }
        fs::create_directory_symlink("..", generated_ / "dir0" / "loop");
    }
    ~ListingTree() {
        std::error_code ec;
        if (!generated_.empty()) fs::remove_all(generated_, ec);
    }
    ListingTree(const ListingTree&) = delete;
    ListingTree& operator=(const ListingTree&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
    fs::path generated_;
};

// `text` as a Lua long string literal.
std::string lua_literal(const std::string& text) {
    std::string level;
    while (text.find("]" + level + "]") != std::string::npos) level += "=";
    return "[" + level + "[" + text + "]" + level + "]";
}

// Ours: one extension run of `script` in this process; fails the benchmark
// when the run fails.
void run_script(const std::string& script, benchmark::State& state) {
    agent::extensions::ExtensionDefinition definition;
    definition.body = script;
    auto result = agent::extensions::run_extension(
        agent::extensions::prepare_extension({}, definition, std::nullopt));
    if (!result.success) state.SkipWithError("the listing run failed");
    benchmark::DoNotOptimize(result);
}

// Theirs: `find -L <tree> <tests...> -printf <format>` with its output on
// /dev/null (its complaints about loops too).
void run_find(const std::string& tree, const std::string& tests, const std::string& format) {
    (void)support::run_command({"sh", "-c", "exec find -L \"$1\" " + tests + " -printf \"$2\" >/dev/null 2>&1", "sh",
                                tree, format});
}

// The number of lines `find` prints for `tests`.
long long find_count(const std::string& tree, const std::string& tests) {
    auto out = support::run_command(
        {"sh", "-c", "find -L \"$1\" " + tests + " -printf x 2>/dev/null | wc -c", "sh", tree});
    return out ? std::atoll(out->out.c_str()) : -1;
}

// The number of entries a script's listing gives: it prints the count.
long long listing_count(const std::string& count_script) {
    bench_util::StdoutToNull quiet;
    agent::extensions::ExtensionDefinition definition;
    definition.body = count_script;
    auto result =
        agent::extensions::run_extension(agent::extensions::prepare_extension({}, definition, std::nullopt));
    if (!result.success || result.output.empty()) return -1;
    return std::atoll(result.output.back().entry.c_str());
}

void compare_listing(benchmark::State& state, const std::string& script, const std::string& count_script,
                     const std::string& find_tests) {
    const ListingTree tree;
    const std::string t = lua_literal(tree.path());
    const auto expand = [&t](std::string text) {
        for (auto at = text.find("$T"); at != std::string::npos; at = text.find("$T", at + t.size()))
            text.replace(at, 2, t);
        return text;
    };
    const std::string ours_script = expand(script);
    const std::string format = "%p %s %T@\\n";
    InfoLogging logging;
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        // Warm-up: the tree's metadata in the cache for both.
        run_script(ours_script, state);
        run_find(tree.path(), find_tests, format);
        std::tie(ours, theirs) = medians_in_turns([&] { run_script(ours_script, state); },
                                                  [&] { run_find(tree.path(), find_tests, format); });
    }
    state.counters["ours_ms"] = ours * 1e3;
    state.counters["find_ms"] = theirs * 1e3;
    state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
    state.counters["ours_entries"] = static_cast<double>(listing_count(expand(count_script)));
    state.counters["find_entries"] = static_cast<double>(find_count(tree.path(), find_tests));
}

void ListingEager(benchmark::State& state) {
    compare_listing(state,
                    "local o = io.open(\"/dev/null\", \"w\")\n"
                    "for _, e in ipairs(zorv.fs.ls($T, {\"recurse\"})) do\n"
                    "  o:write(e:path() or \"\", \" \", e:size(), \" \", e:modified() or \"\", \"\\n\")\n"
                    "end\n",
                    "zorv.out(#zorv.fs.ls($T, {\"recurse\"}))\n", "");
}
BENCHMARK(ListingEager)->Iterations(1)->Unit(benchmark::kMillisecond);

void ListingStream(benchmark::State& state) {
    compare_listing(state,
                    "local o = io.open(\"/dev/null\", \"w\")\n"
                    "local it = zorv.fs.ls_stream($T, {\"recurse\"})\n"
                    "for e in function() return it:next() end do\n"
                    "  o:write(e:path() or \"\", \" \", e:size(), \" \", e:modified() or \"\", \"\\n\")\n"
                    "end\n",
                    "local n, it = 0, zorv.fs.ls_stream($T, {\"recurse\"})\n"
                    "while it:next() do n = n + 1 end\n"
                    "zorv.out(n)\n",
                    "-type f");
}
BENCHMARK(ListingStream)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
