// The accounts collector: /etc fixtures under a temporary root, hostile
// bytes in every file, and the real host's accounts against awk.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platforms/linux/users.hpp"
#include "support/command.hpp"
#include "support/host.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/testing/test_support.hpp"
#include "support/text.hpp"
#include "user_resolver/user_resolver.hpp"

namespace linux_survey::users_tests {
namespace {

using support::testing::CaptureLog;
using support::testing::FixedNow;
using support::testing::IsOk;
using support::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using users::UserItem;

// A host root holding only what a test writes under /etc.
class EtcRoot {
public:
    // Made up front, so a test that places a directory or a FIFO through path() finds its parent
    // there, even before the first write().
    EtcRoot() { std::filesystem::create_directories(tmp_ / "etc"); }
    void write(const std::string& name, std::string_view bytes) const { tmp_.write("etc/" + name, bytes); }
    std::filesystem::path path(const std::string& name) const { return tmp_ / "etc" / name; }
    const support::HostRoot& root() const { return root_; }

private:
    TempDir tmp_;
    // Takes its prefix from tmp_, so tmp_ must stay declared above it: members are initialised in
    // the order of declaration.
    support::HostRoot root_{.prefix = tmp_.path()};
};

// Keeps the order of the items, so a match with ElementsAre also checks that accounts come out in
// the order of their passwd lines.
std::vector<std::pair<std::string, std::uint32_t>> names_and_privs(const std::vector<UserItem>& items) {
    std::vector<std::pair<std::string, std::uint32_t>> out;
    for (const auto& item : items) out.emplace_back(item.name, item.priv);
    return out;
}

std::vector<std::string> account_names(const std::vector<UserItem>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item.name);
    return out;
}

// "LEVEL message" for each record under the collector's target.
std::vector<std::string> users_log(const CaptureLog& log) {
    // Records of other targets are left out, so a test can match the whole result exactly: an
    // extra message from the collector fails it as surely as a missing one.
    std::vector<std::string> out;
    for (const auto& r : log.records()) {
        if (r.target == "linux_survey::users") out.push_back(std::string(support::log::level_name(r.level)) + " " + r.message);
    }
    return out;
}

// The '#' line gives no shell, which leaves two. /usr/sbin/nologin is absent on purpose, so
// accounts that use it are dropped until a test adds it.
const std::string kShells = "# /etc/shells: valid login shells\n/bin/sh\n/bin/bash\n";

TEST(UserAccounts, SudoByNameAndByGroupMembershipOnly) {
    CaptureLog log;
    EtcRoot etc;
    // The daemon line falls out by its shell. bob has sudo's number 27 as his primary gid but is
    // in no sudo member list, so he stays at level 1. carol's stray byte sits in the comment and
    // costs her nothing, while the one in the last line sits in the name and costs that line.
    etc.write("passwd",
              "root:x:0:0:root:/root:/bin/bash\n"
              "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
              "alice:x:1000:1000:Alice:/home/alice:/bin/bash\n"
              "bob:x:1001:27:Bob:/home/bob:/bin/sh\n"
              "carol:x:1002:1002:Caf\xe9 Crew:/home/carol:/bin/bash\n"
              "jos\xe9:x:1003:27::/home/jose:/bin/bash\n");
    etc.write("group", "root:x:0:\nsudo:x:27:alice\nusers:x:100:bob,carol\n");
    etc.write("shells", kShells);
    // "Defaults" is followed by a tab and one more word, so that line is too short for a rule. The
    // other two yield "root" and "%sudo", and alice reaches level 2 through the second.
    etc.write("sudoers",
              "Defaults\tenv_reset\n"
              "root\tALL=(ALL:ALL) ALL\n"
              "%sudo\tALL=(ALL:ALL) ALL\n");

    EXPECT_THAT(names_and_privs(users::collect_user_items(etc.root())),
                ElementsAre(Pair("root", 2u), Pair("alice", 2u), Pair("bob", 1u), Pair("carol", 1u)));
    // Two passwd lines hold a stray byte, yet the count is 1: carol's comment is repaired, not
    // skipped.
    EXPECT_THAT(users_log(log), ElementsAre("INFO Enumerating users accounts...",
                                            "WARN Skipped 1 lines of /etc/passwd that are not valid UTF-8"));

    // The nologin account appears once /etc/shells lists its shell.
    etc.write("shells", kShells + "/usr/sbin/nologin\n");
    // The same root is read again after the rewrite, so this also shows that nothing of the first
    // run is kept. daemon takes its place in file order, between root and alice.
    EXPECT_THAT(account_names(users::collect_user_items(etc.root())),
                ElementsAre("root", "daemon", "alice", "bob", "carol"));
}

TEST(UserAccounts, EachItemStartsAsAFreshAccountRecord) {
    // Whole items are compared below, so anything UserItem::create() takes from the clock has to
    // be equal in the expected and the collected items.
    FixedNow now(support::UtcTime::from_unix(1'700'000'000, 5));
    EtcRoot etc;
    etc.write("passwd", "alice:x:1000:1000:Caf\xe9,,,:/home/alice:/bin/bash\nnobody:x:65534:65534::/:/bin/sh\n");
    etc.write("group", "");
    etc.write("shells", kShells);
    etc.write("sudoers", "alice ALL=(ALL) ALL\n");

    // The expected items are built the way UserItems::next() builds them: create() first, then the
    // same four fields. A collector that touched a further field would fail the comparison.
    UserItem alice = UserItem::create();
    alice.name = "alice";
    alice.priv = 2;
    // The single byte \xe9 becomes U+FFFD, which is the three bytes EF BF BD in UTF-8. The commas
    // of the GECOS field stay as written.
    alice.comment = "Caf\xEF\xBF\xBD,,,";
    alice.uid = "1000";
    UserItem nobody = UserItem::create();
    nobody.name = "nobody";
    nobody.priv = 1;
    nobody.comment = "";
    nobody.uid = "65534";
    const auto items = users::collect_user_items(etc.root());
    EXPECT_THAT(items, ElementsAre(alice, nobody));
    ASSERT_EQ(items.size(), 2u);
    // An empty comment must still be written as "" in the JSON and not be left out.
    const auto line = items[1].write_json();
    ASSERT_THAT(line, IsOk());
    EXPECT_NE(line->find("\"comment\":\"\""), std::string::npos) << *line;
}

TEST(UserAccounts, PasswdLinesAreJudgedOneByOne) {
    CaptureLog log;
    EtcRoot etc;
    // One line for each verdict. Kept: a carriage return at the end, a stray byte in the comment
    // or in the home directory, and a last line without a line feed. Passed over silently: six
    // fields, eight fields, an empty name. Passed over and counted: a stray byte in the name, the
    // uid or the shell, which makes the 3 of the warning below.
    etc.write("passwd",
              "crlf:x:1:1:CR LF:/home/crlf:/bin/bash\r\n"
              "latin:x:2:2:Caf\xe9:/home/latin:/bin/bash\n"
              "jos\xe9:x:3:3::/home/jose:/bin/bash\n"
              "homeless:x:4:4::/home/caf\xe9:/bin/bash\n"
              "six:x:5:5::/home/six\n"
              "eight:x:6:6::/home/eight:/bin/bash:extra\n"
              ":x:7:7::/:/bin/bash\n"
              "uid:x:\xff:8::/:/bin/bash\n"
              "shell:x:9:9::/:/bin/b\xe1sh\n"
              "last:x:10:10::/:/bin/bash");
    etc.write("group", "");
    etc.write("shells", kShells);
    etc.write("sudoers", "");

    auto items = users::collect_user_items(etc.root());
    EXPECT_THAT(account_names(items), ElementsAre("crlf", "latin", "homeless", "last"));
    // Index 1 is "latin", the second line kept.
    EXPECT_EQ(items.at(1).comment, "Caf\xEF\xBF\xBD");
    EXPECT_THAT(users_log(log), ElementsAre("INFO Enumerating users accounts...",
                                            "WARN Skipped 3 lines of /etc/passwd that are not valid UTF-8"));
}

TEST(UserAccounts, NoNameIsNeverAnAccountEvenInAMemberlessSudoGroup) {
    EtcRoot etc;
    // The nameless line has a listed shell and seven fields, so the empty name alone must drop it.
    etc.write("passwd", ":x:0:0::/root:/bin/bash\nroot:x:0:0::/root:/bin/bash\n");
    // wheel has an empty member list and adm ends in two commas. Were empty pieces taken as
    // members, the user "" would belong to both groups, and "%wheel" would make it a sudoer. root
    // is in adm, which sudoers does not name, so it stays at level 1.
    etc.write("group", "wheel:x:10:\nadm:x:4:root,,\n");
    etc.write("shells", kShells);
    etc.write("sudoers", "%wheel ALL=(ALL) ALL\n");
    EXPECT_THAT(names_and_privs(users::collect_user_items(etc.root())), ElementsAre(Pair("root", 1u)));
}

TEST(UserAccounts, GroupMembersComeFromFourFieldLinesWithoutEmptyMembers) {
    CaptureLog log;
    EtcRoot etc;
    // "short" has three fields and "long" five, so neither counts for its members: carol gets
    // wheel but not "long". The nameless group gives dave nothing. The last letter of the "latin"
    // member is written as \x64 because a plain 'd' after \xe9 would be read as one more hex digit
    // of that escape.
    etc.write("group",
              "sudo:x:27:alice,,bob,\r\n"
              "short:x:28\n"
              "long:x:29:carol:extra\n"
              "empty:x:30:\n"
              ":x:31:dave\n"
              "caf\xe9:x:32:erin\n"
              "latin:x:33:fr\xe9\x64\n"
              "wheel:x:10:carol\n");
    // Users and group names sit in hash containers, so their order is not fixed and the match must
    // not depend on it.
    EXPECT_THAT(users::load_group_membership(etc.root()),
                UnorderedElementsAre(Pair("alice", UnorderedElementsAre("sudo")),
                                     Pair("bob", UnorderedElementsAre("sudo")),
                                     Pair("carol", UnorderedElementsAre("wheel"))));
    // The two counted lines have the stray byte in the group name and in the member list. Lines
    // with a wrong number of fields add nothing to the count.
    EXPECT_THAT(users_log(log), ElementsAre("WARN Skipped 2 lines of /etc/group that are not valid UTF-8"));
}

TEST(UserAccounts, SudoerListKeepsLowerCaseRuleHeadsAndGroups) {
    CaptureLog log;
    EtcRoot etc;
    // Rules fall out for different reasons: fewer than three words ("Defaults env_reset",
    // "@includedir", "two words"), a '#' in the first column, or a first word with a capital,
    // accented ones included. The bad byte after root's rule is harmless, as the first word alone
    // is checked, but the one in "caf\xe9" is counted.
    etc.write("sudoers",
              "Defaults env_reset\n"
              "Defaults\tenv_keep += \"HOME\"\n"
              "#includedir /etc/sudoers.d\n"
              "@includedir /etc/sudoers.d\n"
              "User_Alias ADMINS = alice\n"
              "Cmnd_Alias SHUTDOWN = /sbin/halt\n"
              "# root ALL=(ALL) ALL\n"
              "ÉMILE ALL=(ALL) ALL\n"
              "Émile ALL=(ALL) ALL\n"
              "émile ALL=(ALL) ALL\n"
              "root\tALL=(ALL:ALL) ALL # caf\xe9 au lait\n"
              "  #indented ALL=(ALL) ALL\n"
              "caf\xe9 ALL=(ALL) ALL\n"
              "two words\n"
              "%sudo ALL=(ALL:ALL) ALL\r\n"
              "root ALL=(ALL) NOPASSWD: ALL\n");
    // "#indented" is kept because the '#' test looks at the untrimmed line, which begins with a
    // blank. root is there twice, once for each of its rules.
    EXPECT_THAT(users::load_sudoer_list(etc.root()), ElementsAre("émile", "root", "#indented", "%sudo", "root"));
    EXPECT_THAT(users_log(log), ElementsAre("WARN Skipped 1 lines of /etc/sudoers that are not valid UTF-8"));
}

TEST(UserAccounts, ShellsMatchByteForByte) {
    CaptureLog log;
    EtcRoot etc;
    etc.write("passwd",
              "a:x:1:1::/:/bin/bash\n"
              "b:x:2:2::/:/bin/zsh\n"
              "c:x:3:3::/:/bin/sh\n"
              "d:x:4:4::/:/bin/dash\n"
              "e:x:5:5::/:/bin/fish\n");
    etc.write("group", "");
    etc.write("sudoers", "");
    // The carriage return after /bin/bash goes with the line end, but the blank after /bin/zsh
    // stays and keeps b from matching. The commented /bin/sh and the line that begins with a blank
    // list no shell, and the last line counts without a line feed.
    etc.write("shells", "/bin/bash\r\n/bin/zsh \n#/bin/sh\n bin/dash\n/bin/f\xefsh\n/bin/fish");
    EXPECT_THAT(users::load_shell_list(etc.root()), ElementsAre("/bin/bash", "/bin/zsh ", "/bin/fish"));
    EXPECT_THAT(account_names(users::collect_user_items(etc.root())), ElementsAre("a", "e"));
    // Contains and not ElementsAre: the shells file is read twice under this log, once directly
    // and once by the collector, so the warning is there twice among other records.
    EXPECT_THAT(users_log(log), ::testing::Contains("WARN Skipped 1 lines of /etc/shells that are not valid UTF-8"));
}

TEST(UserAccounts, UnreadableFilesWarnAndTheRestGoesOn) {
    const std::string passwd = "root:x:0:0::/root:/bin/bash\nalice:x:1000:1000::/home/alice:/bin/bash\n";
    {
        // A sudoers directory, no group file: warnings, then every account at level 1.
        CaptureLog log;
        EtcRoot etc;
        etc.write("passwd", passwd);
        etc.write("shells", kShells);
        // A directory can be opened for reading but not read, so this covers an error other than a
        // missing file.
        std::filesystem::create_directory(etc.path("sudoers"));
        EXPECT_THAT(names_and_privs(users::collect_user_items(etc.root())),
                    ElementsAre(Pair("root", 1u), Pair("alice", 1u)));
        // The warnings come in the order of loading, sudoers before group. With both lists empty
        // nobody can reach level 2, not even root.
        EXPECT_THAT(users_log(log),
                    ElementsAre("INFO Enumerating users accounts...",
                                "WARN Unable to load sudoers file: Is a directory (os error 21)",
                                "WARN Unable to open group file: No such file or directory (os error 2)"));
    }
    {
        // No sudoers at all is warned about too.
        CaptureLog log;
        EtcRoot etc;
        etc.write("passwd", passwd);
        etc.write("shells", kShells);
        etc.write("group", "sudo:x:27:alice\n");
        // A missing sudoers file costs the levels and not the accounts, so both names are still
        // listed.
        EXPECT_THAT(account_names(users::collect_user_items(etc.root())), ElementsAre("root", "alice"));
        EXPECT_THAT(users_log(log), ElementsAre("INFO Enumerating users accounts...",
                                                "WARN Unable to load sudoers file: No such file or directory (os error 2)"));
    }
    {
        // A FIFO in place of /etc/shells is refused unopened: no shells, no accounts.
        CaptureLog log;
        EtcRoot etc;
        etc.write("passwd", passwd);
        etc.write("group", "");
        etc.write("sudoers", "root ALL=(ALL) ALL\n");
        // Opening a FIFO for reading blocks until a writer comes, and none does here, so a
        // collector that opened it would hang this test instead of failing it.
        ASSERT_EQ(::mkfifo(etc.path("shells").c_str(), 0644), 0);
        EXPECT_THAT(users::collect_user_items(etc.root()), IsEmpty());
        EXPECT_THAT(users_log(log), ElementsAre("INFO Enumerating users accounts...",
                                                "WARN Unable to open shells file: Not a regular file"));
    }
    {
        // No passwd: no accounts and nothing said about it.
        CaptureLog log;
        EtcRoot etc;
        etc.write("group", "");
        etc.write("shells", kShells);
        etc.write("sudoers", "root ALL=(ALL) ALL\n");
        // load_passwd_entries() turns a failed read into an empty sequence, so the opening message
        // is the whole log.
        EXPECT_THAT(users::collect_user_items(etc.root()), IsEmpty());
        EXPECT_THAT(users_log(log), ElementsAre("INFO Enumerating users accounts..."));
    }
}

TEST(UserAccounts, OneBadLineHidesNoSudoGroup) {
    CaptureLog log;
    EtcRoot etc;
    etc.write("passwd", "alice:x:1000:1000::/home/alice:/bin/bash\r\nbob:x:1001:1001::/home/bob:/bin/bash\r\n");
    // The first line is lost to its stray byte and must not stop the reading before sudo's line.
    // The carriage returns matter here too: left in place, the member would be "alice\r" and alice
    // would not be found.
    etc.write("group", "caf\xe9:x:5:bob\r\nsudo:x:27:alice\r\n");
    etc.write("shells", "/bin/bash\r\n");
    etc.write("sudoers", "%sudo ALL=(ALL:ALL) ALL\r\n");
    EXPECT_THAT(names_and_privs(users::collect_user_items(etc.root())),
                ElementsAre(Pair("alice", 2u), Pair("bob", 1u)));
    EXPECT_THAT(users_log(log), ElementsAre("INFO Enumerating users accounts...",
                                            "WARN Skipped 1 lines of /etc/group that are not valid UTF-8"));
}

// Both readers of these files must name the same sudoers, whatever the bytes.
TEST(UserAccounts, AgreesWithTheUserResolverOnWhoIsASudoer) {
    EtcRoot etc;
    etc.write("passwd",
              "root:x:0:0::/root:/bin/bash\r\n"
              "alice:x:1000:1000:Caf\xe9:/home/alice:/bin/bash\n"
              "bob:x:1001:27::/home/bob:/bin/bash\n"
              "carol:x:1002:1002::/home/caf\xe9:/bin/bash\n"
              "dave:x:1003:1003::/:/bin/bash\n"
              "\xc3\xa9mile:x:1004:1004::/:/bin/bash\n"
              "erin:x:1005:1005::/:/bin/bash\n");
    // Each line tries one way to gain rights wrongly: empty members after alice, a group name with
    // a stray byte, a group without members, and a group without a name that a bare "%" could
    // match.
    etc.write("group",
              "sudo:x:27:alice,,\r\n"
              "caf\xe9:x:5:dave\n"
              "wheel:x:10:\n"
              ":x:11:erin\n"
              "adm:x:4:carol,erin\n");
    etc.write("shells", "/bin/bash\n");
    // root's rule has its bad byte past the first word and still counts. "%adm\xff" is no valid
    // name, so carol and erin gain nothing from adm. "Carol" has a capital and does not stand for
    // carol.
    etc.write("sudoers",
              "root ALL=(ALL:ALL) ALL # caf\xe9\n"
              "%sudo ALL=(ALL:ALL) ALL\r\n"
              "%wheel ALL=(ALL) ALL\n"
              "% ALL=(ALL) ALL\n"
              "%adm\xff ALL=(ALL) ALL\n"
              "\xc3\xa9mile ALL=(ALL) ALL\n"
              "Carol ALL=(ALL) ALL\n");
    const auto items = users::collect_user_items(etc.root());
    // An assertion that stops the test, since the loop below compares just the accounts it is
    // given: with an empty list it would pass without comparing one.
    ASSERT_THAT(account_names(items), ElementsAre("root", "alice", "bob", "carol", "dave", "émile", "erin"));
    user_resolver::UserResolverState state(etc.root());
    for (const auto& item : items) {
        auto admin = user_resolver::is_admin(state, item.name);
        ASSERT_THAT(admin, IsOk());
        // Level 2 is what the collector says for a sudoer, so the resolver's answer must be true
        // for exactly those accounts.
        EXPECT_EQ(*admin, item.priv == 2) << item.name;
    }
    // Agreement alone is not enough, as both readers could be wrong in the same way. The expected
    // levels are therefore spelled out as well.
    EXPECT_THAT(names_and_privs(items), ElementsAre(Pair("root", 2u), Pair("alice", 2u), Pair("bob", 1u),
                                                    Pair("carol", 1u), Pair("dave", 1u), Pair("émile", 2u),
                                                    Pair("erin", 1u)));
}

TEST(UserAccounts, SequencesYieldLineByLine) {
    // "bad" has one field and is stepped over within a single call, so the second next() already
    // gives b. Its last line has no line feed.
    auto entries = users::passwd_entries_next("a:x:1:2:A:/h:/bin/sh\nbad\nb:x:3:4::/:/bin/bash");
    EXPECT_EQ(entries.next(), (users::PasswdEntry{"a", "1", "A", "/bin/sh"}));
    EXPECT_EQ(entries.next(), (users::PasswdEntry{"b", "3", "", "/bin/bash"}));
    EXPECT_EQ(entries.next(), std::nullopt);
    // Asked again after the end, the sequence must go on answering nullopt.
    EXPECT_EQ(entries.next(), std::nullopt);

    auto shells = users::shell_lines_next("/bin/sh\n#x\n/bin/bash\n");
    EXPECT_EQ(shells.next(), "/bin/sh");
    EXPECT_EQ(shells.next(), "/bin/bash");
    EXPECT_EQ(shells.next(), std::nullopt);

    // Built from parts, without files: a's shell is not in the list, and b gets level 2 because
    // the entry "%adm" matches its group "adm". The arguments after the entries are shells,
    // sudoers and groups, in that order.
    auto items = users::user_items_next(users::passwd_entries_next("a:x:1:2::/:/bin/sh\nb:x:3:4::/:/bin/zsh\n"),
                                        {"/bin/zsh"}, {"%adm"}, {{"b", {"adm"}}});
    auto b = items.next();
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->name, "b");
    EXPECT_EQ(b->priv, 2u);
    EXPECT_EQ(items.next(), std::nullopt);
}

// The accounts of this host's /etc/passwd with a shell listed in /etc/shells,
// by awk: the same names in the same order.
TEST(UserAccounts, RealHostAgreesWithAwk) {
    if (!support::stat_path("/etc/passwd") || !support::stat_path("/etc/shells")) {
        GTEST_SKIP() << "this host has no /etc/passwd or /etc/shells";
    }
    // NR equals FNR while awk reads its first file, so the first rule collects the shells and
    // "next" keeps those lines from the second rule. That one then sees the passwd lines: seven
    // fields, a name, a listed shell. Both strip a trailing carriage return, as the collector
    // does.
    auto awk = support::run_command(
        {"awk", "-F:",
         "NR == FNR { sub(/\\r$/, \"\"); if (substr($0, 1, 1) == \"/\") shells[$0] = 1; next }"
         " { sub(/\\r$/, \"\") } NF == 7 && $1 != \"\" && ($7 in shells) { print $1 }",
         "/etc/shells", "/etc/passwd"});
    ASSERT_THAT(awk, IsOk());
    ASSERT_EQ(awk->exit_code(), 0) << awk->err;
    std::vector<std::string> expected;
    for (std::string_view line : support::split_lines(awk->out)) expected.emplace_back(line);
    // Two empty lists would be equal and prove nothing, so at least one account is required.
    ASSERT_FALSE(expected.empty()) << "no account with a listed shell on this host";
    // Called without a root, the collector reads the real host, the same files awk was given.
    EXPECT_EQ(account_names(users::collect_user_items()), expected);
}

}  // namespace
}  // namespace linux_survey::users_tests
