// Autostart entries from crontab commands: the first-word tokeniser, program
// resolution against programs the test writes, and the step over a spool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platforms/linux/autostarts.hpp"
#include "support/testing/test_support.hpp"

namespace linux_survey::autostarts {
namespace {

namespace fs = std::filesystem;
using crontab_parser::CrontabEntry;
using support::log::Level;
using support::testing::CaptureLog;
using support::testing::FixedNow;
using support::testing::TempDir;
using ::testing::ElementsAre;
using namespace std::string_literals;

// One row of the tokeniser table. An empty `expected` means the command gives no word at all, as
// for an unclosed quote in the first word. That differs from an empty word: `"" x` gives the pair
// of "" and "x".
struct FirstWordCase {
    const char* name;
    std::string command;
    std::optional<std::pair<std::string, std::string>> expected;
};

TEST(AutostartFirstWord, Table) {
    using P = std::pair<std::string, std::string>;
    // A quoted part becomes the whole word and its closing quote ends it, so `pre"quoted"post
    // rest` gives `quoted` with the parameters `post rest`. A backslash escapes inside single
    // quotes too, unlike in sh. Only the first word has to be well formed: `job 'x` passes with
    // its open quote left in the parameters. The NUL row needs the `s` suffix, because a plain
    // literal would stop at the NUL and test just `ls`.
    const std::vector<FirstWordCase> cases = {
        {"program and parameter", "/usr/local/bin/job --fast", P{"/usr/local/bin/job", "--fast"}},
        {"no parameters", "job", P{"job", ""}},
        {"blanks after the word only", "job \t", P{"job", ""}},
        {"inner spacing of the parameters kept", "job  -a   b ", P{"job", "-a   b "}},
        {"double-quoted path with a blank", "\"/opt/my app/run\" -x", P{"/opt/my app/run", "-x"}},
        {"single-quoted path with a blank", "'/opt/my app/run'   -x", P{"/opt/my app/run", "-x"}},
        {"quoted part replaces what came before", "pre\"quoted\"post rest", P{"quoted", "post rest"}},
        {"word ends after the closing quote", "\"a\"\"b\" c", P{"a", "\"b\" c"}},
        {"empty quotes", "\"\" x", P{"", "x"}},
        {"backslash escapes a blank", "my\\ job --x", P{"my job", "--x"}},
        {"backslash escapes a quote", "it\\'s x", P{"it's", "x"}},
        {"backslash inside single quotes", "'it\\'s' x", P{"it's", "x"}},
        {"backslash inside double quotes", "\"a\\\"b\" c", P{"a\"b", "c"}},
        {"no-break space ends the word", "job\u00a0--x", P{"job", "--x"}},
        {"ideographic spaces skipped before the parameters", "job\u3000\u3000--x", P{"job", "--x"}},
        {"line separator ends the word", "job\u2028x", P{"job", "x"}},
        {"zero-width space is no blank", "job\u200b --x", P{"job\u200b", "--x"}},
        {"dash word", "-rf /", P{"-rf", "/"}},
        {"NUL inside the word", "ls\0x -l"s, P{"ls\0x"s, "-l"}},
        {"unclosed double quote", "\"/opt/my app/run -x", std::nullopt},
        {"unclosed single quote", "job 'x", P{"job", "'x"}},
        {"unclosed quote in the word", "jo'b -x", std::nullopt},
        {"trailing backslash", "job\\", std::nullopt},
        {"trailing backslash inside quotes", "\"job\\", std::nullopt},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message. The check below is an EXPECT, so one bad row does
        // not hide those after it.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(split_first_word(c.command), c.expected);
    }
}

// Programs in a temporary directory: two search directories and a working
// directory; the spool lives under a root prefix.
class CrontabAutostartTest : public ::testing::Test {
protected:
    // The members are initialised before this body runs, so `cwd_` already points below `tmp_`
    // when its directory is made.
    CrontabAutostartTest() {
        root_.prefix = tmp_ / "root";
        // Colon-separated like PATH and searched in order: `bin1` comes before `bin2`, which the
        // resolution table relies on.
        root_.search_path = (tmp_ / "bin1").native() + ":" + (tmp_ / "bin2").native();
        fs::create_directories(tmp_ / "bin1");
        fs::create_directories(tmp_ / "bin2");
        fs::create_directories(cwd_);
    }

    // Writes a small script and returns its full path, which the tests use as the expected result.
    // Passing 0644 gives a file that exists but cannot be executed.
    fs::path program(const std::string& relative, unsigned mode = 0755) const {
        return tmp_.write(relative, "#!/bin/sh\nexit 0\n", mode);
    }
    // `relative_path()` drops the leading slash, so "/etc/crontab" lands at root/etc/crontab under
    // the temporary directory. Joined as an absolute path it would replace "root" instead of
    // extending it.
    void crontab(const std::string& host_path, const std::string& text) const {
        tmp_.write(fs::path("root") / fs::path(host_path).relative_path(), text);
    }
    // An empty `cwd` stands for a working directory that is not known.
    fs::path resolve(const std::string& word, std::optional<fs::path> cwd) const {
        return resolve_program(word, cwd, root_);
    }
    // Drains the sequence until `next()` comes back empty. Entries that are passed over leave no
    // gap, so the result can be shorter than the input.
    std::vector<AutostartEntry> autostarts_of(std::vector<CrontabEntry> entries) const {
        std::vector<AutostartEntry> out;
        auto seq = crontab_autostarts(std::move(entries), cwd_, root_);
        while (auto entry = seq.next()) out.push_back(std::move(*entry));
        return out;
    }

    // Must stay declared before `cwd_`, whose initialiser reads it.
    TempDir tmp_;
    fs::path cwd_ = tmp_ / "work";
    support::HostRoot root_;
};

// A word that leads to no executable file comes back exactly as written: "sub/plain" and
// "sub/missing" are not joined to the working directory.
TEST_F(CrontabAutostartTest, ResolutionTable) {
    const fs::path job = program("bin2/job");
    program("bin1/job", 0644);               // not executable: passed over
    program("bin1/tool", 0644);              // only a non-executable file ...
    fs::create_directories(tmp_ / "bin2/tool");  // ... and a directory
    fs::create_directories(tmp_ / "bin1/dir-job");
    const fs::path run = program("work/sub/run");
    program("work/sub/plain", 0644);

    struct ResolveCase {
        const char* name;
        std::string word;
        bool cwd_known;
        fs::path expected;
    };
    // In the NUL rows the part before the NUL names a real program, `job` or `sub/run`. A lookup
    // that cut the word there would return that program's path, and the row would fail.
    const std::vector<ResolveCase> cases = {
        {"bare name found in the second search directory", "job", true, job},
        {"bare name found without a working directory", "job", false, job},
        {"only a non-executable file or a directory", "tool", true, "tool"},
        {"directory on the search path", "dir-job", true, "dir-job"},
        {"unknown bare name", "no-such-program", true, "no-such-program"},
        {"absolute path kept", "/usr/local/bin/never-there", true, "/usr/local/bin/never-there"},
        {"absolute path of a program", job.native(), true, job},
        {"relative path joined to the working directory", "sub/run", true, cwd_ / "sub/run"},
        {"dot-slash path joined", "./sub/run", true, cwd_ / "./sub/run"},
        {"relative path without a working directory", "sub/run", false, "sub/run"},
        {"relative path to a non-executable file", "sub/plain", true, "sub/plain"},
        {"relative path to nothing", "sub/missing", true, "sub/missing"},
        {"option word", "-rf", true, "-rf"},
        {"option word with a slash", "--admindir=/tmp/x", true, "--admindir=/tmp/x"},
        {"NUL after a program name", "job\0x"s, true, fs::path("job\0x"s)},
        {"NUL after a relative path", "sub/run\0x"s, true, fs::path("sub/run\0x"s)},
        {"empty word", "", true, ""},
    };
    ASSERT_EQ(run, cwd_ / "sub/run");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Compares the native strings because path equality works by element and would take "a//b"
        // and "a/b" as the same.
        EXPECT_EQ(resolve(c.word, c.cwd_known ? std::optional(cwd_) : std::nullopt).native(), c.expected.native());
    }
}

TEST_F(CrontabAutostartTest, EntriesFromCrontabCommands) {
    const fs::path job = program("bin2/job");
    program("work/sub/run");
    // Fixed before any entry is made, since `foundOn` is compared with this very instant.
    const FixedNow now(support::UtcTime::from_unix(1'700'000'000, 5));
    const fs::path alice = "/var/spool/cron/crontabs/alice";
    // The last path holds the byte 0xFF, which is not valid UTF-8, and its entry is expected
    // without a place. The literal is split after `\xff` because b, a and d are hex digits and
    // would be read into the escape.
    const std::vector<CrontabEntry> entries = {
        {alice, "job --fast"},
        {alice, "\"/opt/my app/run\" unclosed 'quote"},
        {alice, "\"/opt/my app/run -x"},     // unclosed: passed over
        {alice, "sub/run\\"},                // trailing backslash: passed over
        {alice, "job"},
        {"/var/spool/cron/crontabs/\xff" "bad", "sub/run  -q"},
    };
    auto expected_entry = [&](std::optional<std::string> place, fs::path path, std::string params) {
        AutostartEntry e;
        e.place = std::move(place);
        e.path = std::move(path);
        e.params = std::move(params);
        e.kind = "Crontab";
        e.foundOn = support::UtcTime::from_unix(1'700'000'000, 5);
        return e;
    };
    // Six commands give four entries in input order; the two malformed ones drop out without
    // ending the sequence.
    EXPECT_THAT(autostarts_of(entries),
                ElementsAre(expected_entry(alice.native(), job, "--fast"),
                            expected_entry(alice.native(), "/opt/my app/run", "unclosed 'quote"),
                            expected_entry(alice.native(), job, ""),
                            expected_entry(std::nullopt, cwd_ / "sub/run", "-q")));
}

// `bin2/ls` exists so that a lookup stopping at the NUL would find it and show up as a wrong path.
TEST_F(CrontabAutostartTest, NulInTheWordIsNeverResolved) {
    program("bin2/ls");
    const auto got = autostarts_of({{"/etc/crontab", "ls\0--x -l"s}});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].path->native(), "ls\0--x"s);
    EXPECT_EQ(got[0].params, "-l");
}

TEST_F(CrontabAutostartTest, StepReadsUserCrontabsThenTheSystemCrontab) {
    const fs::path backup = program("bin1/backup");
    // After the five time fields a user crontab holds the command, while the system crontab has a
    // user name first. The same text therefore gives two different programs.
    crontab("/var/spool/cron/crontabs/alice", "*/5 * * * * " + backup.native() + " --all\n");
    crontab("/etc/crontab", "*/5 * * * * " + backup.native() + " --all\n");
    // Has to exist before the call, whose first record is checked below.
    CaptureLog log;
    const auto first = collect_autostart_entries(cwd_, root_);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].place, "/var/spool/cron/crontabs/alice");
    EXPECT_EQ(first[0].path, backup);
    EXPECT_EQ(first[0].params, "--all");
    // The system crontab reads the program as the user field.
    EXPECT_EQ(first[1].place, "/etc/crontab");
    EXPECT_EQ(first[1].path, fs::path("--all"));
    EXPECT_EQ(first[1].params, "");
    ASSERT_FALSE(log.records().empty());
    EXPECT_EQ(log.records()[0].level, Level::Info);
    EXPECT_EQ(log.records()[0].target, "linux_survey::autostarts");
    EXPECT_EQ(log.records()[0].message, "Enumerating autostarts...");

    // A crontab planted after the first survey shows in the next.
    crontab("/var/spool/cron/crontabs/mallory", "@reboot job --stay\n");
    // `@reboot` takes the place of all five time fields, so the command is `job --stay`. The
    // program must be there before the second survey for the bare name to resolve.
    const fs::path job = program("bin2/job");
    const auto second = collect_autostart_entries(cwd_, root_);
    ASSERT_EQ(second.size(), 3u);
    // User crontabs come first, so the added one moves the system entry from index 1 to 2.
    EXPECT_EQ(second[2].place, "/etc/crontab");
    // Looks for the entry anywhere, so the test does not depend on the order of the two users'
    // crontabs.
    EXPECT_THAT(second, ::testing::Contains(::testing::AllOf(
                            ::testing::Field(&AutostartEntry::place, "/var/spool/cron/crontabs/mallory"),
                            ::testing::Field(&AutostartEntry::path, job),
                            ::testing::Field(&AutostartEntry::params, "--stay"))));
}

}  // namespace
}  // namespace linux_survey::autostarts
