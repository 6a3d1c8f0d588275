// The driver and module collectors: /proc/modules with a fake modinfo, maps
// fixtures, and a real child mapping a deleted library.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platforms/linux/drivers.hpp"
#include "platforms/linux/modules.hpp"
#include "platforms/linux/tests/install_fixture.hpp"
#include "support/host.hpp"
#include "support/testing/test_support.hpp"

namespace linux_survey::collector_tests {
namespace {

namespace fs = std::filesystem;
using install_testing::FakeCommand;
using install_testing::FakeHost;
using support::testing::CaptureLog;
using support::testing::Child;
using support::testing::FixedNow;
using support::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Tests two collectors against fixture hosts: drivers, which takes module names from modules text
// and asks modinfo for each file, and modules, which picks library paths out of a process's maps.
// Driver tests install a fake modinfo and sometimes a modules file, run the collector, then
// compare the paths, the commands run and the log lines. Both collectors hand out entries through
// a sequence whose next() is called until it returns nothing. The deadline test and the last one
// use real processes and so look at the host's own /proc.
const support::UtcTime kFound = support::UtcTime::from_unix(1'700'000'000, 5);

// Takes the sequence by value because reading it uses it up.
std::vector<drivers::DriverEntry> all_drivers(drivers::DriverEntries sequence) {
    std::vector<drivers::DriverEntry> out;
    while (auto entry = sequence.next()) out.push_back(std::move(*entry));
    return out;
}

std::vector<std::string> driver_paths(const std::vector<drivers::DriverEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.path ? e.path->native() : "<none>");
    return out;
}

// "LEVEL target: message" for each captured record.
std::vector<std::string> log_lines(const CaptureLog& log) {
    std::vector<std::string> out;
    for (const auto& r : log.records()) {
        out.push_back(std::string(support::log::level_name(r.level)) + " " + r.target + ": " + r.message);
    }
    return out;
}

// The pids whose parent is this process (zombies included).
std::vector<std::string> own_children() {
    std::vector<std::string> out;
    const std::string me = std::to_string(::getpid());
    // With an error code, a /proc that cannot be opened gives an empty loop instead of an
    // exception.
    std::error_code ec;
    for (const auto& dir : fs::directory_iterator("/proc", ec)) {
        auto stat = support::read_host_file(dir.path() / "stat");
        // Entries that are not processes have no readable stat, and a process may exit between the
        // listing and the read; both are passed over.
        if (!stat) continue;
        // Searches from the end because a process name may itself contain a closing parenthesis.
        const std::size_t close = stat->rfind(')');
        if (close == std::string::npos) continue;
        // ") S <ppid> ..."
        std::string_view rest = std::string_view(*stat).substr(close + 2);
        // Drops the state letter: "S 4711 1 ..." becomes "4711 1 ...", and the text up to the next
        // space is the parent pid.
        rest = rest.substr(rest.find(' ') + 1);
        if (rest.substr(0, rest.find(' ')) == me) out.push_back(dir.path().filename().string());
    }
    return out;
}

// Whether some process's command line is exactly `argv` (NUL-joined).
bool process_running(const std::vector<std::string>& argv) {
    std::string wanted;
    // Each argument in a cmdline file ends with a NUL, the last one included, so {"sleep", "29"}
    // must equal "sleep\0" followed by "29\0".
    for (const auto& a : argv) wanted += a + '\0';
    std::error_code ec;
    for (const auto& dir : fs::directory_iterator("/proc", ec)) {
        auto cmdline = support::read_host_file(dir.path() / "cmdline");
        // A zombie has an empty cmdline and therefore does not count as running here.
        if (cmdline && *cmdline == wanted) return true;
    }
    return false;
}

// ---- drivers ----

// modinfo answers copied from its documented behaviour: the file path and a
// line feed on standard output; for an unknown module, an error on standard
// error, nothing on standard output, status 1.
class DriverCollector : public ::testing::Test {
protected:
    // The keys are the argument text after the command name, such as "-n ext4". Arguments without
    // an answer get the fallback: status 1 and a message on standard error only.
    void modinfo(const std::map<std::string, FakeCommand>& answers) {
        host.command_by_args("modinfo", answers,
                             {.status = 1, .err = "modinfo: ERROR: Module unknown not found.\n"});
    }
    // The fixture host's root is the "root" folder inside its temp directory, so this is the file
    // the collector sees as /proc/modules.
    void modules_file(std::string_view text) { host.tmp().write("root/proc/modules", text); }
    std::vector<std::string> modinfo_calls() const { return host.commands(); }

    // Holds the clock at kFound for the whole test, so entry times can be compared exactly.
    FixedNow now{kFound};
    FakeHost host;
};

TEST_F(DriverCollector, EachNamedModuleGivesItsFileAndEveryOtherLineIsPassedOver) {
    modinfo({
        {"-n ext4", {.out = "/lib/modules/6.1.0-13-amd64/kernel/fs/ext4/ext4.ko\n"}},
        {"-n crlf", {.out = "/lib/modules/crlf.ko\r\nsecond line\n"}},
        {"-n nolf", {.out = "/lib/modules/nolf.ko"}},
        {"-n badutf", {.out = "/lib/modules/bad\xff.ko\n"}},
        {"-n emptyfirst", {.out = "\n/lib/modules/emptyfirst.ko\n"}},
        {"-n failing", {.status = 1, .out = "/lib/modules/failing.ko\n"}},
        {"-n -x", {.out = "/lib/modules/dash.ko\n"}},
        {"-n --version", {.out = "kmod version 30\n"}},
        {"-n xfs", {.out = "/lib/modules/6.1.0-13-amd64/kernel/fs/xfs/xfs.ko\n"}},
    });
    // Covers blank lines, including one holding just a Unicode space, names starting with a dash,
    // a tab after the name, a CR LF ending and a last line without a line feed. The fake has
    // answers ready for "-x" and "--version", so passing either on would show up in both the paths
    // and the calls.
    const std::string text =
        "ext4 1003520 1 - Live 0x0000000000000000\n"
        "\n"
        " \t \n"
        "\xe2\x80\x83\n"                       // EM SPACE only
        "unknown 16384 0 - Live 0x0000000000000000\n"
        "-x 16384 0 - Live 0x0000000000000000\n"
        "--version\n"
        "badutf 16384 0 - Live 0x0000000000000000\n"
        "emptyfirst 16384 0 - Live 0x0000000000000000\n"
        "  crlf\t16384 0 - Live 0x0000000000000000\r\n"
        "nolf 16384 0 - Live 0x0000000000000000\n"
        "failing 16384 0 - Live 0x0000000000000000\n"
        "xfs 1990656 0 - Live 0x0000000000000000";  // no final line feed
    // Thirteen lines lead to eight calls and five entries. Of the eight, "unknown" prints no path,
    // "badutf" prints invalid UTF-8 and "emptyfirst" has an empty first line, so those three give
    // nothing.
    auto entries = all_drivers(drivers::driver_entries_next(text, host.root()));

    // Exit status is not consulted ("failing" keeps its path).
    EXPECT_THAT(driver_paths(entries),
                ElementsAre("/lib/modules/6.1.0-13-amd64/kernel/fs/ext4/ext4.ko", "/lib/modules/crlf.ko",
                            "/lib/modules/nolf.ko", "/lib/modules/failing.ko",
                            "/lib/modules/6.1.0-13-amd64/kernel/fs/xfs/xfs.ko"));
    for (const auto& e : entries) {
        EXPECT_EQ(e.foundOn, kFound);
        EXPECT_EQ(e.eventTime, std::nullopt);
        EXPECT_EQ(e.name, std::nullopt);
    }
    // No option ever reaches modinfo as a module name.
    EXPECT_THAT(modinfo_calls(), ElementsAre("modinfo -n ext4", "modinfo -n unknown", "modinfo -n badutf",
                                             "modinfo -n emptyfirst", "modinfo -n crlf", "modinfo -n nolf",
                                             "modinfo -n failing", "modinfo -n xfs"));
}

TEST_F(DriverCollector, PureReadersOfLineAndOutput) {
    EXPECT_EQ(drivers::module_name_of_line("snd 1 0 - Live 0x0"), "snd");
    // The NEL in front is trimmed and the LINE SEPARATOR ends the name, so splitting goes by
    // Unicode white space, not just ASCII.
    EXPECT_EQ(drivers::module_name_of_line("\t\xc2\x85snd\xe2\x80\xa8x"), "snd");  // NEL, LINE SEPARATOR
    // Invalid UTF-8 is kept in a name, unlike in modinfo's output. The literal is split because
    // "\xffb" would be read as one longer hex escape.
    EXPECT_EQ(drivers::module_name_of_line("a\xff" "b 1"), "a\xff" "b");
    EXPECT_EQ(drivers::module_name_of_line(""), std::nullopt);
    EXPECT_EQ(drivers::module_name_of_line("-n"), std::nullopt);
    // The length is given explicitly, as a plain literal would end at the NUL. Such a name could
    // not be passed on whole, since a command argument ends at its first NUL.
    EXPECT_EQ(drivers::module_name_of_line(std::string_view("a\0b", 3)), std::nullopt);

    EXPECT_EQ(drivers::module_path_of_output("/x.ko\n"), "/x.ko");
    EXPECT_EQ(drivers::module_path_of_output("/x.ko\r"), "/x.ko\r");  // a lone CR ends no line
    EXPECT_EQ(drivers::module_path_of_output(""), std::nullopt);
    // The first line is empty once its CR LF is removed, and the path on the second line is not
    // used in its place.
    EXPECT_EQ(drivers::module_path_of_output("\r\n/x.ko"), std::nullopt);
    // Validity is judged over the whole output: a bad byte after a good first line still discards
    // the path.
    EXPECT_EQ(drivers::module_path_of_output("/x.ko\n\xff"), std::nullopt);
}

TEST_F(DriverCollector, WithoutModinfoNoEntryAndNoMessageBeyondTheStep) {
    // Both names are valid, so the empty result comes from the absent command, for which this test
    // installs no fake.
    modules_file("ext4 1003520 1 - Live 0x0000000000000000\nxfs 1 0 - Live 0x0\n");
    CaptureLog log;
    EXPECT_THAT(drivers::collect_driver_entries(host.root()), IsEmpty());
    EXPECT_THAT(log_lines(log), ElementsAre("INFO linux_survey::drivers: Enumerating drivers..."));
}

TEST_F(DriverCollector, MissingModulesFileWarnsOnceAndGivesNoDrivers) {
    // Installs the fake with its fallback only. That way a call would be recorded, and the empty
    // call list below shows that none was made.
    modinfo({});
    CaptureLog log;
    EXPECT_THAT(drivers::collect_driver_entries(host.root()), IsEmpty());
    EXPECT_THAT(log_lines(log),
                ElementsAre("INFO linux_survey::drivers: Enumerating drivers...",
                            "WARN linux_survey::drivers: Unable to read /proc/modules: No such file or directory "
                            "(os error 2)"));
    EXPECT_THAT(modinfo_calls(), IsEmpty());

    // The module input of the same host still works.
    host.tmp().write("root/proc/77/maps", "7f00-7f01 r-xp 00000000 fe:00 1 /usr/lib/libc.so.6\n");
    // A missing modules file affects drivers alone: maps are read per process under the same root.
    EXPECT_THAT(modules::mapped_module_paths(77, host.root()), ElementsAre("/usr/lib/libc.so.6"));
}

TEST_F(DriverCollector, EmptyModulesFileGivesNoDriversAndNoWarning) {
    modinfo({});
    // An empty file opens without error, so unlike a missing one it must not cause a warning.
    modules_file("");
    CaptureLog log;
    EXPECT_THAT(drivers::collect_driver_entries(host.root()), IsEmpty());
    EXPECT_THAT(log_lines(log), ElementsAre("INFO linux_survey::drivers: Enumerating drivers..."));
    EXPECT_THAT(modinfo_calls(), IsEmpty());
}

TEST_F(DriverCollector, ReadStoppedPartWayKeepsTheLinesReadSoFar) {
    modinfo({{"-n first", {.out = "/lib/modules/first.ko\n"}}});
    // One line, then blank lines past the reader's bound: the read fails
    // after the open, and what it read is still used.
    std::string text = "first 16384 0 - Live 0x0\n";
    // The first line is 25 bytes long, so the file ends up 25 bytes over the limit. Blank lines
    // are used as padding because they name no module and cannot add entries.
    text.append(support::DEFAULT_READ_LIMIT, '\n');
    modules_file(text);
    text = {};
    CaptureLog log;
    EXPECT_THAT(driver_paths(drivers::collect_driver_entries(host.root())), ElementsAre("/lib/modules/first.ko"));
    // The partial read leaves no warning, in contrast to a file that cannot be opened.
    EXPECT_THAT(log_lines(log), ElementsAre("INFO linux_survey::drivers: Enumerating drivers..."));
}

TEST_F(DriverCollector, ModinfoPastTheDeadlineGivesNoEntryAndLeavesNoProcess) {
    // Prints a path, then keeps running (and its output open) in a child.
    host.sleeping_command("modinfo", 29, false, {.out = "/lib/modules/slow.ko\n"});
    // Short limits keep the test quick: 200 ms to run plus 200 ms of grace.
    const support::CommandDeadline deadline{.limit = std::chrono::milliseconds(200),
                                            .grace = std::chrono::milliseconds(200)};
    // Children other tests of this process left behind are not this call's.
    const auto children_before = own_children();
    // A steady clock is needed because the wall clock may be adjusted while the test runs.
    const auto started = std::chrono::steady_clock::now();
    auto entries = all_drivers(drivers::driver_entries_next("slow 16384 0 - Live 0x0\n", deadline, host.root()));
    const auto took = std::chrono::steady_clock::now() - started;

    // The fake prints a path, yet it is not used once the deadline has passed.
    EXPECT_THAT(driver_paths(entries), IsEmpty());
    // Ten seconds leaves ample room for a slow machine but stays well under the 29 seconds of the
    // sleep, so waiting for the command to finish would fail here.
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_THAT(modinfo_calls(), ElementsAre("modinfo -n slow"));
    EXPECT_EQ(own_children(), children_before);  // reaped, no zombie
    bool gone = false;
    // The sleep is a child of the fake, not of this process, so own_children() cannot see it; it
    // is looked up by command line instead. The loop allows about two seconds for it to go.
    for (int i = 0; i < 200 && !gone; ++i) {
        gone = !process_running({"sleep", "29"});
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << "the fake's own child outlived the deadline";
}

// ---- modules ----

TEST(ModulePathOfLine, PathFromTheFirstSlashKeptWhenItHoldsSo) {
    struct Case {
        std::string line;
        std::optional<std::string> path;
    };
    // The path runs from the first slash to the end of the line and is kept if ".so" occurs
    // anywhere in it. So "plugin.sox" and "/opt/lib.so.d/data.bin" count, spaces and invalid bytes
    // stay, "[anon:.so]" fails for want of a slash, and "x/.so" gives "/.so".
    const std::vector<Case> cases = {
        {"7f6c1c000000-7f6c1c028000 r--p 00000000 fe:00 1835052                    /usr/lib/libc.so.6",
         "/usr/lib/libc.so.6"},
        {"7f00-7f01 r-xp 00000000 fe:00 12 /opt/app/plugin.sox", "/opt/app/plugin.sox"},
        {"7f00-7f01 r-xp 00000000 fe:00 12 /usr/bin/bash", std::nullopt},
        {"7f00-7f01 r-xp 00000000 fe:00 12 /tmp/x.so (deleted)", "/tmp/x.so (deleted)"},
        {"7f00-7f01 r--p 00000000 fe:00 12 /opt/lib.so.d/data.bin", "/opt/lib.so.d/data.bin"},
        {"7f00-7f01 r--p 00000000 fe:00 12 /opt/my app/libx.so", "/opt/my app/libx.so"},
        {"7f00-7f01 r--p 00000000 fe:00 12 /usr/lib/lib\xff.so", "/usr/lib/lib\xff.so"},
        {"7f00-7f01 rw-p 00000000 00:00 0                          [heap]", std::nullopt},
        {"7f00-7f01 rw-p 00000000 00:00 0 [anon:.so]", std::nullopt},
        {"7f00-7f01 rw-p 00000000 00:00 0", std::nullopt},
        {"", std::nullopt},
        {"/", std::nullopt},
        {"x/.so", "/.so"},
    };
    for (const auto& c : cases) {
        auto got = modules::module_path_of_line(c.line);
        // Turns the result into an optional string so that it can be compared with, and printed
        // like, the expected value.
        EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.path) << c.line;
    }
}

class ModuleCollector : public ::testing::Test {
protected:
    support::HostRoot root() const {
        support::HostRoot r;
        r.prefix = tmp.path();
        return r;
    }
    TempDir tmp;
};

TEST_F(ModuleCollector, OneEntryPerDistinctPathWithThePidAndInvalidBytesKept) {
    tmp.write("proc/4242/maps",
              "55d0-55d1 r--p 00000000 fe:00 100 /usr/bin/bash\n"
              "7f00-7f01 r--p 00000000 fe:00 200 /usr/lib/libc.so.6\n"
              "7f01-7f02 r-xp 00028000 fe:00 200 /usr/lib/libc.so.6\n"
              "7f02-7f03 r--p 001bd000 fe:00 200 /usr/lib/libc.so.6\n"
              "7f03-7f04 r-xp 00000000 fe:00 300 /usr/lib/lib\xff\xfe.so.1\n"
              "7f04-7f05 r-xp 00000000 fe:00 400 /opt/app/plugin.sox\n"
              "7f05-7f06 r-xp 00000000 fe:00 500 /tmp/zorv-preload.so (deleted)\n"
              "7f06-7f07 rw-p 00000000 00:00 0 \n"
              "7ffd-7ffe rw-p 00000000 00:00 0                          [stack]\n");
    CaptureLog log;
    // The paths come back in byte order, not file order: /opt and /tmp move ahead of /usr, and
    // "libc" sorts before "lib\xff" because bytes compare as unsigned. The three libc mappings
    // collapse into one entry, and bash is left out for lacking ".so".
    auto paths = modules::mapped_module_paths(4242, root());
    EXPECT_THAT(paths, ElementsAre("/opt/app/plugin.sox", "/tmp/zorv-preload.so (deleted)", "/usr/lib/libc.so.6",
                                   "/usr/lib/lib\xff\xfe.so.1"));
    EXPECT_THAT(log_lines(log), ElementsAre("TRACE linux_survey::modules: Enumerating modules for 4242..."));

    FixedNow now(kFound);
    // The path set carries no process information, so the pid is passed again and stamped on each
    // entry.
    auto sequence = modules::module_entries_next(paths, 4242);
    std::vector<modules::ModuleEntry> entries;
    while (auto e = sequence.next()) entries.push_back(std::move(*e));
    ASSERT_EQ(entries.size(), 4u);
    std::vector<std::string> texts;
    for (const auto& e : entries) {
        ASSERT_TRUE(e.path);
        texts.push_back(e.path->native());
        EXPECT_EQ(e.pid, 4242u);
        EXPECT_EQ(e.foundOn, kFound);
        EXPECT_EQ(e.eventTime, std::nullopt);
        EXPECT_EQ(e.name, std::nullopt);
    }
    EXPECT_THAT(texts, ElementsAre("/opt/app/plugin.sox", "/tmp/zorv-preload.so (deleted)", "/usr/lib/libc.so.6",
                                   "/usr/lib/lib\xff\xfe.so.1"));
}

TEST_F(ModuleCollector, HundredThousandLines) {
    std::string maps;
    for (int i = 0; i < 100'000; ++i) {
        // The number modulo 1000 yields lib0 to lib999, each repeated 100 times, so 100,000 lines
        // must shrink to 1000 paths.
        maps += "7f00-7f01 r-xp 00000000 fe:00 " + std::to_string(i) + " /usr/lib/x86_64-linux-gnu/lib" +
                std::to_string(i % 1000) + ".so.1\n";
    }
    tmp.write("proc/9/maps", maps);
    auto paths = modules::mapped_module_paths(9, root());
    EXPECT_EQ(paths.size(), 1000u);
    EXPECT_TRUE(paths.contains("/usr/lib/x86_64-linux-gnu/lib999.so.1"));
}

TEST_F(ModuleCollector, ExitedProcessIsLoggedAtDebugAndHasNoModules) {
    // Creates proc without a 31337 folder, which is what a process that exited before the read
    // looks like.
    fs::create_directories(tmp / "proc");
    CaptureLog log;
    EXPECT_THAT(modules::mapped_module_paths(31337, root()), IsEmpty());
    EXPECT_THAT(log_lines(log),
                ElementsAre("TRACE linux_survey::modules: Enumerating modules for 31337...",
                            "DEBUG linux_survey: Unable to list modules for 31337: No such file or directory (os "
                            "error 2)"));
    // An empty set must give a sequence that is finished from the start.
    auto none = modules::module_entries_next({}, 31337);
    EXPECT_EQ(none.next(), std::nullopt);
}


TEST(ModuleCollectorOnHost, DeletedPreloadOfALiveChildKeepsTheKernelMarker) {
    std::string sleep, library;
    for (const char* p : {"/usr/bin/sleep", "/bin/sleep"}) {
        if (sleep.empty() && ::access(p, X_OK) == 0) sleep = p;
    }
    for (const char* p : {"/usr/lib/x86_64-linux-gnu/libz.so.1", "/lib/x86_64-linux-gnu/libz.so.1",
                          "/usr/lib/libz.so.1", "/usr/lib64/libz.so.1"}) {
        if (library.empty() && fs::exists(p)) library = p;
    }
    // Skips rather than fails, since the host may lack either file or keep it elsewhere.
    if (sleep.empty() || library.empty()) GTEST_SKIP() << "needs sleep and libz.so.1";
    TempDir tmp;
    const fs::path copy = tmp / "libzorv-preload.so.1";
    // Works on a private copy because the test deletes the library later. The copy's name has to
    // contain ".so", or the collector would ignore it.
    fs::copy_file(library, copy);

    Child child(sleep, {"sleep", "30"}, {"LD_PRELOAD=" + copy.native()});
    ASSERT_GT(child.pid(), 0);
    // The pid exists before the loader has done its work, so the test must wait for the mapping.
    // Deleting the copy earlier could leave the loader with no file to open.
    ASSERT_TRUE(support::testing::wait_for_mapping(child.pid(), copy.native()));
    // The loader maps a preload before the libraries the program needs.
    ASSERT_TRUE(support::testing::wait_for_mapping(child.pid(), "/libc.so"));
    fs::remove(copy);

    const auto pid = static_cast<std::uint32_t>(child.pid());
    // Called without a root, so it reads the live /proc of the host.
    auto paths = modules::mapped_module_paths(pid);
    // The kernel appends the marker to the mapped path once the file is gone. The plain name must
    // be absent, or a reader would take the library for one still on disk.
    EXPECT_TRUE(paths.contains(copy.native() + " (deleted)"));
    EXPECT_FALSE(paths.contains(copy.native()));
    // The C library sleep itself maps is there as well.
    bool libc = false;
    // Matches a fragment because the directory and version suffix of the C library differ between
    // systems.
    for (const auto& p : paths) libc = libc || p.find("/libc.so") != std::string::npos;
    EXPECT_TRUE(libc);
}

}  // namespace
}  // namespace linux_survey::collector_tests
