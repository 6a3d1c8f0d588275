// The crontab reader: the line rule on text, then fixture spools under a
// temporary root.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "crontab_parser/crontab_parser.hpp"
#include "support/testing/test_support.hpp"
#include "support/text.hpp"

namespace crontab_parser {
namespace {

namespace fs = std::filesystem;
using support::log::Level;
using support::testing::CaptureLog;
using support::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::string_literals;

std::vector<std::string> commands_of(std::string_view text, bool system) {
    std::vector<std::string> out;
    CrontabLines lines(text, "/etc/crontab", system);
    while (auto entry = lines.next()) out.push_back(entry->command);
    return out;
}

std::string utf8(char32_t c) {
    std::string out;
    support::append_utf8(out, c);
    return out;
}

// The log holds exactly one record, of this parser.
void expect_only_record(const CaptureLog& log, Level level, const std::string& message) {
    // The size is asserted, not just expected, because the lines below index records[0]. A failed
    // assert leaves this helper only, so the calling test carries on.
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, level);
    EXPECT_EQ(records[0].target, "crontab_parser");
    EXPECT_EQ(records[0].message, message);
}

// One row of the rule table. An empty command means the line must yield no entry at all, which
// differs from an entry with an empty command.
struct LineCase {
    const char* name;
    std::string line;
    bool system;
    std::optional<std::string> command;
};

TEST(CrontabLineTest, LineRuleTable) {
    // Two rows traced: "@daily echo @daily" becomes "0 0 0 0 0 echo 0 0 0 0 0", whose first five
    // fields are the schedule, so the second macro is rewritten inside the command too. In "@ 1 2
    // 3 4 cmd" the macro pattern needs a character after the at sign, so "@" simply counts as the
    // first field. The NUL row needs the s suffix, as a plain literal would end at the NUL.
    const std::vector<LineCase> cases = {
        {"user line keeps the program", "*/5 * * * * /usr/bin/backup --all", false, "/usr/bin/backup --all"},
        {"system line drops the user field", "*/5 * * * * /usr/bin/backup --all", true, "--all"},
        {"system line with user", "17 * * * * root cd / && run-parts --report /etc/cron.hourly", true,
         "cd / && run-parts --report /etc/cron.hourly"},
        {"user macro", "@reboot /opt/app/start.sh", false, "/opt/app/start.sh"},
        {"system macro", "@reboot root /opt/app/start.sh", true, "/opt/app/start.sh"},
        {"macro replaced everywhere", "@daily echo @daily", false, "echo 0 0 0 0 0"},
        {"macro after a tab", "@hourly\t/bin/true", false, "/bin/true"},
        {"macro text only at the start counts", "1 2 3 4 5 echo @daily", false, "echo @daily"},
        {"lone macro", "@reboot", false, std::nullopt},
        {"macro without blank", "@reboot/opt/app/start.sh", false, std::nullopt},
        {"at sign alone is no macro", "@ 1 2 3 4 cmd", false, "cmd"},
        {"comment with leading blanks", "   # 1 2 3 4 5 cmd", false, std::nullopt},
        {"comment without blank", "#1 2 3 4 5 cmd", false, std::nullopt},
        {"MAILTO", "MAILTO=root", false, std::nullopt},
        {"SHELL", "SHELL=/bin/sh", true, std::nullopt},
        {"five fields, no command", "0 5 * * 1", false, std::nullopt},
        {"six fields in the system crontab, no command", "0 5 * * 1 root", true, std::nullopt},
        {"empty", "", false, std::nullopt},
        {"blanks only", " \t ", false, std::nullopt},
        {"carriage return trimmed", "1 2 3 4 5 /bin/job --x\r", false, "/bin/job --x"},
        {"inner spacing and % kept", "  1\t2  3 4 5   date +%s  >  /tmp/x  ", false, "date +%s  >  /tmp/x"},
        {"NUL inside the command", "1 2 3 4 5 /bin/a\0b c"s, false, "/bin/a\0b c"s},
        {"Unicode blanks separate fields", "1\u00a02\u30003\u20284 5\u0085/bin/x", false, "/bin/x"},
        {"Unicode blanks trimmed", "\u3000 1 2 3 4 5 /bin/x\u00a0", false, "/bin/x"},
        {"replacement character is a field", "\xef\xbf\xbd 2 3 4 5 /bin/x", false, "/bin/x"},
    };
    for (const auto& c : cases) {
        // Puts the row's name in the message of a failure inside this pass, as the checks are
        // shared by the whole table.
        SCOPED_TRACE(c.name);
        const auto got = commands_of(c.line, c.system);
        if (c.command) {
            EXPECT_THAT(got, ElementsAre(*c.command));
        } else {
            EXPECT_THAT(got, IsEmpty());
        }
    }
}

// Fields are separated by exactly the characters support::trim removes.
TEST(CrontabLineTest, FieldSeparatorsAreTheTrimmedWhiteSpace) {
    // The dense range runs past U+3000, the highest white space character in Unicode. The points
    // added after it are a zero-width mark, the replacement character, an emoji and the last code
    // point, none of which may separate fields.
    std::vector<char32_t> points;
    for (char32_t c = 0; c < 0x3100; ++c) points.push_back(c);
    for (char32_t c : {0xfeffu, 0xfffdu, 0x1f600u, 0x10ffffu}) points.push_back(c);
    for (char32_t c : points) {
        // A newline is white space to trim but ends the line here: "1" and "2 3 4 5 cmd" would be
        // parsed apart, and neither has enough fields for a command.
        if (c == U'\n' || (c >= 0xd800 && c <= 0xdfff)) continue;
        const std::string blank = utf8(c);
        // A string of one character trims to nothing exactly when trim counts that character as
        // white space, so trim itself supplies the expected answer.
        const bool trimmed = support::trim(blank).empty();
        // "1<c>2 3 4 5 cmd" has a command only when <c> separates "1" from "2".
        const auto got = commands_of("1" + blank + "2 3 4 5 cmd", false);
        if (trimmed) {
            EXPECT_THAT(got, ElementsAre("cmd")) << "U+" << std::hex << static_cast<unsigned>(c);
        } else {
            // Without a separator "1<c>2" is a single field, so the line has four fields before
            // "cmd" and the five-field pattern cannot match.
            EXPECT_THAT(got, IsEmpty()) << "U+" << std::hex << static_cast<unsigned>(c);
        }
    }
}

TEST(CrontabLineTest, LinesInOrderWithTheirFile) {
    // Mixes line endings, an assignment, an empty line and a last line without a newline. The text
    // after the final newline must still be parsed, and the skipped lines must not end the
    // iteration early.
    const std::string text = "# m h dom mon dow command\r\nSHELL=/bin/sh\n0 1 * * * /bin/first\r\n\n"
                             "@weekly /bin/second\n2 3 * * * /bin/third";
    CrontabLines lines(text, "/var/spool/cron/crontabs/alice", false);
    std::vector<CrontabEntry> got;
    while (auto entry = lines.next()) got.push_back(*entry);
    const fs::path file = "/var/spool/cron/crontabs/alice";
    EXPECT_THAT(got, ElementsAre(CrontabEntry{file, "/bin/first"}, CrontabEntry{file, "/bin/second"},
                                 CrontabEntry{file, "/bin/third"}));
    // Asking again after the end must stay empty, as the iterator remembers that it has taken the
    // last line.
    EXPECT_EQ(lines.next(), std::nullopt);
}

TEST(CrontabLineTest, LongLineIsRead) {
    const std::string command = "/bin/echo " + std::string(100 * 1024, 'x');
    EXPECT_THAT(commands_of("1 2 3 4 5 " + command + "\n", false), ElementsAre(command));
    // A 100 KiB line of one-letter fields.
    std::string fields;
    for (int i = 0; i < 50 * 1024; ++i) fields += "a ";
    const auto got = commands_of(fields, true);
    ASSERT_EQ(got.size(), 1u);
    // Six fields of one letter and one blank take 12 characters, and trimming removes the blank at
    // the very end, 1 more. Of 102400 characters the command keeps 102387.
    EXPECT_EQ(got[0].size(), fields.size() - 12 - 1);
}

TEST(CrontabEntriesTest, AllEntriesJoinsListsInOrder) {
    auto a = CrontabEntry{"/a", "one"};
    auto b = CrontabEntry{"/a", "two"};
    auto c = CrontabEntry{"/etc/crontab", "three"};
    // The empty list in the middle checks that next() moves on to the following list and does not
    // take an empty one for the end.
    auto all = all_entries_next({{a, b}, {}, {c}});
    EXPECT_EQ(all.next(), a);
    EXPECT_EQ(all.next(), b);
    EXPECT_EQ(all.next(), c);
    EXPECT_EQ(all.next(), std::nullopt);
    EXPECT_EQ(all.next(), std::nullopt);
}

// A spool under a temporary root.
class CrontabTreeTest : public ::testing::Test {
protected:
    // Host paths such as "/etc/crontab" now resolve below the temporary directory, so the tests
    // don't read the machine's own crontabs.
    CrontabTreeTest() { root_.prefix = tmp_ / "root"; }

    fs::path host(const std::string& path) const { return root_.path(path); }
    void write(const std::string& host_path, std::string_view bytes) const {
        // The leading slash has to go first: joining an absolute path with the / operator would
        // discard "root" and leave the temporary tree.
        tmp_.write(fs::path("root") / fs::path(host_path).relative_path(), bytes);
    }
    void mkfifo_at(const std::string& host_path) const {
        // mkfifo does not create missing parent directories.
        fs::create_directories(host(host_path).parent_path());
        ASSERT_EQ(::mkfifo(host(host_path).c_str(), 0644), 0);
    }
    // CrontabFiles keeps a pointer to the HostRoot it was made with, so that root must outlive the
    // loop. The fixture's root_ does, for the length of a test.
    std::vector<CrontabEntry> drain(CrontabFiles files) const {
        std::vector<CrontabEntry> out;
        while (auto entry = files.next()) out.push_back(std::move(*entry));
        return out;
    }

    // crontabs/: alice (file), bob (link to a file outside), ghost (dangling
    // link), nested/ (directory), pipe (FIFO); cron/: legacy (file), crontabs/.
    void build_spool() const {
        // Comes before the links below, because create_symlink needs the crontabs directory to
        // exist already.
        write("/var/spool/cron/crontabs/alice", "# alice\n*/5 * * * * /usr/bin/backup --all\n");
        write("/home/bob/jobs", "@reboot /opt/bob/start\n");
        // The target is the full path inside the temporary tree. A bare "/home/bob/jobs" would be
        // followed from the real root of the machine.
        fs::create_symlink(host("/home/bob/jobs"), host("/var/spool/cron/crontabs/bob"));
        fs::create_symlink(host("/nowhere/ghost"), host("/var/spool/cron/crontabs/ghost"));
        // The listing does not descend into directories, so this job must not turn up in any
        // result.
        write("/var/spool/cron/crontabs/nested/inner", "1 2 3 4 5 /bin/never\n");
        mkfifo_at("/var/spool/cron/crontabs/pipe");
        write("/var/spool/cron/legacy", "0 0 * * * /usr/bin/legacy\n");
    }

    TempDir tmp_;
    support::HostRoot root_;
};

TEST_F(CrontabTreeTest, UserCrontabsAreTheFilesOfBothSpoolsInListingOrder) {
    build_spool();
    // The directory's own listing order (not sorted), files only.
    std::vector<fs::path> expected;
    // Reads the order from the same unchanged directory, since the file system and not the test
    // decides whether alice or bob comes first.
    for (const auto& e : fs::directory_iterator(host("/var/spool/cron/crontabs"))) {
        const auto name = e.path().filename();
        if (name == "alice" || name == "bob") expected.push_back(fs::path("/var/spool/cron/crontabs") / name);
    }
    // Goes last because the crontabs directory is listed before its parent. In the parent,
    // "crontabs" is itself a directory and is dropped, which leaves legacy.
    expected.push_back("/var/spool/cron/legacy");
    EXPECT_EQ(USER_CRONTABS(root_), expected);
    EXPECT_EQ(SYSTEM_CRONTABS(), std::vector<fs::path>{"/etc/crontab"});
}

TEST_F(CrontabTreeTest, UserEntriesFollowTheFilesAndCarryHostPaths) {
    build_spool();
    CaptureLog log;
    // A separate listing from the one user_entries_next makes. The two agree in order because the
    // spool does not change in between.
    const auto files = USER_CRONTABS(root_);
    std::vector<CrontabEntry> expected;
    for (const auto& file : files) {
        if (file.filename() == "alice") expected.push_back({file, "/usr/bin/backup --all"});
        if (file.filename() == "bob") expected.push_back({file, "/opt/bob/start"});
        if (file.filename() == "legacy") expected.push_back({file, "/usr/bin/legacy"});
    }
    EXPECT_EQ(drain(user_entries_next(root_)), expected);
    // The dangling link, the directory and the FIFO are dropped while listing and never reach the
    // parser, so no "Cannot open" record appears for them.
    EXPECT_THAT(log.records(), IsEmpty());
}

TEST_F(CrontabTreeTest, CrontabAddedLaterIsSeenByTheNextListing) {
    build_spool();
    EXPECT_EQ(drain(user_entries_next(root_)).size(), 3u);
    write("/var/spool/cron/crontabs/carol", "15 * * * * /usr/bin/planted\n");
    const auto second = drain(user_entries_next(root_));
    // The new file's place depends on directory order, so the test asks only that its entry is
    // present and that the total grows from 3 to 4.
    EXPECT_THAT(second, ::testing::Contains(CrontabEntry{"/var/spool/cron/crontabs/carol", "/usr/bin/planted"}));
    EXPECT_EQ(second.size(), 4u);
}

TEST_F(CrontabTreeTest, MissingSpoolsGiveNothing) {
    CaptureLog log;
    EXPECT_THAT(USER_CRONTABS(root_), IsEmpty());
    EXPECT_THAT(drain(user_entries_next(root_)), IsEmpty());
    // A spool directory that cannot be opened is skipped silently, unlike a crontab file that
    // cannot be opened, which is logged.
    EXPECT_THAT(log.records(), IsEmpty());
}

TEST_F(CrontabTreeTest, SystemCrontabDropsTheUserField) {
    // The job lines mix tabs and runs of blanks between fields. In the third job "@reboot root"
    // becomes "0 0 0 0 0 root", so the user is still the sixth field and is dropped.
    write("/etc/crontab",
          "SHELL=/bin/sh\nPATH=/usr/local/sbin:/usr/local/bin:/sbin:/bin:/usr/sbin:/usr/bin\n"
          "17 *\t* * *\troot    cd / && run-parts --report /etc/cron.hourly\r\n"
          "*/5 * * * * /usr/bin/backup --all\n@reboot root /opt/app/start.sh\n");
    EXPECT_EQ(drain(system_entries_next(root_)),
              (std::vector<CrontabEntry>{{"/etc/crontab", "cd / && run-parts --report /etc/cron.hourly"},
                                         {"/etc/crontab", "--all"},
                                         {"/etc/crontab", "/opt/app/start.sh"}}));
}

TEST_F(CrontabTreeTest, InvalidUtf8WarnsOnceAndKeepsTheJobs) {
    write("/var/spool/cron/crontabs/alice",
          "# caf\xff \xfe comment\n0 * * * * /usr/bin/first\n0 1 * * * /usr/bin/x\xff --y\n");
    CaptureLog log;
    const auto entries = parse_crontab_file("/var/spool/cron/crontabs/alice", false, root_);
    const fs::path file = "/var/spool/cron/crontabs/alice";
    EXPECT_EQ(entries, (std::vector<CrontabEntry>{{file, "/usr/bin/first"}, {file, "/usr/bin/x\uFFFD --y"}}));
    // Three bad bytes on two lines still give one warning, because the whole content is checked
    // once before it is split into lines.
    expect_only_record(log, Level::Warn, "Cannot read: stream did not contain valid UTF-8");
}

TEST_F(CrontabTreeTest, SystemCrontabThatIsADirectoryIsAReadFailure) {
    // The system path is not filtered by file type as the spool entries are, so a directory gets
    // as far as parse_crontab_file and takes its EISDIR branch.
    fs::create_directories(host("/etc/crontab"));
    CaptureLog log;
    EXPECT_THAT(drain(system_entries_next(root_)), IsEmpty());
    expect_only_record(log, Level::Warn, "Cannot read: Is a directory (os error 21)");
}

TEST_F(CrontabTreeTest, SystemCrontabThatIsNoRegularFileIsNeverOpened) {
    struct Kind {
        const char* name;
        // Returns void because the ASSERT macros used in these lambdas leave the function with a
        // plain return.
        std::function<void()> make;
    };
    const std::vector<Kind> kinds = {
        {"missing", [] {}},
        {"FIFO", [&] { mkfifo_at("/etc/crontab"); }},
        {"link to a device", [&] { fs::create_symlink("/dev/null", host("/etc/crontab")); }},
        {"socket",
         [&] {
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             ASSERT_GE(fd, 0);
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             const std::string where = host("/etc/crontab").native();
             // Strictly smaller, so that the zeroed address keeps a NUL after the copied path.
             ASSERT_LT(where.size(), sizeof(addr.sun_path));
             where.copy(addr.sun_path, where.size());
             // Binding creates the socket's file, which stays in place after the descriptor is
             // closed.
             ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
             ::close(fd);
         }},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        // Clears what the previous kind left, as mkfifo, create_symlink and bind all fail when the
        // name already exists.
        fs::remove_all(host("/etc"));
        fs::create_directories(host("/etc"));
        kind.make();
        CaptureLog log;
        // A FIFO opened for reading without a writer would block here.
        EXPECT_THAT(drain(system_entries_next(root_)), IsEmpty());
        // The record matters as much as the empty result: an opened /dev/null would also give no
        // entries, but without any message.
        expect_only_record(log, Level::Debug, "Cannot open /etc/crontab");
    }
}

TEST_F(CrontabTreeTest, UnopenablePathIsPrintedLossily) {
    CaptureLog log;
    // The byte 0xff can occur in a Linux file name but not in UTF-8, so the message must show
    // U+FFFD in its place.
    EXPECT_THAT(parse_crontab_file("/var/spool/cron/crontabs/\xff-gone", false, root_), IsEmpty());
    EXPECT_TRUE(log.contains(Level::Debug, "Cannot open /var/spool/cron/crontabs/\uFFFD-gone"));
}

TEST_F(CrontabTreeTest, HostileLinesInAFile) {
    const std::string long_command = "/usr/bin/long " + std::string(100 * 1024, 'y');
    // The first four lines yield nothing: a macro with no blank after it, twice, an assignment,
    // and five fields without a command. The jobs after them must still be found, with the NUL
    // kept, the carriage returns trimmed and the last line read without a newline.
    write("/var/spool/cron/crontabs/mallory", "@reboot\n@reboot/usr/bin/x\nMAILTO=root\n0 5 * * 1\n"
                                                   "1 2 3 4 5 /usr/bin/a\0b\r\n"s +
                                                   "1 2 3 4 5 " + long_command + "\r\n0 0 * * * /usr/bin/last");
    const fs::path file = "/var/spool/cron/crontabs/mallory";
    EXPECT_EQ(parse_crontab_file(file, false, root_),
              (std::vector<CrontabEntry>{{file, "/usr/bin/a\0b"s},
                                         {file, long_command},
                                         {file, "/usr/bin/last"}}));
}

}  // namespace
}  // namespace crontab_parser
