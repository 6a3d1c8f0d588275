// Whole surveys of a fixture host, written as archives and compared member
// by member with the expected archives under tests/survey/golden/<case>.
//
// The fixture's programs, libraries and scripts (tests/survey/fixture) are
// copied to the fixed path /run/survey-fixture inside a private mount
// namespace, so their paths, digests and packages are the same on every
// machine; /proc entries, links and times are made at test time under the
// host root. ZORV_UPDATE_GOLDEN=1 rewrites the expected files.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/survey/driver.hpp"
#include "agent/survey/standalone.hpp"
#include "agent/survey/standalone_archive.hpp"
#include "agent_types/survey/results_stream.hpp"
#include "compressor/compressor.hpp"
#include "multi_hasher/multi_hasher.hpp"
#include "platforms/linux/tests/proc_fixture.hpp"
#include "support/testing/tar_members.hpp"
#include "support/testing/test_support.hpp"
#include "tests/rig/fake_host.hpp"
#include "tests/rig/namespace.hpp"

namespace {

namespace fs = std::filesystem;
using proc_testing::FakeProc;
using support::testing::TempDir;

const fs::path kFixtureMount = "/run/survey-fixture";
constexpr std::int64_t kFileTime = 1'650'000'000;
// 2022-01-03 17:55:10.25 UTC.
const support::UtcTime kSurveyStart{1'641'232'510, 250'000'000};

fs::path survey_data_dir() { return fs::path(ZORV_TEST_DATA_DIR) / ".." / ".." / ".." / "tests" / "survey"; }

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_all(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string hex(const std::string& bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out += fmt::format("{:02x}", static_cast<unsigned char>(bytes[i]));
        if (i % 32 == 31) out += '\n';
    }
    return out;
}

// The keys whose values are times: they are compared as a placeholder.
bool is_time_key(const std::string& key) {
    static const std::vector<std::string> names = {"startTime", "endTime", "started", "created", "modified",
                                                   "executedOn", "modifiedOn", "foundOn"};
    for (const auto& name : names)
        if (key == name) return true;
    return key.ends_with("Time");
}

// Texts longer than this are kept in the expected files by length and
// digest, so a multi-megabyte command line is still compared exactly.
constexpr std::size_t kLongText = 4096;

void blank_times(nlohmann::ordered_json& value) {
    if (value.is_object()) {
        for (auto& [key, inner] : value.items()) {
            if (is_time_key(key) && (inner.is_string() || inner.is_number())) {
                inner = "<time>";
            } else if (inner.is_string() && inner.get_ref<const std::string&>().size() > kLongText) {
                const auto& text = inner.get_ref<const std::string&>();
                inner = fmt::format("<{} bytes, sha256 {}>", text.size(), multi_hasher::sha256_hex(text));
            } else {
                blank_times(inner);
            }
        }
    } else if (value.is_array()) {
        for (auto& inner : value) blank_times(inner);
    }
}

// The gunzipped member's lines, each re-written with its times blanked (keys
// keep their order).
std::string normalised_lines(const std::string& gz, std::string& failures, const std::string& name) {
    auto text = compressor::decompress(std::string_view(gz));
    if (!text) {
        failures += name + ": not gzip: " + text.error().display() + "\n";
        return {};
    }
    std::string out;
    std::size_t at = 0;
    while (at < text->size()) {
        const std::size_t end = text->find('\n', at);
        const std::string line = text->substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text->size() : end + 1;
        auto parsed = nlohmann::ordered_json::parse(line, nullptr, false);
        if (parsed.is_discarded()) {
            failures += name + ": a line that is not JSON\n";
            continue;
        }
        blank_times(parsed);
        out += parsed.dump() + "\n";
    }
    return out;
}

// The 512-byte header of the member `name` (empty when there is none).
std::string header_of(const std::string& tar, const std::string& name) {
    for (std::size_t at = 0; at + 512 <= tar.size();) {
        const std::string header = tar.substr(at, 512);
        if (header == std::string(512, '\0')) break;
        if (header.substr(0, header.find('\0')) == name) return header;
        const std::size_t size = std::stoull(header.substr(124, 11), nullptr, 8);
        at += 512 + (size + 511) / 512 * 512;
    }
    return {};
}

std::string sorted_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

// ---------------------------------------------------------------------------
// The fixture host.

std::string stat_line(std::uint32_t pid, const std::string& name, std::uint32_t ppid) {
    return fmt::format("{} ({}) S {} {} {} 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 42\n", pid, name, ppid, pid, pid);
}

std::string at_fixture(const std::string& relative) { return (kFixtureMount / relative).native(); }

std::string nul_joined(const std::vector<std::string>& argv) {
    std::string out;
    for (const auto& item : argv) out += item + '\0';
    return out;
}

// An ELF image at the start of an executable anonymous region.
std::string elf_region() {
    std::string bytes(4096, '\0');
    bytes.replace(0, 4, std::string("\x7f" "ELF", 4));
    for (std::size_t i = 4; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7) % 251);
    return bytes;
}
constexpr std::uint64_t kInjectedAt = 0x7f0000000ull;  // below 1 TiB

// Every file and folder under `dir` (and `dir`) gets the fixture's time.
void set_file_times(const fs::path& dir) {
    const struct timespec times[2] = {{kFileTime, 0}, {kFileTime, 0}};
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        ::utimensat(AT_FDCWD, entry.path().c_str(), times, AT_SYMLINK_NOFOLLOW);
    ::utimensat(AT_FDCWD, dir.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

struct GoldenCase {
    std::string name;
    std::optional<agent_types::options::SurveyOptions> options;
    bool no_intense_io = false;
    bool hostile = false;
};

void PrintTo(const GoldenCase& c, std::ostream* out) { *out << c.name; }

// The host root (/etc, /proc, /var/lib/dpkg, /dev) and the fake commands
// (hostname, uname, lsb_release, ip, which, dpkg, modinfo) of one case.
class FixtureHost {
public:
    explicit FixtureHost(bool hostile) : hostile_(hostile) {
        host_.host_commands("fixture.survey.test");
        host_.init_systems({"dpkg"});
        host_.command_by_args("modinfo", {{"-n fixture_mod", {.out = at_fixture("lib/libfixture.so.1") + "\n"}}},
                              {.status = 1, .err = "modinfo: ERROR: Module unknown not found.\n"});
        host_.command_script("dpkg", "for a in \"$@\"; do\n"
                                     "  case \"$a\" in\n"
                                     "    " + at_fixture("bin/python3") + ") echo \"fixture-python: $a\";;\n"
                                     "    " + at_fixture("bin/daemon") + ") echo \"fixture-daemon: $a\";;\n"
                                     "  esac\n"
                                     "done\n");
    }

    // Lays out the root; in the child, after the fixture files are mounted.
    std::string build() {
        const TempDir& t = root_dir_;
        // The fixture's files also under the root, for the readers that go
        // through it.
        std::error_code ec;
        fs::create_directories(root_dir_ / "run", ec);
        fs::copy(kFixtureMount, root_dir_ / kFixtureMount.relative_path(), fs::copy_options::recursive, ec);
        if (ec) return "copying the fixture under the root: " + ec.message() + "\n";
        set_file_times(root_dir_ / kFixtureMount.relative_path());
        t.write("etc/passwd", "root:x:0:0:root:/root:/bin/bash\nalice:x:1000:1000::/home/alice:/bin/sh\n");
        t.write("etc/group", "root:x:0:\nalice:x:1000:\n");
        t.write("etc/shells", "/bin/sh\n/bin/bash\n");
        t.write("etc/crontab", "0 1 * * * root " + at_fixture("cron/nightly.sh") + "\n");
        t.write("var/lib/dpkg/info/fixture-python.md5sums",
                md5_of("bin/python3") + "  " + at_fixture("bin/python3").substr(1) + "\n");
        // dpkg names an owner for the daemon, but its list disagrees: no package.
        t.write("var/lib/dpkg/info/fixture-daemon.md5sums",
                std::string(32, '0') + "  " + at_fixture("bin/daemon").substr(1) + "\n");
        t.write("proc/stat", "cpu  1 2 3 4\nbtime 1600000000\n");
        t.write("proc/net/tcp",
                "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
                "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 5001 1\n");
        if (!hostile_) t.write("proc/modules", "fixture_mod 16384 0 - Live 0x0000000000000000\n");

        const std::string lib_maps = fmt::format("55d000000000-55d000001000 r-xp 00000000 08:01 11 {}\n"
                                                 "7f1000000000-7f1000001000 r-xp 00000000 08:01 12 {}\n",
                                                 at_fixture("bin/daemon"), at_fixture("lib/libfixture.so.1"));
        add(4'194'400, {.exe = at_fixture("bin/daemon"), .cmdline = nul_joined({at_fixture("bin/daemon"), "--serve"}),
                        .maps = lib_maps, .fds = {{"3", "socket:[5001]"}}},
            "daemon", 1, kFixtureMount.native());
        add(4'194'401, {.exe = at_fixture("bin/python3"),
                        .cmdline = nul_joined({"python3", at_fixture("scripts/job.py")})},
            "python3", 4'194'400, kFixtureMount.native());
        add(4'194'402, {.exe = at_fixture("bin/daemon"), .cmdline = nul_joined({"helper"}),
                        .maps = fmt::format("{:x}-{:x} rwxp 00000000 00:00 0\n", kInjectedAt, kInjectedAt + 4096)},
            "daemon", 1, "/");
        proc_testing::write_sparse_mem(root_dir_, "4194402", {{kInjectedAt, elf_region()}});
        add(4'194'404,
            {.exe = at_fixture("bin/python3.9"), .cmdline = nul_joined({"python3.9", "-c", "print('inline')"})},
            "python3.9", 1, "/");
        add(4'194'403, {.exe = at_fixture("bin/python3"), .cmdline = nul_joined({"python3", "job.py"})}, "python3",
            1, at_fixture("scripts"));
        if (hostile_) {
            // A 3 MiB command line on the lowest pid fills the first part alone.
            const std::string big(3u << 20, 'a');
            add(4'194'305, {.exe = at_fixture("bin/daemon"), .cmdline = nul_joined({"daemon", big})}, "daemon", 1,
                "/");
            // An exe link that is not UTF-8: the item is skipped, with a warning.
            add(4'194'410, {.exe = at_fixture("bin/") + "\xff\xfe", .cmdline = nul_joined({"bad"})}, "bad", 1, "/");
            // A maps line that is not UTF-8 beside one that is.
            add(4'194'411,
                {.exe = at_fixture("bin/daemon"), .cmdline = nul_joined({"daemon"}),
                 .maps = "7f2000000000-7f2000001000 r-xp 00000000 08:01 13 /run/survey-fixture/lib/\xff.so\n" +
                         fmt::format("7f1000000000-7f1000001000 r-xp 00000000 08:01 12 {}\n",
                                     at_fixture("lib/libfixture.so.1"))},
                "daemon", 1, "/");
            // An argv item with an apostrophe and a blank.
            add(4'194'412, {.exe = at_fixture("bin/python3"),
                            .cmdline = nul_joined({"python3", at_fixture("scripts/it's here.sh")})},
                "python3", 1, "/");
            // A FIFO among the fixture's files, and the zero device under the root.
            for (const fs::path& fifo : {fs::path(at_fixture("fifo")), root_dir_ / at_fixture("fifo").substr(1)}) {
                if (::mkfifo(fifo.c_str(), 0600) != 0) return "mkfifo " + fifo.native() + " failed\n";
                set_file_times(fifo.parent_path());
            }
            // A link to nothing.
            for (const fs::path& link : {fs::path(at_fixture("gone")), root_dir_ / at_fixture("gone").substr(1)})
                fs::create_symlink("missing-target", link);
            fs::create_directories(root_dir_ / "dev");
            if (::mknod((root_dir_ / "dev/zero").c_str(), S_IFCHR | 0666, ::makedev(1, 5)) != 0)
                return "mknod dev/zero failed\n";
            set_file_times(root_dir_ / "dev");
            add(4'194'413, {.exe = at_fixture("bin/python3"),
                            .cmdline = nul_joined({"python3", at_fixture("fifo"), "/dev/zero", at_fixture("scripts"),
                                                   at_fixture("gone")})},
                "python3", 1, "/");
            // A relative word without a working directory link.
            add(4'194'414, {.exe = at_fixture("bin/python3"), .cmdline = nul_joined({"python3", "job.py"})},
                "python3", 1, std::nullopt);
            // A 3 MiB command line on a later pid closes its part.
            add(4'194'420, {.exe = at_fixture("bin/daemon"), .cmdline = nul_joined({"daemon", big})}, "daemon", 1,
                "/");
            // After the second long line: it starts the next part.
            add(4'194'430, {.exe = at_fixture("bin/daemon"), .cmdline = nul_joined({"daemon", "--late"})}, "daemon",
                1, "/");
        }
        return {};
    }

    support::HostRoot root() const {
        return support::HostRoot{.prefix = root_dir_.path(), .search_path = host_.fakes_dir().native()};
    }

private:
    static std::string md5_of(const std::string& relative) {
        const std::string text = read_all(kFixtureMount / relative);
        // The fake md5sums line only needs to agree with the file: the
        // package check reads it back and compares.
        return multi_hasher::hash_reader(text).md5;
    }

    void add(std::uint32_t pid, FakeProc proc, const std::string& name, std::uint32_t ppid,
             std::optional<std::string> cwd) {
        proc.stat = stat_line(pid, name, ppid);
        proc.mtime = kFileTime;
        proc.mtime_nsec = 0;
        const std::string id = std::to_string(pid);
        proc_testing::add_proc(root_dir_, id, proc);
        if (cwd) fs::create_symlink(*cwd, root_dir_ / "proc" / id / "cwd");
        // The directory's time is the process's start: the link above moved it.
        proc_testing::set_mtime(root_dir_ / "proc" / id, kFileTime, 0);
    }

    rig::FakeHost host_;
    TempDir root_dir_;
    bool hostile_;
};

// ---------------------------------------------------------------------------
// One case: the survey, its archive, and the comparison.

bool updating() {
    const char* flag = std::getenv("ZORV_UPDATE_GOLDEN");
    return flag && std::string(flag) == "1";
}

// Compares `actual` with the expected file, or rewrites it when updating.
void check_file(const fs::path& expected, const std::string& actual, const std::string& what,
                std::string& failures) {
    if (updating()) {
        write_all(expected, actual);
        return;
    }
    if (!fs::exists(expected)) {
        failures += what + ": no expected file " + expected.native() + "\n";
        return;
    }
    const std::string wanted = read_all(expected);
    if (wanted == actual) return;
    // The first line that differs.
    std::istringstream a(actual), b(wanted);
    std::string la, lb;
    std::size_t line = 1;
    while (true) {
        const bool more_a = static_cast<bool>(std::getline(a, la));
        const bool more_b = static_cast<bool>(std::getline(b, lb));
        if (!more_a && !more_b) break;
        if (!more_a || !more_b || la != lb) {
            failures += fmt::format("{} differs at line {}:\n  got      {}\n  expected {}\n", what, line,
                                    more_a ? la.substr(0, 600) : "<end>", more_b ? lb.substr(0, 600) : "<end>");
            return;
        }
        ++line;
    }
    failures += what + " differs\n";
}

std::string run_case(const GoldenCase& c, const fs::path& scratch) {
    if (auto problem = rig::mount_fresh(kFixtureMount, scratch); !problem.empty()) return problem + "\n";
    std::error_code ec;
    fs::copy(survey_data_dir() / "fixture", kFixtureMount, fs::copy_options::recursive, ec);
    if (ec) return "copying the fixture: " + ec.message() + "\n";
    set_file_times(kFixtureMount);

    FixtureHost host(c.hostile);
    if (auto problem = host.build(); !problem.empty()) return problem;

    support::testing::FixedNow now(kSurveyStart);
    support::testing::CaptureLog log(support::log::Level::Warn);
    agent::config::AgentConfig config;
    config.agent_id = "5b7e2c1a-0d4f-4e8b-9a36-golden000001";
    config.options.survey = c.options;
    config.options.no_intense_io = c.no_intense_io;

    TempDir work;
    auto store = agent::survey::open_private_database(work.path());
    if (!store) return "private database: " + store.error().display() + "\n";
    agent::survey::SurveyContext context(std::move(config), store->database.handle(), std::nullopt, host.root());
    if (auto surveyed = agent::survey::run_inspections(context); !surveyed)
        return "survey: " + surveyed.error().display() + "\n";

    const fs::path tar_path = work / "HostSurvey.tar";
    {
        auto archive = agent::survey::ArchiveFile::open(tar_path);
        if (!archive) return "archive: " + archive.error().display() + "\n";
        agent_types::survey::results::SurveyResults results(context.survey, *context.db);
        if (auto written = agent::survey::write_survey_archive(*archive, results, context.survey); !written)
            return "writing: " + written.error().display() + "\n";
    }

    const std::string bytes = read_all(tar_path);
    const fs::path golden = survey_data_dir() / "golden" / c.name;
    // Rewritten whole, so no file of a member that has gone stays behind.
    if (updating()) fs::remove_all(golden, ec);
    std::string failures;
    // The warnings, with the host root's temporary folder as "<root>".
    std::string warnings;
    const std::string prefix = host.root().prefix.native();
    for (const auto& record : log.records()) {
        std::string line = record.target + ": " + record.message;
        for (std::size_t at; (at = line.find(prefix)) != std::string::npos;) line.replace(at, prefix.size(), "<root>");
        warnings += line + "\n";
    }
    check_file(golden / "warnings.txt", warnings, c.name + " warnings", failures);
    const auto members = support::testing::tar_members(bytes);
    std::string names;
    for (const auto& [name, data] : members) names += name + "\n";
    check_file(golden / "members.txt", names, c.name + " member names", failures);
    check_file(golden / "manifest-header.hex", hex(header_of(bytes, "manifest.json.gz")), c.name + " manifest header",
               failures);
    for (const auto& [name, data] : members) {
        if (name.ends_with(".gz")) {
            std::string lines = normalised_lines(data, failures, name);
            // The file reputation records come in no set order.
            if (name.starts_with("filerep-")) lines = sorted_lines(lines);
            check_file(golden / (name.substr(0, name.size() - 3) + ".lines"), lines, c.name + " " + name, failures);
        } else {
            check_file(golden / name, data, c.name + " " + name, failures);
        }
    }
    return failures;
}

class SurveyGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(SurveyGolden, ArchiveEqualsTheExpectedOne) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the mount namespace";
    TempDir scratch;
    const GoldenCase c = GetParam();
    rig::NamespaceSetup setup{.host_name = "survey-fixture"};
    rig::run_in_namespace(scratch.path(), [&] { return run_case(c, scratch.path()); }, setup);
}

agent_types::options::SurveyOptions only_host_info() {
    agent_types::options::SurveyOptions o;
    o.only_host_info = true;
    return o;
}

agent_types::options::SurveyOptions no_processes() {
    agent_types::options::SurveyOptions o;
    o.no_processes = true;
    return o;
}

INSTANTIATE_TEST_SUITE_P(Cases, SurveyGolden,
                         ::testing::Values(GoldenCase{.name = "full"},
                                           GoldenCase{.name = "only-host-info", .options = only_host_info()},
                                           GoldenCase{.name = "no-intense-io", .no_intense_io = true},
                                           GoldenCase{.name = "no-processes", .options = no_processes()},
                                           GoldenCase{.name = "hostile", .hostile = true}),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             for (char& ch : name)
                                 if (ch == '-') ch = '_';
                             return name;
                         });

}  // namespace
