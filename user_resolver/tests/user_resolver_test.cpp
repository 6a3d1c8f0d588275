/*
 * Runs the resolver against small account files written below a temporary directory, so no test
 * depends on the accounts of the machine it runs on. The fixture writes a passwd, group and
 * sudoers file with a fixed time; a test then rewrites some of them, makes a state on that root,
 * refreshes it and looks at its cells or asks the lookup functions. Reloading depends on
 * modification times, so tests that refresh one state more than once set the times by hand instead
 * of relying on the clock. Parsing, administrator rights, reloading, failures and sharing between
 * threads are covered in that order.
 */
#include "user_resolver/user_resolver.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "support/testing/expected_matchers.hpp"
#include "support/testing/test_support.hpp"

namespace user_resolver {
namespace {

namespace fs = std::filesystem;
using support::testing::IsOk;
using support::testing::IsOkAnd;
using support::testing::TempDir;

// Sets access and modification time alike, to the nanosecond. The assertion inside returns only
// from this helper, so a failure is recorded but the calling test goes on.
void set_mtime(const fs::path& path, std::int64_t seconds, long nanos) {
    struct timespec times[2];
    times[0].tv_sec = seconds;
    times[0].tv_nsec = nanos;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Gives each test its own directory with three valid account files. In them root is a sudoer by
// name and alice through wheel, while bob is in users only and so has no rights.
class ResolverFixture : public ::testing::Test {
protected:
    static constexpr const char* PASSWD =
        "root:x:0:0:root:/root:/bin/bash\n"
        "alice:x:1000:1000:Alice:/home/alice:/bin/sh\n"
        "bob:x:1001:1001::/home/bob:/bin/sh\n";

    void SetUp() override {
        tmp.write("etc/passwd", PASSWD);
        tmp.write("etc/group", "wheel:x:10:alice\nusers:x:100:alice,bob\n");
        tmp.write("etc/sudoers", "# comment\nroot ALL=(ALL:ALL) ALL\n%wheel ALL=(ALL) ALL\n");
        // The time lies well in the past, so a test can make a file newer or older than the loaded
        // one by choosing a number on either side of it.
        for (const char* f : {"etc/passwd", "etc/group", "etc/sudoers"}) set_mtime(tmp / f, 1'600'000'000, 0);
    }
    support::HostRoot root() const { return support::HostRoot{.prefix = tmp.path()}; }
    // A new state has no stored times, so its first refresh loads the files whatever their
    // modification times are.
    UserResolverState state_for() const { return UserResolverState(root()); }

    TempDir tmp;
};

TEST_F(ResolverFixture, PasswdLinesWithSevenOrMoreFieldsLoadAndLaterLinesReplace) {
    tmp.write("etc/passwd",
              "root:x:0:0:root:/root:/bin/bash\n"
              "short:x:5:5:gecos:/home\n"                          // 6 fields: skipped
              "extra:x:7:7:gecos:/home:/bin/sh:more:fields\n"      // 9 fields: accepted
              "dup:x:10:10::/:/bin/sh\r\n"                         // CRLF
              "latin:x:20:20:Andr\xe9 comment:/home:/bin/sh\n"     // Latin-1 comment: loads
              "bad\xe9name:x:21:21::/:/bin/sh\n"                   // Latin-1 name: skipped
              "dup:x:11:11::/:/bin/sh");                           // later uid wins, no final LF
    // Only the name and uid fields have to be valid UTF-8, which is why the Latin-1 byte is
    // harmless in the comment of "latin" but drops the line whose name holds it.
    auto state = state_for();
    ASSERT_THAT(refresh(state), IsOk());
    auto by_name = state.uid_by_name.get();
    auto by_uid = state.name_by_uid.get();
    EXPECT_EQ(by_name, (UidByName{{"root", "0"}, {"extra", "7"}, {"dup", "11"}, {"latin", "20"}}));
    // The two maps differ for "dup": the name keeps only its last uid, 11, but both uids were seen
    // as separate keys, so 10 still leads back to the name.
    EXPECT_EQ(by_uid, (NameByUid{{"0", "root"}, {"7", "extra"}, {"10", "dup"}, {"11", "dup"}, {"20", "latin"}}));
    EXPECT_EQ(uid_of_name(state, "dup"), "11");
    EXPECT_EQ(uid_of_name(state, "short"), std::nullopt);
    EXPECT_EQ(name_of_uid(state, "10"), "dup");
    EXPECT_EQ(name_of_uid(state, "21"), std::nullopt);
}

// A line counts as a rule when it has at least three words, and its first word is kept if it
// starts with "%" or equals its own lower case. "Defaults env_reset" and the "@includedir" line
// fall to the word count, "Defaults:alice" to the case rule.
TEST_F(ResolverFixture, SudoersKeepsFirstWordsOfRuleLines) {
    // In the U+00A0 line the literal is cut after each "\xa0" because a hex escape takes every hex
    // digit that follows, and the "A" of "ALL" would be read as part of it.
    tmp.write("etc/sudoers",
              "# root ALL ALL\n"
              "\n"
              "Defaults env_reset\n"                       // two words
              "Defaults:alice !requiretty x\n"              // not lower-case
              "root ALL=(ALL:ALL) ALL\n"
              "%sudo ALL=(ALL:ALL) ALL\r\n"
              "%Admins ALL=(ALL) ALL\n"                     // groups kept whatever their case
              "\xc3\xa9ve ALL=(ALL) ALL\n"                  // éve is its own lower case
              "\xc3\x89VE ALL=(ALL) ALL\n"                  // ÉVE is not
              "bob\xc2\xa0" "ALL\xc2\xa0" "ALL\n"           // words split at U+00A0
              "carol ALL=(ALL) /opt/\xff\xfe\n"             // invalid bytes past the first word
              "d\xff ALL=(ALL) ALL\n"                       // invalid first word: skipped
              "@includedir /etc/sudoers.d\n");
    auto state = state_for();
    ASSERT_THAT(refresh(state), IsOk());
    EXPECT_EQ(state.sudoers.get(),
              (SudoerSet{"root", "%sudo", "%Admins", "\xc3\xa9ve", "bob", "carol"}));
}

// A group line needs exactly four fields, unlike a passwd line, which may have more than seven.
// The last line also shows that its CR does not become part of the member name.
TEST_F(ResolverFixture, GroupsMapMembersToGroupNames) {
    tmp.write("etc/group",
              "wheel:x:10:alice\n"
              "users:x:100:alice,bob\n"
              "empty:x:101:\n"                  // empty member list: no member
              "five:x:102:alice:extra\n"         // five fields: skipped
              "three:x:103\n"                    // three fields: skipped
              "bad\xff:x:104:alice\n"            // invalid group name: skipped
              "ok:x:105:alice\r\n");
    auto state = state_for();
    ASSERT_THAT(refresh(state), IsOk());
    // A named copy is kept because groups_of returns a reference into the map it is given.
    auto groups = state.groups_by_user.get();
    EXPECT_EQ(groups_of(groups, "alice"), (GroupSet{"wheel", "users", "ok"}));
    EXPECT_EQ(groups_of(groups, "bob"), (GroupSet{"users"}));
    EXPECT_FALSE(groups.contains(""));
    EXPECT_TRUE(groups_of(groups, "nobody").empty());
}

// Sloppy or hostile account files give the empty name no account, no group
// and so no administrator rights; the rest of each file still loads.
TEST_F(ResolverFixture, EmptyNamesAreSkippedAndNeverAdministrators) {
    // The last two fields are the groups expected for each user after loading; the administrator
    // check for alice is derived from hers.
    struct Case {
        const char* what;
        std::string passwd;
        const char* group;
        GroupSet alice;
        GroupSet bob;
    };
    // The last case adds two complete seven-field passwd lines without a name. Taken as accounts,
    // the first would replace root as the name of uid 0 and the second would give uid 1002 an
    // empty name, which the uid lookups below rule out.
    const Case cases[] = {
        {"empty member list", PASSWD, "sudo:x:27:\nusers:x:100:alice,bob\n", {"users"}, {"users"}},
        {"empty entry between members", PASSWD, "sudo:x:27:alice,,bob\n", {"sudo"}, {"sudo"}},
        {"leading and trailing commas", PASSWD, "sudo:x:27:,alice,\nusers:x:100:bob,\n", {"sudo"}, {"users"}},
        {"empty passwd names", std::string(PASSWD) + "::0:0::/:/bin/sh\n:x:1002:1002::/:/bin/sh\n",
         "sudo:x:27:alice\n", {"sudo"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tmp.write("etc/passwd", c.passwd);
        tmp.write("etc/group", c.group);
        tmp.write("etc/sudoers", "%sudo ALL=(ALL) ALL\n");
        // Each case needs a fresh state: without stored times the rewritten files are loaded even
        // if their times do not differ from those of the case before.
        auto state = state_for();
        ASSERT_THAT(refresh(state), IsOk());
        const GroupsByUser groups = state.groups_by_user.get();
        EXPECT_FALSE(groups.contains(""));
        EXPECT_EQ(groups_of(groups, "alice"), c.alice);
        EXPECT_EQ(groups_of(groups, "bob"), c.bob);
        EXPECT_FALSE(state.uid_by_name.get().contains(""));
        EXPECT_EQ(name_of_uid(state, "0"), "root");
        EXPECT_EQ(name_of_uid(state, "1002"), std::nullopt);
        EXPECT_EQ(uid_of_name(state, "bob"), "1001");
        EXPECT_THAT(is_admin(state, ""), IsOkAnd(false));
        // Sudo is the only group with rights here, so alice must be an administrator exactly when
        // her expected set contains it.
        EXPECT_THAT(is_admin(state, "alice"), IsOkAnd(c.alice.contains("sudo")));
    }
}

TEST_F(ResolverFixture, ABareGroupMarkerAndANamelessGroupGrantNothing) {
    // "% sudo ALL=(ALL) ALL" names the group "" and ":x:5:alice" is a group without a name.
    struct Case {
        const char* what;
        const char* sudoers;
        const char* group;
    };
    // The first case separates "%" from "sudo" by a space, so the first word is only "%" and the
    // sudo group is not named at all. Its members play no part, and alice is listed only in the
    // nameless group.
    const Case cases[] = {
        {"bare % with a nameless group", "% sudo ALL=(ALL) ALL\n", "sudo:x:27:bob\n:x:5:alice\n"},
        {"bare % alone", "% ALL=(ALL) ALL\n", ":x:5:alice\n"},
        {"named entry with a nameless group", "%sudo ALL=(ALL) ALL\n", ":x:5:alice\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tmp.write("etc/passwd", PASSWD);
        tmp.write("etc/sudoers", c.sudoers);
        tmp.write("etc/group", c.group);
        auto state = state_for();
        ASSERT_THAT(refresh(state), IsOk());
        // Two rules keep this false: the group loader drops nameless groups, and is_admin skips an
        // entry whose group name is empty. The next check looks at the loader's part alone.
        EXPECT_THAT(is_admin(state, "alice"), IsOkAnd(false));
        EXPECT_TRUE(groups_of(state.groups_by_user.get(), "alice").empty());
    }
}

// One character is dropped whatever it is, not one byte: the two bytes of é go together, and
// nothing checks for "%". Callers test for the marker themselves.
TEST(UserResolver, SudoersGroupNameDropsTheFirstCharacter) {
    EXPECT_EQ(sudoers_group_name("%wheel"), "wheel");
    EXPECT_EQ(sudoers_group_name("%"), "");
    EXPECT_EQ(sudoers_group_name("\xc3\xa9x"), "x");
}

TEST_F(ResolverFixture, AdminThroughDirectEntryOrGroupMembershipOnly) {
    tmp.write("etc/passwd",
              "root:x:0:0:root:/root:/bin/bash\n"
              "alice:x:1000:1000::/home/alice:/bin/sh\n"
              "gidonly:x:1002:10::/home/g:/bin/sh\n");  // primary group wheel, not a listed member
    auto state = state_for();
    // No refresh is needed first, since is_admin does its own. Comparing the result with a bool
    // also fails on an error, because an expected equals a value only when it holds one.
    EXPECT_EQ(is_admin(state, "root"), true);
    EXPECT_EQ(is_admin(state, "alice"), true);
    // The primary group 10 is wheel's number, but only the member list of the group file is used,
    // so this user gets nothing from it.
    EXPECT_EQ(is_admin(state, "gidonly"), false);
    EXPECT_EQ(is_admin(state, "nobody"), false);
}

// Walks one file through a newer time, a newer fraction of the same second and an older time, with
// different content at each step so that a reload shows in bob's groups.
TEST_F(ResolverFixture, ReloadsOnNewerTimesIncludingWithinOneSecondButNotOnOlder) {
    auto state = state_for();
    ASSERT_THAT(refresh(state), IsOk());
    ASSERT_EQ(groups_of(state.groups_by_user.get(), "bob"), (GroupSet{"users"}));

    const std::int64_t t = 1'700'000'000;
    tmp.write("etc/group", "g1:x:1:bob\n");
    set_mtime(tmp / "etc/group", t, 100'000'000);
    ASSERT_THAT(refresh(state), IsOk());
    EXPECT_EQ(groups_of(state.groups_by_user.get(), "bob"), (GroupSet{"g1"}));

    tmp.write("etc/group", "g2:x:2:bob\n");
    // Same second as before, only the nanoseconds grow. A comparison of whole seconds would miss
    // this change and keep g1.
    set_mtime(tmp / "etc/group", t, 600'000'000);
    ASSERT_THAT(refresh(state), IsOk());
    EXPECT_EQ(groups_of(state.groups_by_user.get(), "bob"), (GroupSet{"g2"}));
    EXPECT_EQ(state.group_mtime.get(), (FileTime{t, 600'000'000}));

    // An older copy is not reloaded.
    tmp.write("etc/group", "g3:x:3:bob\n");
    set_mtime(tmp / "etc/group", t - 10, 0);
    ASSERT_THAT(refresh(state), IsOk());
    EXPECT_EQ(groups_of(state.groups_by_user.get(), "bob"), (GroupSet{"g2"}));

    // Unchanged files are not read again: replacing passwd's content without
    // moving its time leaves the map as it was.
    tmp.write("etc/passwd", "zed:x:5:5::/:/bin/sh\n");
    // Puts back exactly the time stored at the first refresh, since writing the file has moved it.
    // Equal times do not trigger a load.
    set_mtime(tmp / "etc/passwd", 1'600'000'000, 0);
    ASSERT_THAT(refresh(state), IsOk());
    EXPECT_EQ(uid_of_name(state, "alice"), "1000");
}

TEST_F(ResolverFixture, MissingSudoersEmptiesTheSetAndRefreshGoesOn) {
    auto state = state_for();
    ASSERT_THAT(refresh(state), IsOk());
    ASSERT_FALSE(state.sudoers.get().empty());
    ASSERT_TRUE(state.sudoers_mtime.get());

    fs::remove(tmp / "etc/sudoers");
    // Changing the group file too shows that refresh carries on past the missing sudoers file to
    // the file after it.
    tmp.write("etc/group", "late:x:9:alice\n");
    set_mtime(tmp / "etc/group", 1'700'000'000, 0);
    ASSERT_THAT(refresh(state), IsOk());
    EXPECT_TRUE(state.sudoers.get().empty());
    EXPECT_FALSE(state.sudoers_mtime.get());
    EXPECT_EQ(groups_of(state.groups_by_user.get(), "alice"), (GroupSet{"late"}));
    // Root's rights came from its sudoers entry alone; uid 0 gives none by itself.
    EXPECT_EQ(is_admin(state, "root"), false);

    // Coming back, it loads again (no stored time).
    tmp.write("etc/sudoers", "root ALL=(ALL) ALL\n");
    // This time is older than the one first loaded, so the file is read only because its removal
    // cleared the stored time.
    set_mtime(tmp / "etc/sudoers", 1'500'000'000, 0);
    EXPECT_EQ(is_admin(state, "root"), true);
}

TEST_F(ResolverFixture, UnreadableFilesFailAtOnceAndKeepTheLastGoodContent) {
    auto state = state_for();
    ASSERT_THAT(refresh(state), IsOk());

    // sudoers a directory: refresh and is_admin fail; group is not looked at.
    fs::remove(tmp / "etc/sudoers");
    fs::create_directory(tmp / "etc/sudoers");
    // A directory passes the stat, and with a newer time the loader runs and fails on the read.
    // With a time no newer than the stored one it would never be opened.
    set_mtime(tmp / "etc/sudoers", 1'700'000'000, 0);
    tmp.write("etc/group", "new:x:1:alice\n");
    set_mtime(tmp / "etc/group", 1'700'000'000, 0);
    auto r = refresh(state);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Is a directory (os error 21)");
    // This tests whether the result holds a value, not the value itself: the call must report the
    // error rather than answer "no".
    EXPECT_FALSE(is_admin(state, "root"));
    EXPECT_EQ(state.sudoers.get(), (SudoerSet{"root", "%wheel"}));
    // The stored time stays with the content it belongs to, so the next refresh tries the file
    // again.
    EXPECT_EQ(state.sudoers_mtime.get(), (FileTime{1'600'000'000, 0}));
    EXPECT_EQ(groups_of(state.groups_by_user.get(), "alice"), (GroupSet{"wheel", "users"}));

    // passwd a FIFO: error at once, nothing blocks.
    fs::remove(tmp / "etc/passwd");
    // Opening a FIFO for reading normally waits for a writer, so a plain open would hang the test
    // here. Passwd comes first in a refresh, so its error is reported although sudoers is still a
    // directory.
    ASSERT_EQ(::mkfifo((tmp / "etc/passwd").c_str(), 0644), 0);
    auto fifo = refresh(state);
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error().display(), "Not a regular file");
    EXPECT_EQ(uid_of_name(state, "alice"), "1000");

    // passwd gone: the metadata error.
    fs::remove(tmp / "etc/passwd");
    // Unlike sudoers, a missing passwd is an error.
    auto gone = refresh(state);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().display(), "No such file or directory (os error 2)");
}

TEST_F(ResolverFixture, FirstLoadFailureStoresNoTime) {
    fs::remove(tmp / "etc/group");
    fs::create_directory(tmp / "etc/group");
    auto state = state_for();
    ASSERT_FALSE(refresh(state));
    // Passwd and sudoers come before group and keep their times, so only the failed file is still
    // due to load at the next refresh.
    EXPECT_TRUE(state.passwd_mtime.get());
    EXPECT_TRUE(state.sudoers_mtime.get());
    EXPECT_FALSE(state.group_mtime.get());
}

TEST_F(ResolverFixture, CopiesShareTheirCellsAndTheRoot) {
    UserResolverState state = state_for();
    UserResolverState copy = state;
    ASSERT_THAT(refresh(copy), IsOk());
    // uid_of_name does not refresh, so the answer can only come from the cells filled through the
    // copy.
    EXPECT_EQ(uid_of_name(state, "bob"), "1001");
    EXPECT_EQ(state.host_root.prefix, tmp.path());
    EXPECT_TRUE(state.passwd_mtime.get());
}

// One of eight threads replaces the group file ten times, at i = 0, 20 and so on to 180, while all
// of them check alice. Both versions list her in wheel, so any other answer means a reader saw
// partial or lost data.
TEST_F(ResolverFixture, ConcurrentRefreshesAndAdminChecks) {
    UserResolverState state = state_for();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([state, t, this] {
            for (int i = 0; i < 200; ++i) {
                if (t == 0 && i % 20 == 0) {
                    // Replace the file whole, its time already set, as package tools do.
                    tmp.write("etc/group.new", "wheel:x:10:alice\n");
                    // The time is set before the rename. Set afterwards, a refresh in between
                    // could store the current time, and the later replacements, dated 2020, would
                    // look older and never load.
                    set_mtime(tmp / "etc/group.new", 1'600'000'001 + i, 0);
                    fs::rename(tmp / "etc/group.new", tmp / "etc/group");
                }
                auto admin = is_admin(state, "alice");
                ASSERT_THAT(admin, IsOk());
                EXPECT_TRUE(*admin);
            }
        });
    }
    // The threads use the fixture's directory through this, so they must end before the test does.
    for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace user_resolver
