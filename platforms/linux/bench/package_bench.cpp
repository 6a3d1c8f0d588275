// Package verification of a set of files against a debsums-like baseline, on
// the same files in one run.
//
// The set: every distinct executable and mapped shared object (regular files)
// of the running processes, topped up to N files from /usr/bin and
// /usr/lib/x86_64-linux-gnu. N is ZORV_BENCH_CHILDREN (default 300; 10 when
// ZORV_BENCH_SMALL is set, which also cuts the set to N). Digests are taken
// before any timing.
//
// (a) A fresh verifier (detection not timed): `prefetch` of the set, then
//     `verify_package_file` for each file.
// (b) Per file: `dpkg -S <path>` (and the other /usr spelling when it names no
//     owner), the owner taken as the text before the first ':', its md5sums
//     list searched for the path's last word, then `md5sum -c` of a one-line
//     check file holding that digest and the file's path.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "multi_hasher/multi_hasher.hpp"
#include "platforms/linux/modules.hpp"
#include "platforms/linux/package_manager.hpp"
#include "platforms/linux/processes.hpp"
#include "support/command.hpp"
#include "support/host.hpp"
#include "support/testing/test_support.hpp"
#include "support/text.hpp"

namespace {

namespace fs = std::filesystem;
namespace pm = linux_survey::package_manager;

// Compares two ways of deciding which Debian package owns a file and whether its content still
// matches: the in-process verifier, and a dpkg plus md5sum pipeline run file by file. main
// collects and hashes the files into g_files, and each benchmark then walks that list in order,
// leaving one answer per file and its total seconds in globals. After both have run, main compares
// the answers index by index and prints the time ratio. g_files must therefore stay unchanged once
// the benchmarks start.
struct BenchFile {
    std::string path;
    std::vector<std::string> hashes;  // md5, sha1, sha256
};

std::vector<BenchFile> g_files;
std::string g_arch;
// Entry i in both answer lists belongs to g_files[i] and holds a package name, or nothing when the
// file was not confirmed. A list shorter than g_files tells main that its benchmark did not run.
std::vector<std::optional<std::string>> g_verifier_answers;
std::vector<std::optional<std::string>> g_baseline_answers;
double g_verifier_seconds = 0;
double g_baseline_seconds = 0;

// Works on the lstat mode, so a symlink counts as a link and is refused even when its target is a
// regular file. A path that cannot be examined is refused too.
bool is_plain_file(const std::string& path) {
    auto st = support::lstat_path(path);
    return st && S_ISREG(st->st_mode);
}

void add_mapped_objects(std::uint32_t pid, std::set<std::string>& out) {
    for (const auto& path : linux_survey::modules::mapped_module_paths(pid)) {
        if (is_plain_file(path)) out.insert(path);
    }
}

std::vector<std::string> plain_files_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error_code forms, a missing folder gives an empty list and an error midway keeps
    // what was found so far, instead of throwing.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (is_plain_file(it->path().native())) out.push_back(it->path().native());
    }
    // Directory order is unspecified; sorting makes the top-up pick the same files on each run
    // over an unchanged folder.
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> bench_paths(std::size_t wanted, bool cut) {
    std::set<std::string> set;
    for (const auto& process : linux_survey::processes::enumerate_processes(true)) {
        if (process.path && is_plain_file(process.path->native())) set.insert(process.path->native());
        add_mapped_objects(process.pid, set);
    }
    std::vector<std::string> paths(set.begin(), set.end());
    // Without `cut`, `wanted` is only a lower goal: 420 files from processes with 300 wanted stay
    // 420. With it, the first `wanted` paths in sorted order remain.
    if (cut && paths.size() > wanted) paths.resize(wanted);
    const auto bin = plain_files_in("/usr/bin");
    const auto lib = plain_files_in("/usr/lib/x86_64-linux-gnu");
    // Takes bin[0], lib[0], bin[1], lib[1] and so on, so neither folder dominates. The set refuses
    // files already taken from processes, and the size is tested again inside because the goal may
    // be reached between the two folders.
    for (std::size_t i = 0; paths.size() < wanted && (i < bin.size() || i < lib.size()); ++i) {
        for (const auto* dir : {&bin, &lib}) {
            if (i < dir->size() && paths.size() < wanted && set.insert((*dir)[i]).second) paths.push_back((*dir)[i]);
        }
    }
    return paths;
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// The owner as the text before the first ':' of `dpkg -S`, if it printed one.
std::optional<std::string> baseline_owner(const std::string& path) {
    auto out = support::run_command({"dpkg", "-S", path});
    if (!out || !support::is_valid_utf8(out->out)) return std::nullopt;
    // "coreutils: /usr/bin/ls" gives "coreutils", and "libc6:amd64: /usr/lib/..." gives "libc6",
    // losing the architecture. Output without a colon means no owner.
    const std::size_t colon = out->out.find(':');
    if (colon == std::string::npos) return std::nullopt;
    return out->out.substr(0, colon);
}

// The digest listed for `relative` (compared with each line's last word).
std::optional<std::string> baseline_digest(const std::string& owner, const std::string& relative) {
    const std::string info = "/var/lib/dpkg/info/";
    auto list = support::read_host_text(info + owner + ".md5sums");
    // Packages that can be installed for several architectures keep their list under a qualified
    // name such as libc6:amd64.md5sums, so the architecture cut off with the owner is put back
    // here.
    if (!list) list = support::read_host_text(info + owner + ":" + g_arch + ".md5sums");
    if (!list) return std::nullopt;
    std::size_t start = 0;
    while (start < list->size()) {
        // find gives npos on a last line without a newline; min turns that into the text's size,
        // and start then moves past it and ends the loop.
        const std::size_t end = std::min(list->find('\n', start), list->size());
        const auto words = support::split_whitespace(std::string_view(*list).substr(start, end - start));
        start = end + 1;
        if (!words.empty() && words.back() == relative) return std::string(words.front());
    }
    return std::nullopt;
}

std::optional<std::string> baseline_check(const BenchFile& file, const fs::path& check_file) {
    std::string spelled = file.path;
    auto owner = baseline_owner(spelled);
    if (!owner) {
        // On hosts where /bin is a link to /usr/bin, dpkg may have recorded either spelling:
        // "/usr/bin/ls" becomes "/bin/ls", and "/bin/ls" becomes "/usr/bin/ls".
        spelled = spelled.starts_with("/usr/") ? spelled.substr(4) : "/usr" + spelled;
        owner = baseline_owner(spelled);
    }
    if (!owner) return std::nullopt;
    // The lists hold paths without the leading slash, in the spelling dpkg knows, so `spelled` is
    // searched for and not file.path.
    auto digest = baseline_digest(*owner, spelled.substr(1));
    if (!digest) return std::nullopt;
    const int fd = ::open(check_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::nullopt;
    const bool written = support::write_all(fd, *digest + "  " + file.path + "\n").has_value();
    ::close(fd);
    if (!written) return std::nullopt;
    auto checked = support::run_command({"md5sum", "-c", "--status", check_file.native()});
    // --status silences md5sum, leaving the exit code as the only answer; a changed file thus
    // counts as not confirmed, like an unowned one.
    if (!checked || checked->exit_code() != 0) return std::nullopt;
    return owner->substr(0, owner->find(':'));
}

void BM_Verifier(benchmark::State& state) {
    for (auto _ : state) {
        auto verifier = pm::detect_package_manager();
        // Stopping before any answer is stored leaves the list empty, which makes main print that
        // no ratio is available.
        if (verifier->kind() != pm::PackageManager::Deb) {
            state.SkipWithError("not a dpkg host");
            return;
        }
        std::vector<std::string> paths;
        for (const auto& f : g_files) paths.push_back(f.path);
        g_verifier_answers.clear();
        // The clock starts after detection and after the path list is built, so only prefetch and
        // verification are charged.
        const auto started = std::chrono::steady_clock::now();
        verifier->prefetch(paths);
        for (const auto& f : g_files) {
            auto match = pm::verify_package_file(*verifier, f.path, f.hashes);
            g_verifier_answers.push_back(match ? std::optional(match->package.packageName) : std::nullopt);
        }
        g_verifier_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        state.SetIterationTime(g_verifier_seconds);
    }
    state.counters["files"] = static_cast<double>(g_files.size());
}

void BM_DebsumsLike(benchmark::State& state) {
    const support::testing::TempDir tmp;
    const fs::path check_file = tmp / "check.md5";
    for (auto _ : state) {
        g_baseline_answers.clear();
        const auto started = std::chrono::steady_clock::now();
        for (const auto& f : g_files) g_baseline_answers.push_back(baseline_check(f, check_file));
        g_baseline_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        state.SetIterationTime(g_baseline_seconds);
    }
    state.counters["files"] = static_cast<double>(g_files.size());
}

// The reported time is what SetIterationTime receives. One iteration keeps the library from
// repeating the whole set to fill its minimum time.
BENCHMARK(BM_Verifier)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_DebsumsLike)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    const bool small = std::getenv("ZORV_BENCH_SMALL") != nullptr;
    std::size_t wanted = small ? 10 : 300;
    if (const char* env = std::getenv("ZORV_BENCH_CHILDREN")) wanted = std::strtoull(env, nullptr, 10);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    if (!support::find_program("dpkg", support::default_search_path())) {
        fmt::print("dpkg is not installed: nothing to compare\n");
        return 0;
    }
    // The output ends in a newline, which would spoil the list's file name, so only the first line
    // is kept.
    if (auto arch = support::run_command({"dpkg", "--print-architecture"})) g_arch = first_line(arch->out);
    for (const auto& path : bench_paths(wanted, small)) {
        // A file that cannot be hashed is dropped here, before either side sees it, so both work
        // on the same list.
        auto hashes = multi_hasher::hash_file(path);
        if (hashes) g_files.push_back({path, {hashes->md5, hashes->sha1, hashes->sha256}});
    }
    fmt::print("{} files (running processes' executables and shared objects, topped up to {})\n", g_files.size(),
               wanted);

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    if (g_files.empty() || g_verifier_answers.size() != g_files.size() ||
        g_baseline_answers.size() != g_files.size() || g_verifier_seconds <= 0) {
        fmt::print("ratio: not available (a benchmark did not run)\n");
        return 0;
    }
    const double n = static_cast<double>(g_files.size());
    std::size_t managed = 0;
    std::vector<std::string> disagreements;
    for (std::size_t i = 0; i < g_files.size(); ++i) {
        if (g_verifier_answers[i]) ++managed;
        // Two empty answers compare equal, so a file neither side confirms is an agreement; one
        // name against none, or two different names, is listed.
        if (g_verifier_answers[i] != g_baseline_answers[i]) {
            disagreements.push_back(fmt::format("  {}: verifier {}, baseline {}", g_files[i].path,
                                                g_verifier_answers[i].value_or("none"),
                                                g_baseline_answers[i].value_or("none")));
        }
    }
    fmt::print("verifier (prefetch + verify):   {:.3f} s, {:.3f} ms per file, {} of {} managed\n",
               g_verifier_seconds, g_verifier_seconds / n * 1e3, managed, g_files.size());
    fmt::print("debsums-like (dpkg -S, md5sum): {:.3f} s, {:.3f} ms per file\n", g_baseline_seconds,
               g_baseline_seconds / n * 1e3);
    // Above 1 the verifier is faster: 6 s for the baseline against 0.6 s prints 10.0.
    fmt::print("ratio baseline / verifier:      {:.1f} (target: at least 5)\n",
               g_baseline_seconds / g_verifier_seconds);
    fmt::print("files on which they disagree:   {}\n", disagreements.size());
    for (const auto& line : disagreements) fmt::print("{}\n", line);
    return 0;
}
