// Files named on script hosts' command lines: the artifact candidates of
// processes (their argv as started, their working directory) and of
// autostart entries, over a fixture host tree.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/survey/argument_files.hpp"
#include "agent_types/survey/artifact.hpp"
#include "agent_types/survey/hash_cache.hpp"
#include "agent/tests/survey_step_fixture.hpp"
#include "support/testing/test_support.hpp"

namespace agent::survey {
namespace {

namespace fs = std::filesystem;
using agent_types::survey::artifact::ArtifactEntry;
using agent_types::survey::autostart::AutostartEntry;
using agent_types::survey::process::HostProcess;
using support::testing::TempDir;
using survey_testing::candidate_paths;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using namespace std::string_literals;

// Candidates are compared with this exact time, so the quarter second has to survive.
const support::UtcTime kArgStarted{1'700'000'000, 250'000'000};
const support::UtcTime kArgCronTime{1'690'000'000, 0};

// A host tree under a temporary root: interpreters, scripts (one name with a
// blank, one with an apostrophe), a directory, a dangling link, a FIFO and a
// link standing for /dev/zero.
class ArgumentFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Cases below expect /tmp/a.py and /usr/bin/python3.11, which nothing else in this setup
        // writes, so this call has to provide them along with the other interpreters.
        survey_testing::write_script_hosts(tmp);
        tmp.write("srv/app/x.sh", "echo x\n");
        tmp.write("srv/app/my script.sh", "echo blank\n");
        tmp.write("srv/app/it's.py", "print(2)\n");
        fs::create_directories(tmp / "srv/dir");
        fs::create_symlink("missing-target", tmp / "srv/dangling");
        ASSERT_EQ(::mkfifo((tmp / "srv/fifo").c_str(), 0600), 0);
        fs::create_directories(tmp / "dev");
        // A link to the real device needs no privilege, unlike creating a device node.
        fs::create_symlink("/dev/zero", tmp / "dev/zero");
        // What a relative word would name if it were taken from the test's
        // own working directory.
        tmp.write(fs::current_path().relative_path() / "x.sh", "echo wrong\n");
    }

    // An absolute word such as /tmp/a.py is looked up beneath the temporary root, yet candidates
    // carry the path without this prefix.
    support::HostRoot root() const { return support::HostRoot{.prefix = tmp.path(), .search_path = ""}; }

    // A listed process with its /proc files: `cmdline` bytes (none: no
    // file) and a `cwd` link (none: no link).
    HostProcess process(std::uint32_t pid, const std::string& program, const std::optional<std::string>& cmdline,
                        const std::optional<std::string>& command_line, const std::optional<std::string>& cwd) {
        const fs::path dir = tmp / "proc" / std::to_string(pid);
        // Made even when both files are left out, so the process has a /proc directory in which
        // `cmdline` or `cwd` is missing.
        fs::create_directories(dir);
        if (cmdline) tmp.write(fs::path("proc") / std::to_string(pid) / "cmdline", *cmdline);
        // The target is a path of the fixture host, such as /srv/app, and stays as written;
        // creating a link does not check that its target exists.
        if (cwd) fs::create_symlink(*cwd, dir / "cwd");
        HostProcess p;
        p.pid = pid;
        p.path = program;
        // The listing's joined text, which counts only when `cmdline` cannot be read.
        p.commandLine = command_line;
        p.started = kArgStarted;
        return p;
    }

    TempDir tmp;
};

// Each case lists one process and compares the paths exactly. They come in path order rather than
// argv order: `it's.py` stands before `my script.sh`, although argv names it second.
TEST_F(ArgumentFilesTest, ProcessWordsNameExistingFilesOtherThanDirectories) {
    struct Case {
        std::string name;
        std::string program;
        std::optional<std::string> cmdline;
        std::optional<std::string> command_line;
        std::optional<std::string> cwd;
        std::vector<std::string> expected;
    };
    // The `s` suffix keeps the bytes after the first NUL, which a plain literal would cut off. The
    // program's own word is tested like the others: "/usr/bin/python3.11" is absolute and exists,
    // so it is a candidate, while "bash" becomes /srv/app/bash, which does not exist. An unmatched
    // quote drops the whole line, even the valid /srv/app/x.sh before it.
    const std::vector<Case> cases = {
        {"interpreter and script", "/usr/bin/python3.11", "/usr/bin/python3.11\0/tmp/a.py\0"s,
         "/usr/bin/python3.11 /tmp/a.py", "/srv/app", {"/tmp/a.py", "/usr/bin/python3.11"}},
        {"inline command", "/usr/bin/bash", "bash\0-c\0echo hi\0"s, "bash -c echo hi", "/srv/app", {}},
        // Joined with blanks, these items would split wrongly or not at all.
        {"argv items with a blank and an apostrophe", "/usr/bin/bash",
         "bash\0/srv/app/my script.sh\0/srv/app/it's.py\0"s, "bash /srv/app/my script.sh /srv/app/it's.py",
         "/srv/app", {"/srv/app/it's.py", "/srv/app/my script.sh"}},
        {"unreadable cmdline: the command line's shell words", "/usr/bin/bash", std::nullopt,
         "bash '/srv/app/my script.sh'", "/srv/app", {"/srv/app/my script.sh"}},
        {"unreadable cmdline, unmatched quote", "/usr/bin/bash", std::nullopt, "bash /srv/app/x.sh 'oops",
         "/srv/app", {}},
        {"unreadable cmdline, no command line", "/usr/bin/bash", std::nullopt, std::nullopt, "/srv/app", {}},
        {"relative word from the process's directory", "/usr/bin/bash", "bash\0x.sh\0"s, "bash x.sh", "/srv/app",
         {"/srv/app/x.sh"}},
        {"relative word, working directory unreadable", "/usr/bin/bash", "bash\0x.sh\0"s, "bash x.sh",
         std::nullopt, {}},
        {"relative word, working directory link not absolute", "/usr/bin/bash", "bash\0x.sh\0"s, "bash x.sh",
         "srv/app", {}},
        {"directory and dangling link: none; FIFO and device: candidates", "/usr/bin/bash",
         "bash\0/srv/dir\0/srv/dangling\0/srv/fifo\0/dev/zero\0"s, std::nullopt, "/srv/app",
         {"/dev/zero", "/srv/fifo"}},
        {"a file named twice", "/usr/bin/bash", "bash\0/tmp/a.py\0/tmp/a.py\0"s, std::nullopt, "/srv/app",
         {"/tmp/a.py"}},
        {"not a script host", "/usr/bin/sleep", "sleep\0/tmp/a.py\0"s, std::nullopt, "/srv/app", {}},
    };
    // Raised before each use, so the first case gets 4194401. A pid used twice would find the
    // former case's `cmdline`, and creating its `cwd` link again would fail.
    std::uint32_t pid = 4'194'400;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto listed = std::vector{process(++pid, c.program, c.cmdline, c.command_line, c.cwd)};
        const auto candidates = argument_file_entries::processes(listed, root());
        EXPECT_EQ(candidate_paths(candidates), c.expected);
        for (const auto& candidate : candidates) {
            EXPECT_EQ(candidate.kind, "Process Argument");
            // A process's start serves as both the execution time and the event time.
            EXPECT_EQ(candidate.executedOn, kArgStarted);
            EXPECT_EQ(candidate.eventTime, kArgStarted);
            EXPECT_TRUE(candidate.foundOn.has_value());
            EXPECT_EQ(candidate.params, std::nullopt);
        }
    }
}

// "/dev/fd/3" in a process's command line is that process's descriptor, not
// the agent's: read here, it would hash whatever the agent holds open as 3.
TEST_F(ArgumentFilesTest, WordsNamingOwnDescriptorsReadTheProcesssEntry) {
    // Decoys at the literal places of the three words: taking a word at face value would find
    // these files and fail the comparison below.
    tmp.write("dev/fd/3", "the agent's own open file\n");
    tmp.write("dev/stdin", "the agent's standard input\n");
    tmp.write("proc/self/environ", "the agent's environment\n");
    const std::uint32_t pid = 4'194'500;
    const auto listed = std::vector{process(pid, "/usr/bin/bash", "bash\0/dev/fd/3\0/dev/stdin\0/proc/self/environ\0"s,
                                            std::nullopt, "/srv/app")};
    const std::string own = "proc/" + std::to_string(pid) + "/";
    // Only descriptor 3 and `environ` exist for the process. It has no fd/0, so /dev/stdin gives
    // no candidate.
    tmp.write(own + "fd/3", "echo from the process\n");
    tmp.write(own + "environ", "PATH=/bin\n");
    EXPECT_EQ(candidate_paths(argument_file_entries::processes(listed, root())),
              (std::vector<std::string>{"/" + own + "environ", "/" + own + "fd/3"}));

    // Without a process, such a word names nothing.
    AutostartEntry entry;
    // The decoys still exist under the root and /bin/sh is a script host, so an empty answer shows
    // that the words themselves are refused.
    entry.path = fs::path("/bin/sh");
    entry.params = "/dev/fd/3 /dev/stdin /proc/self/environ";
    EXPECT_THAT(argument_file_entries::autostarts(std::vector{entry}, root()), IsEmpty());
}

// The sleep process is passed over; the other three give one candidate apiece, in the order of the
// list. Duplicates are dropped within one process, not between processes.
TEST_F(ArgumentFilesTest, ProcessCandidatesKeepTheListingOrder) {
    const auto listed = std::vector{
        process(4'194'500, "/usr/bin/bash", "bash\0/srv/app/x.sh\0"s, std::nullopt, "/"),
        process(4'194'501, "/usr/bin/sleep", "sleep\0/tmp/a.py\0"s, std::nullopt, "/"),
        process(4'194'502, "/usr/bin/python3.11", "python3\0/tmp/a.py\0"s, std::nullopt, "/"),
        process(4'194'503, "/usr/bin/bash", "bash\0/tmp/a.py\0"s, std::nullopt, "/"),
    };
    // The same path named by two processes gives two candidates.
    EXPECT_THAT(candidate_paths(argument_file_entries::processes(listed, root())),
                ElementsAre("/srv/app/x.sh", "/tmp/a.py", "/tmp/a.py"));
}

// With no working directory to start from, "srv/app/x.sh" becomes /srv/app/x.sh. "-e" becomes /-e,
// which does not exist, and drops out.
TEST_F(ArgumentFilesTest, AutostartParametersResolveFromTheRootDirectory) {
    struct Case {
        std::string name;
        std::optional<std::string> program;
        std::optional<std::string> params;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"absolute word", "/bin/sh", "/srv/app/x.sh", {"/srv/app/x.sh"}},
        {"relative word", "/bin/sh", "-e srv/app/x.sh", {"/srv/app/x.sh"}},
        {"quoted name with a blank", "/usr/bin/bash", "'/srv/app/my script.sh' /srv/dir", {"/srv/app/my script.sh"}},
        {"unmatched quote", "/bin/sh", "/srv/app/x.sh \"oops", {}},
        {"no parameters", "/bin/sh", std::nullopt, {}},
        {"no program", std::nullopt, "/srv/app/x.sh", {}},
        {"not a script host", "/usr/bin/true", "/srv/app/x.sh", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AutostartEntry entry = agent_types::survey::autostart::new_autostart_record();
        // Left unset for the "no program" case: without a program nothing tells that a script host
        // runs, and the parameters are ignored.
        if (c.program) entry.path = *c.program;
        entry.params = c.params;
        entry.eventTime = kArgCronTime;
        const auto candidates = argument_file_entries::autostarts({entry}, root());
        EXPECT_EQ(candidate_paths(candidates), c.expected);
        for (const auto& candidate : candidates) {
            EXPECT_EQ(candidate.kind, "AutoStart Parameter");
            EXPECT_EQ(candidate.eventTime, kArgCronTime);
            // An autostart entry says nothing of an execution; only its event time is passed on.
            EXPECT_EQ(candidate.executedOn, std::nullopt);
        }
    }
}

TEST_F(ArgumentFilesTest, ArtifactParametersCarryTheirOwnLabel) {
    ArtifactEntry entry;
    entry.path = "/usr/bin/python3.11";
    // The fixture holds no missing.py, so one candidate remains.
    entry.params = "/tmp/a.py missing.py";
    entry.eventTime = kArgCronTime;
    const auto candidates = argument_file_entries::artifacts({entry}, root());
    // ASSERT stops the test before `candidates[0]` is read from an empty list.
    ASSERT_THAT(candidate_paths(candidates), ElementsAre("/tmp/a.py"));
    EXPECT_EQ(candidates[0].kind, "Artifact Parameter");
    EXPECT_EQ(candidates[0].eventTime, kArgCronTime);
    EXPECT_THAT(argument_file_entries::artifacts({}, root()), IsEmpty());
}

// On the real host: a FIFO and a device become artifacts that say why they
// were not read, without blocking; a directory and a dangling link none.
TEST(ArgumentFilesHost, FifoAndDeviceWordsGiveUnreadArtifacts) {
    TempDir dir;
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    AutostartEntry entry = agent_types::survey::autostart::new_autostart_record();
    entry.path = "/bin/sh";
    // Four words, of which the directory and the dangling link drop out. They are paths of the
    // real host, matching the root used below.
    entry.params = fifo.native() + " /dev/zero " + dir.path().native() + " " + (dir / "dangling").native();
    auto candidates = argument_file_entries::autostarts({entry}, support::HostRoot::real());
    // Unordered, because where the temporary directory sorts against /dev/zero depends on its
    // name.
    ASSERT_THAT(candidate_paths(candidates), UnorderedElementsAre("/dev/zero", fifo.native()));

    agent_types::survey::HashCache cache;
    auto builder = agent_types::survey::artifact::build_artifacts(std::move(candidates), false, cache, nullptr);
    int built = 0;
    // Reading the FIFO would block for want of a writer, and /dev/zero has no end, so getting out
    // of this loop is itself part of the check.
    while (auto artifact = builder.next()) {
        ++built;
        EXPECT_EQ(artifact->hashes.error, "Not a regular file") << artifact->entry.path->native();
    }
    // Without the count, a builder that yields nothing would pass the loop unnoticed.
    EXPECT_EQ(built, 2);
}

}  // namespace
}  // namespace agent::survey
