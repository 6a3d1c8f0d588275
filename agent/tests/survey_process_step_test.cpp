// The survey's process, driver, autostart, artifact and script collection
// over fixture host trees: the process items (parents, names, digests,
// package answers), the candidates they and the crontabs give, and the
// items built from those candidates.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/survey/context.hpp"
#include "agent/survey/process_step.hpp"
#include "agent/survey/steps.hpp"
#include "platforms/linux/tests/proc_fixture.hpp"
#include "support/log.hpp"
#include "agent/tests/survey_step_fixture.hpp"
#include "support/testing/test_support.hpp"

namespace agent::survey {
namespace {

namespace fs = std::filesystem;
using agent_types::survey::artifact::ArtifactEntry;
using agent_types::survey::process::HostProcess;
using agent_types::survey::process::SurveyProcess;
using linux_survey::package_manager::PackageManager;
using linux_survey::package_manager::PackageVerifier;
using proc_testing::add_proc;
using proc_testing::FakeProc;
using support::log::Level;
using support::testing::CaptureLog;
using support::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::string_literals;

// md5 of "x", the content of the fixture's python3.11.
const std::string kPythonMd5 = "9dd4e461268c8034f5c8564e155c67a6";
// The path owned by the fake dpkg whose recorded md5 matches the file. Tests that expect a package
// answer use it.
const std::string kPackagedPython = "/usr/bin/python3.11";

// Builds a /proc/<pid>/stat line. The parent pid follows the state letter, and the closing 42 is
// field 22, the start time in clock ticks.
std::string step_stat_line(std::uint32_t pid, const std::string& name, std::uint32_t ppid) {
    return std::to_string(pid) + " (" + name + ") S " + std::to_string(ppid) +
           " 1 1 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 42\n";
}

HostProcess listed_process(std::uint32_t pid, std::uint32_t ppid, std::optional<std::string> path) {
    HostProcess p = agent_types::survey::process::new_process_fields();
    p.pid = pid;
    p.ppid = ppid;
    if (path) p.path = *path;
    // Start times depend on the pid, for example 1'700'000'860 for 4'194'860, so a time taken from
    // the wrong process would usually differ.
    p.started = support::UtcTime{1'700'000'000 + pid % 1000, 0};
    return p;
}

// A fixture host: programs and scripts under a temporary root, a fake dpkg
// that owns python3.11 (its md5sums list agrees) and bash (whose md5sums
// list does not), and logs its arguments.
class ProcessStepTest : public ::testing::Test {
protected:
    void SetUp() override {
        survey_testing::write_script_hosts(tmp);
        tmp.write("etc/passwd", "root:x:0:0:root:/root:/bin/bash\n");
        // The recorded digest is that of the file's content, so the package check for python3.11
        // agrees.
        tmp.write("var/lib/dpkg/info/fixture-python.md5sums", kPythonMd5 + "  usr/bin/python3.11\n");
        // Thirty-two zeros are a well-formed md5 that does not match the file: bash is owned by a
        // package, yet its content disagrees with it.
        tmp.write("var/lib/dpkg/info/fixture-bash.md5sums", std::string(32, '0') + "  usr/bin/bash\n");
        fs::create_directories(tmp / "fakes");
        // The fake appends its arguments as one line per call, then prints "package: path" for the
        // paths it owns, in the form of `dpkg -S`. It prints nothing for other paths. The log lets
        // tests check both how often it ran and what it was asked.
        support::testing::write_script(tmp / "fakes", "dpkg",
                                       "printf '%s\\n' \"$*\" >> '" + calls_file().native() +
                                           "'\n"
                                           "for a in \"$@\"; do\n"
                                           "  case \"$a\" in\n"
                                           "    /usr/bin/python3.11) echo \"fixture-python: $a\";;\n"
                                           "    /usr/bin/bash) echo \"fixture-bash: $a\";;\n"
                                           "  esac\n"
                                           "done\n");
    }

    // The search path holds just the directory of fakes, so the fake dpkg is found and not a dpkg
    // of the machine running the tests.
    support::HostRoot root() const {
        return support::HostRoot{.prefix = tmp.path(), .search_path = (tmp / "fakes").native()};
    }
    fs::path calls_file() const { return tmp / "dpkg-calls"; }
    std::vector<std::string> dpkg_calls() const {
        std::vector<std::string> lines;
        // No file means dpkg was not run, which gives an empty list and not an error.
        std::string text = fs::exists(calls_file()) ? support::testing::slurp(calls_file()) : "";
        std::size_t start = 0;
        while (start < text.size()) {
            // Relies on the newline that the fake's printf writes after each call, the last one
            // included.
            const std::size_t end = text.find('\n', start);
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }
    std::unique_ptr<PackageVerifier> deb_verifier() const {
        return std::make_unique<PackageVerifier>(PackageManager::Deb, linux_survey::package_manager::VerifierSettings{},
                                                 root());
    }
    // Each call makes a new context with its own verifier, so no package answers are carried from
    // one to another. There is no database and no link, since these steps only fill the survey in
    // memory.
    SurveyContext context(bool no_intense_io) const {
        config::AgentConfig config;
        config.options.no_intense_io = no_intense_io;
        SurveyContext made(std::move(config), std::nullopt, std::nullopt, root());
        made.package_verifier = deb_verifier();
        return made;
    }
    void proc(std::uint32_t pid, std::uint32_t ppid, const std::string& exe, const std::string& cmdline) {
        // The process name comes from the file name of `exe`, not from the command line, so a test
        // can give a first argument that differs from the executable.
        add_proc(tmp, std::to_string(pid),
                 FakeProc{.exe = exe, .stat = step_stat_line(pid, fs::path(exe).filename(), ppid), .cmdline = cmdline});
    }

    TempDir tmp;
};

TEST_F(ProcessStepTest, ParentPathFromTheFirstListedParentElseItsExeLink) {
    // A symlink can be read even though its target does not exist, so a parent whose program file
    // is gone still gives a path.
    fs::create_directories(tmp / "proc/4194900");
    fs::create_symlink("/usr/sbin/gone-parent", tmp / "proc/4194900/exe");
    // The same pid is listed twice to show that the first entry wins, and 4'194'802 has no path so
    // that the lookup must go on to /proc. The pids lie above 4'194'304, the highest pid limit on
    // 64-bit Linux, so no live process can have them.
    const std::vector<HostProcess> listed = {
        listed_process(4'194'801, 1, "/usr/bin/first"),
        listed_process(4'194'801, 1, "/usr/bin/second"),
        listed_process(4'194'802, 1, std::nullopt),
    };
    struct Case {
        std::string name;
        std::uint32_t ppid;
        std::optional<std::string> given;
        std::optional<std::string> expected;
    };
    // For 4'194'802 the exe link is consulted, but the fixture has no /proc entry for it, so the
    // result stays empty. Pid 0 stands for no parent. In the last case the given path must win
    // although the listed parent would give "/usr/bin/first".
    const std::vector<Case> cases = {
        {"first listed process with that pid", 4'194'801, std::nullopt, "/usr/bin/first"},
        {"listed parent without a path: its exe link", 4'194'802, std::nullopt, std::nullopt},
        {"parent not listed: its exe link", 4'194'900, std::nullopt, "/usr/sbin/gone-parent"},
        {"parent gone", 4'194'901, std::nullopt, std::nullopt},
        {"pid 0", 0, std::nullopt, std::nullopt},
        {"already known", 4'194'801, "/usr/bin/known", "/usr/bin/known"},
    };
    agent_types::survey::HashCache cache;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostProcess p = listed_process(4'194'850, c.ppid, "/usr/bin/sleep");
        if (c.given) p.parentPath = *c.given;
        // Intense I/O is off and no verifier is passed, so the case depends on the parent lookup
        // alone.
        auto item = build_survey_process(p, listed, true, cache, std::nullopt, nullptr, root());
        ASSERT_TRUE(item.has_value());
        EXPECT_EQ(item->process.parentPath, c.expected ? std::optional<fs::path>(*c.expected) : std::nullopt);
    }
}

TEST_F(ProcessStepTest, ProcessNameAndEventTime) {
    agent_types::survey::HashCache cache;
    struct Case {
        std::string path;
        std::optional<std::string> given;
        std::optional<std::string> expected;
    };
    // The name falls back to the last path component unless one was given. In the third case the
    // byte 0xe9 at the end is not valid UTF-8, so no name is made, but the item itself is still
    // built.
    const std::vector<Case> cases = {
        {"/usr/bin/sleep", std::nullopt, "sleep"},
        {"/usr/bin/sleep", "renamed", "renamed"},
        {"/opt/caf\xe9", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        HostProcess p = listed_process(4'194'860, 1, c.path);
        p.processName = c.given;
        // Cleared so that the check below sees the event time being filled from the start time.
        p.eventTime.reset();
        auto item = build_survey_process(p, {}, true, cache, std::nullopt, nullptr, root());
        ASSERT_TRUE(item.has_value());
        EXPECT_EQ(item->process.processName, c.expected);
        EXPECT_EQ(item->process.eventTime, p.started);
    }
    // A process without an executable path, such as a kernel thread, gives no item, here even with
    // the full work allowed.
    EXPECT_EQ(build_survey_process(listed_process(4'194'861, 1, std::nullopt), {}, false, cache, std::nullopt,
                                   nullptr, root()),
              std::nullopt);
}

TEST_F(ProcessStepTest, NoIntenseIoGivesBareItems) {
    agent_types::survey::HashCache cache;
    // A working verifier is passed on purpose: the empty call log at the end then shows it was
    // left alone, not that there was none to ask.
    auto verifier = deb_verifier();
    auto item = build_survey_process(listed_process(4'194'870, 1, kPackagedPython), {}, true, cache, std::nullopt,
                                     verifier.get(), root());
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->hashes.md5, "");
    // An empty digest without an error means hashing was skipped. A file that could not be hashed
    // would carry an error text instead.
    EXPECT_EQ(item->hashes.error, std::nullopt);
    EXPECT_EQ(item->times, agent_types::survey::FileTimes{});
    // Unset means the package manager was not asked; false would mean it was asked and the file
    // did not check out.
    EXPECT_EQ(item->managed, std::nullopt);
    EXPECT_EQ(item->package, std::nullopt);
    // No id comes from this function in the bare mode. The step adds the ids itself, as the test
    // of the step without intense I/O shows.
    EXPECT_EQ(item->itemId, std::nullopt);
    EXPECT_THAT(dpkg_calls(), IsEmpty());
}

TEST_F(ProcessStepTest, FullItemsCarryDigestsTimesIdsAndThePackageAnswer) {
    agent_types::survey::HashCache cache;
    auto verifier = deb_verifier();
    auto packaged = build_survey_process(listed_process(4'194'880, 1, kPackagedPython), {}, false, cache,
                                         std::nullopt, verifier.get(), root());
    ASSERT_TRUE(packaged.has_value());
    // The file holds "x", so this digest shows the content was read through the fixture root and
    // not from the host's own python3.11.
    EXPECT_EQ(packaged->hashes.md5, kPythonMd5);
    EXPECT_TRUE(packaged->times.modified.has_value());
    EXPECT_TRUE(packaged->itemId.has_value());
    EXPECT_TRUE(packaged->instanceId.has_value());
    // True needs both answers: dpkg names an owner, and the md5 in that package's list equals the
    // file's.
    EXPECT_EQ(packaged->managed, true);
    ASSERT_TRUE(packaged->package.has_value());
    EXPECT_EQ(packaged->package->packageName, "fixture-python");

    // Owned, but the package's digest differs; and a file that is gone.
    for (const std::string path : {"/usr/bin/bash", "/usr/bin/vanished"}) {
        SCOPED_TRACE(path);
        auto item = build_survey_process(listed_process(4'194'881, 1, path), {}, false, cache, std::nullopt,
                                         verifier.get(), root());
        ASSERT_TRUE(item.has_value());
        EXPECT_EQ(item->managed, false);
        EXPECT_EQ(item->package, std::nullopt);
    }
}

TEST_F(ProcessStepTest, StepBuildsItemsPrefetchesPathsAndAppendsCandidates) {
    // The `s` suffix makes a std::string that keeps the embedded NUL bytes separating the
    // arguments. A plain literal would be cut at the first one, after "bash".
    proc(4'194'304 + 10, 1, "/usr/bin/bash", "bash\0/tmp/a.py\0"s);
    proc(4'194'304 + 11, 4'194'304 + 10, "/usr/bin/python3.11", "/usr/bin/python3.11\0/tmp/a.py\0"s);
    proc(4'194'304 + 12, 4'194'304 + 10, "/usr/bin/sleep", "sleep\0/tmp/a.py\0"s);

    SurveyContext survey = context(false);
    ArtifactEntry earlier;
    earlier.path = "/earlier";
    // Put in before the step runs, to show that candidates are appended and that earlier ones
    // survive.
    survey.artifact_candidates.push_back(earlier);
    collect_processes(survey);

    std::vector<std::string> paths;
    for (const auto& item : survey.survey.processes) {
        paths.push_back(item.process.path->native());
        // All three ids must be set, since the step completes what the single-item builder may
        // leave open.
        EXPECT_TRUE(item.processId && item.itemId && item.instanceId) << paths.back();
    }
    EXPECT_THAT(paths, ElementsAre("/usr/bin/bash", "/usr/bin/python3.11", "/usr/bin/sleep"));
    // The parent of pid 4'194'315 is 4'194'314, which is in the same process list, so its path
    // comes from there.
    EXPECT_EQ(survey.survey.processes[1].process.parentPath, fs::path("/usr/bin/bash"));
    EXPECT_EQ(survey.survey.processes[1].managed, true);
    EXPECT_EQ(survey.survey.processes[0].managed, false);

    // Every path is asked for in one call before the first answer.
    const auto calls = dpkg_calls();
    ASSERT_FALSE(calls.empty());
    // One call with the three paths saves starting dpkg once per process. Later calls are not
    // restricted here.
    EXPECT_EQ(calls[0], "-S /usr/bin/bash /usr/bin/python3.11 /usr/bin/sleep");

    // Three command lines name /tmp/a.py but two candidates come out, so one process adds none,
    // and equal paths are not merged. python3.11 also yields its own path, because its first
    // argument is absolute, whereas "bash" and "sleep" are bare names. The first entry ends in a
    // blank as its kind is empty.
    EXPECT_THAT(survey_testing::candidate_paths(survey.artifact_candidates, true),
                ElementsAre("/earlier ", "/tmp/a.py Process Argument", "/tmp/a.py Process Argument",
                            "/usr/bin/python3.11 Process Argument"));
}

TEST_F(ProcessStepTest, DeletedExecutableIsNeitherPrefetchedNorHashedNorOpened) {
    // A file planted under the name the kernel gives a deleted executable.
    tmp.write("usr/bin/tool (deleted)", "planted\n");
    proc(4'194'304 + 30, 1, "/usr/bin/bash", "bash\0"s);
    // The kernel appends " (deleted)" to the exe link of a removed program. Here a file with
    // exactly that name exists, so a plain open of the link text would succeed and read the wrong
    // file.
    proc(4'194'304 + 31, 4'194'304 + 30, "/usr/bin/tool (deleted)", "tool\0"s);
    SurveyContext survey = context(false);
    collect_processes(survey);
    ASSERT_EQ(survey.survey.processes.size(), 2u);
    const SurveyProcess& gone = survey.survey.processes[1];
    // The digests carry an error saying why there are none, and the times stay empty too, so
    // nothing of the planted file reaches the item.
    EXPECT_EQ(gone.hashes, agent_types::survey::failed_hashes("mapped file was deleted"));
    EXPECT_EQ(gone.times, agent_types::survey::FileTimes{});
    // False and not unset: with intense I/O allowed the item does get a package answer.
    EXPECT_EQ(gone.managed, false);
    EXPECT_EQ(survey.hash_cache.files_read(), 1u);  // bash alone
    const auto calls = dpkg_calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0], "-S /usr/bin/bash");
    // The first call is the prefetch. This covers the later ones as well, so the deleted path is
    // not asked for singly either.
    EXPECT_THAT(calls, ::testing::Each(::testing::Not(::testing::HasSubstr("(deleted)"))));
}

TEST_F(ProcessStepTest, StepWithoutIntenseIoAsksNoPackageButComputesIds) {
    // The first argument is the bare name "python3", so /tmp/a.py is the sole candidate expected
    // below.
    proc(4'194'304 + 20, 1, "/usr/bin/python3.11", "python3\0/tmp/a.py\0"s);
    SurveyContext survey = context(true);
    collect_processes(survey);
    ASSERT_EQ(survey.survey.processes.size(), 1u);
    const SurveyProcess& item = survey.survey.processes[0];
    EXPECT_EQ(item.managed, std::nullopt);
    EXPECT_EQ(item.hashes.md5, "");
    // The ids are present although no digest was computed, unlike the bare item that the builder
    // gives by itself.
    EXPECT_TRUE(item.processId && item.itemId && item.instanceId);
    EXPECT_THAT(dpkg_calls(), IsEmpty());
    ASSERT_EQ(survey.artifact_candidates.size(), 1u);
    EXPECT_EQ(survey.artifact_candidates[0].path, fs::path("/tmp/a.py"));
}

TEST_F(ProcessStepTest, ScriptItemsComeFromTheSurveyedProcesses) {
    SurveyContext survey = context(true);
    // With no processes surveyed yet the result is empty, so scripts come from the collected items
    // and not from a fresh look at /proc. The process step therefore has to run first.
    build_script_items(survey);
    EXPECT_THAT(survey.survey.scripts, IsEmpty());

    proc(4'194'304 + 30, 1, "/usr/bin/perl", "perl\0-e\0sleep 30\0"s);
    // Same arguments as the perl process but a program that runs no scripts, so `-e` alone must
    // not make an item.
    proc(4'194'304 + 31, 1, "/usr/bin/sleep", "sleep\0-e\0sleep 30\0"s);
    collect_processes(survey);
    // An empty entry as left by an earlier run. The size of 1 below shows that the list is built
    // anew.
    survey.survey.scripts.push_back({});  // replaced, not appended to
    build_script_items(survey);
    ASSERT_EQ(survey.survey.scripts.size(), 1u);
    EXPECT_EQ(survey.survey.scripts[0].pid, 4'194'304u + 30);
    EXPECT_EQ(survey.survey.scripts[0].type, "perl");
    // The content is the argument after `-e`, without the program name or the option.
    EXPECT_EQ(survey.survey.scripts[0].content, "sleep 30");
}

TEST_F(ProcessStepTest, ArtifactsAreBuiltFromTheCandidatesInOrder) {
    // The builders read the real host, so the candidates name real files.
    TempDir files;
    const fs::path first = files.write("first.sh", "x");
    const fs::path second = files.write("second.py", "print(2)\n");
    // Intense I/O is allowed, since the digest of the first artifact is checked below.
    SurveyContext survey = context(false);
    for (const auto& [path, kind] : {std::pair{first, "Process Argument"}, std::pair{second, "AutoStart Parameter"}}) {
        ArtifactEntry candidate;
        candidate.path = path;
        candidate.kind = kind;
        survey.artifact_candidates.push_back(candidate);
    }
    build_artifact_items(survey);
    ASSERT_EQ(survey.survey.artifacts.size(), 2u);
    EXPECT_EQ(survey.survey.artifacts[0].entry.path, first);
    EXPECT_EQ(survey.survey.artifacts[0].entry.kind, "Process Argument");
    // first.sh holds the single byte "x", the same content as the fixture's python3.11, so the
    // known md5 can be used again.
    EXPECT_EQ(survey.survey.artifacts[0].hashes.md5, kPythonMd5);
    EXPECT_EQ(survey.survey.artifacts[1].entry.path, second);
    EXPECT_EQ(survey.survey.artifacts[1].entry.kind, "AutoStart Parameter");
    // The second kind goes through the same builder and gets an id too; the order of the
    // candidates is the order of the artifacts.
    EXPECT_TRUE(survey.survey.artifacts[1].itemId.has_value());
}

TEST_F(ProcessStepTest, AutostartsPutUserCrontabsFirstAndResolveFromTheRoot) {
    tmp.write("srv/app/job.sh", "echo job\n");
    // A user's crontab has no user column, so the command starts right after the five time fields.
    // In /etc/crontab below, "root" stands between them and must not be taken for the command.
    tmp.write("var/spool/cron/crontabs/alice", "* * * * * /bin/sh /srv/app/job.sh\n");
    tmp.write("etc/crontab",
              "* * * * * root /bin/sh srv/app/job.sh\n"
              "* * * * * root tools/not-here.sh --flag\n");
    SurveyContext survey = context(true);
    ArtifactEntry earlier;
    earlier.path = "/earlier";
    survey.artifact_candidates.push_back(earlier);
    CaptureLog log;
    // Relative names in a crontab are resolved from the root: "srv/app/job.sh" becomes
    // "/srv/app/job.sh" and "tools/not-here.sh" becomes "/tools/not-here.sh".
    collect_autostarts(survey);

    std::vector<std::string> autostarts;
    for (const auto& item : survey.survey.autostarts) {
        autostarts.push_back(item.entry.place.value_or("") + " " + item.entry.path->native());
    }
    // User crontabs come before /etc/crontab. The last command is listed although no such file was
    // written, so an autostart does not depend on its program being there.
    EXPECT_THAT(autostarts, ElementsAre("/var/spool/cron/crontabs/alice /bin/sh", "/etc/crontab /bin/sh",
                                        "/etc/crontab /tools/not-here.sh"));
    // Both spellings of the job script end as the same path and stay two entries. The `--flag`
    // argument gives no candidate, and the entry added beforehand keeps its place.
    EXPECT_THAT(survey_testing::candidate_paths(survey.artifact_candidates, true),
                ElementsAre("/earlier ", "/srv/app/job.sh AutoStart Parameter", "/srv/app/job.sh AutoStart Parameter"));
    // Checked before indexing, because reading the first record of an empty log would be
    // undefined.
    ASSERT_FALSE(log.records().empty());
    EXPECT_EQ(log.records()[0].level, Level::Info);
    EXPECT_EQ(log.records()[0].target, "linux_survey::autostarts");
    EXPECT_EQ(log.records()[0].message, "Enumerating autostarts...");
}

TEST_F(ProcessStepTest, DriversFromTheModulesList) {
    SurveyContext survey = context(true);
    {
        // The inner scope ends this capture before the second run. At this point the test has
        // written no modules list, so the step warns, leaves the drivers empty and does not fail.
        CaptureLog log;
        collect_drivers(survey);
        EXPECT_THAT(survey.survey.drivers, IsEmpty());
        ASSERT_GE(log.records().size(), 2u);
        EXPECT_EQ(log.records()[0].level, Level::Info);
        EXPECT_EQ(log.records()[0].message, "Enumerating drivers...");
        EXPECT_EQ(log.records()[0].target, "linux_survey::drivers");
        EXPECT_EQ(log.records()[1].level, Level::Warn);
    }
    tmp.write("proc/modules", "fixture_mod 16384 0 - Live 0x0000000000000000\n");
    const fs::path module = tmp.write("lib/modules/fixture_mod.ko", "ko");
    // The fake prints the module's file path whatever it is asked, standing in for the lookup from
    // a module name to its file. It goes into the directory that the root's search path names.
    support::testing::write_script(tmp / "fakes", "modinfo", "echo '" + module.native() + "'\n");
    // Uses the same context as the first run, so a failed read before does not keep the step from
    // giving drivers later.
    collect_drivers(survey);
    ASSERT_EQ(survey.survey.drivers.size(), 1u);
    EXPECT_EQ(survey.survey.drivers[0].entry.path, module);
}

}  // namespace
}  // namespace agent::survey
