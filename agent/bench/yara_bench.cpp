// File scans with YARA rules: a script's `zorv.yara` loop against the `yara`
// tool over the same file list.
//
//   ScanList  (a) Ours: one extension run (prepare_extension + run_extension
//             in this process) makes `zorv.yara.new()`, adds the rule set
//             once, scans each path of the list file (read with `io.lines`)
//             and adds up `#matches`.
//             (b) Theirs: `yara -p 1 --scan-list rules.yar list.txt` as a
//             child with standard output to a pipe (one scanning thread, like
//             the script).
//             Target: ratio a / b at most 1.2.
//             Reported only: (a) compiling the rules for every scan (an empty
//             `add_rule` before each drops the kept rules), and `yara` with
//             its default thread count.
//
// Data: the regular files under ZORV_BENCH_TREE (default /usr/bin), sorted;
// ZORV_BENCH_SMALL=1 takes the first 20 (a smoke run for CI; no timing
// decides anything there). Rules: an ELF header test, two plain strings, a
// `nocase` pair and a regular expression. One untimed run of each warms the
// page cache; then five rounds each, in turns, and their medians. Before the
// timing, the rule names per file of (a) are checked against the tool's
// lines: a difference fails the benchmark.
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
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "agent/bench/bench_util.hpp"
#include "agent/extensions/extension_run.hpp"
#include "support/command.hpp"
#include "support/log.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int ROUNDS = 5;
constexpr std::size_t SMALL_FILES = 20;

constexpr const char* BENCH_RULES =
    "rule elf_header { condition: uint32(0) == 0x464c457f }\n"
    "rule gnu_project { strings: $a = \"Free Software Foundation\" condition: $a }\n"
    "rule usage_text { strings: $a = \"Usage:\" condition: $a }\n"
    "rule help_and_version { strings: $a = \"--help\" nocase $b = \"--VERSION\" nocase condition: $a and $b }\n"
    "rule web_address { strings: $r = /https?:\\/\\/[a-z0-9.-]+\\.(org|com)/ condition: $r }\n";


// `text` as a Lua long string literal.
std::string yara_bench_literal(const std::string& text) {
    std::string level;
    while (text.find("]" + level + "]") != std::string::npos) level += "=";
    return "[" + level + "[" + text + "]" + level + "]";
}

// The rule file and the list file in a fresh temporary directory, removed
// with the object.
class ScanData {
public:
    ScanData() {
        std::string tmpl = fs::temp_directory_path().native() + "/zorv-yara-bench-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        dir_ = tmpl;
        const char* tree = std::getenv("ZORV_BENCH_TREE");
        const fs::path root = tree && *tree ? tree : "/usr/bin";
        std::error_code ec;
        for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
             !ec && it != end; it.increment(ec)) {
            std::error_code type_ec;
            if (it->is_regular_file(type_ec) && !it->is_symlink(type_ec)) files_.push_back(it->path().string());
        }
        std::sort(files_.begin(), files_.end());
        // Paths with a line feed cannot go into a list file.
        std::erase_if(files_, [](const std::string& f) { return f.find('\n') != std::string::npos; });
        if (bench_util::small_run() && files_.size() > SMALL_FILES) files_.resize(SMALL_FILES);
        std::ofstream(rules_path(), std::ios::binary) << BENCH_RULES;
        std::ofstream list(list_path(), std::ios::binary);
        for (const auto& f : files_) list << f << '\n';
    }
    ~ScanData() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    ScanData(const ScanData&) = delete;
    ScanData& operator=(const ScanData&) = delete;

    fs::path rules_path() const { return dir_ / "rules.yar"; }
    fs::path list_path() const { return dir_ / "list.txt"; }
    std::size_t file_count() const { return files_.size(); }

private:
    fs::path dir_;
    std::vector<std::string> files_;
};

// The script of (a). `per_match` is Lua run for each match `name` of `path`;
// `each_scan` runs before each scan.
std::string scan_script(const ScanData& data, const std::string& each_scan, const std::string& per_match) {
    return "local y = zorv.yara.new()\n"
           "y:add_rule(" + yara_bench_literal(BENCH_RULES) + ")\n"
           "local n = 0\n"
           "for path in io.lines(" + yara_bench_literal(data.list_path().string()) + ") do\n"
           "  " + each_scan + "\n"
           "  local m = y:scan(path)\n"
           "  if m then\n"
           "    n = n + #m\n"
           "    for _, name in ipairs(m) do " + per_match + " end\n"
           "  end\n"
           "end\n"
           "zorv.out(tostring(n))\n";
}

// One extension run of `script`; its output entries, or nothing when it failed.
std::optional<std::vector<std::string>> run_script(const std::string& script) {
    const bench_util::StdoutToNull quiet;
    agent::extensions::ExtensionDefinition definition;
    definition.body = script;
    auto result =
        agent::extensions::run_extension(agent::extensions::prepare_extension({}, definition, std::nullopt));
    if (!result.success) return std::nullopt;
    std::vector<std::string> entries;
    for (auto& entry : result.output) entries.push_back(std::move(entry.entry));
    return entries;
}

// The tool's standard output for the list, or nothing when it did not run.
std::optional<std::string> run_yara(const ScanData& data, bool one_thread) {
    std::vector<std::string> argv = {"yara"};
    if (one_thread) {
        argv.push_back("-p");
        argv.push_back("1");
    }
    argv.insert(argv.end(), {"--scan-list", data.rules_path().string(), data.list_path().string()});
    auto out = support::run_command(argv);
    if (!out || !out->exit_code()) return std::nullopt;
    return std::move(out->out);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}



void ScanList(benchmark::State& state) {
    // The run's logging stays off: only the scans are timed.
    support::log::replace_sink(nullptr);
    const ScanData data;
    if (data.file_count() == 0) {
        state.SkipWithError("no files to scan");
        return;
    }
    // The check: the same rule names per file, "<rule> <path>" as the tool prints them.
    const auto listed = run_script(scan_script(data, "", "zorv.out(name .. ' ' .. path)"));
    const auto tool = run_yara(data, true);
    if (!listed || !tool) {
        state.SkipWithError(!listed ? "the extension run failed" : "yara did not run (is the yara package installed?)");
        return;
    }
    std::multiset<std::string> ours(listed->begin(), listed->end() - 1);
    const auto tool_lines = lines_of(*tool);
    const std::multiset<std::string> theirs(tool_lines.begin(), tool_lines.end());
    if (ours != theirs) {
        state.SkipWithError("the match lists differ from the yara tool's");
        return;
    }
    const long long matches = std::atoll(listed->back().c_str());
    if (matches != static_cast<long long>(tool_lines.size())) {
        state.SkipWithError("the match count differs from the yara tool's lines");
        return;
    }

    const std::string kept = scan_script(data, "", "");
    const std::string compiled_each = scan_script(data, "y:add_rule('')", "");
    bool failed = false;
    const auto ours_run = [&](const std::string& script) {
        return [&failed, &script] { failed |= !run_script(script); };
    };
    const auto tool_run = [&](bool one_thread) { return [&failed, &data, one_thread] { failed |= !run_yara(data, one_thread); }; };

    double a = 0, b = 0, a_compiled_each = 0, b_default_threads = 0;
    for (auto _ : state) {
        // Warm-up: the files in the page cache for both.
        ours_run(kept)();
        tool_run(true)();
        std::vector<double> as, bs, cs, ds;
        for (int i = 0; i < ROUNDS; ++i) {
            as.push_back(bench_util::seconds_of(ours_run(kept)));
            bs.push_back(bench_util::seconds_of(tool_run(true)));
            cs.push_back(bench_util::seconds_of(ours_run(compiled_each)));
            ds.push_back(bench_util::seconds_of(tool_run(false)));
        }
        a = bench_util::median(std::move(as));
        b = bench_util::median(std::move(bs));
        a_compiled_each = bench_util::median(std::move(cs));
        b_default_threads = bench_util::median(std::move(ds));
    }
    if (failed) state.SkipWithError("a timed run failed");
    state.counters["files"] = static_cast<double>(data.file_count());
    state.counters["matches"] = static_cast<double>(matches);
    state.counters["ours_ms"] = a * 1e3;
    state.counters["yara_p1_ms"] = b * 1e3;
    state.counters["ratio"] = b > 0 ? a / b : 0;
    state.counters["compile_each_ms"] = a_compiled_each * 1e3;
    state.counters["compile_each_ratio"] = b > 0 ? a_compiled_each / b : 0;
    state.counters["yara_default_threads_ms"] = b_default_threads * 1e3;
    std::printf("yara_bench: %zu files, %lld matches; ours %.3f s, yara -p 1 %.3f s, ratio %.2f; "
                "compiling for each scan %.3f s (ratio %.2f); yara with its default threads %.3f s\n",
                data.file_count(), matches, a, b, b > 0 ? a / b : 0, a_compiled_each,
                b > 0 ? a_compiled_each / b : 0, b_default_threads);
}
BENCHMARK(ScanList)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
