// The rpm and pacman checks: fake `rpm` and `pacman` commands printing their
// documented output, pacman's gzip'd mtree lists under a root prefix, and the
// readers behind both on their own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "compressor/compressor.hpp"
#include "install_fixture.hpp"
#include "platforms/linux/package/checks.hpp"
#include "platforms/linux/package/rpm_pacman.hpp"
#include "support/testing/expected_matchers.hpp"

namespace {

namespace pkg = linux_survey::package_manager::detail;
using agent_types::survey::PackageManager;
using agent_types::survey::PackageMatch;
using install_testing::FakeCommand;
using install_testing::FakeHost;
using support::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Digests of /usr/bin/ls as the caller computed them, and of another file.
const std::string kLsMd5 = "44ba5ca65651b4f36f1927576dd35436";
const std::string kLsSha1 = "ebfdec641529d4b59a54e18f8b0e9730f85939fb";
const std::string kLsSha256 = "c7b68ac37f364473e922936708e7f43c293dd07b295171566c07ff5fe024fab9";
const std::string kOtherMd5 = "9d3de2981a7628c02076a5a69f0d0007";
const std::string kOtherSha256 = "ade8891466c48206771f3cb0dfc42306b257e1e28b684141f4beb824832922f5";
// The three digests differ in length, 32, 40 and 64 hex digits, which is what lets a reader pair a
// listed value with the right one. Cases that pass a single digest instead of this list pin that
// pairing.
const std::vector<std::string> kLsHashes{kLsMd5, kLsSha1, kLsSha256};

// Serves both as the answer of the first rpm command and as the argument expected in the second,
// so a match shows that the name went from one to the other unchanged.
const std::string kRpmName = "coreutils-8.32-1.el9.x86_64";

// The context points at the host's root and holds no copy, so the host must outlive it. The
// deadline and the decompression limit keep their defaults until a test sets them on the returned
// value.
pkg::CheckContext context_on(const FakeHost& host) {
    pkg::CheckContext context;
    context.root = &host.root();
    return context;
}

// One line of `rpm -q --dump`: path size mtime digest mode owner group
// isconfig isdoc rdev symlink.
std::string rpm_dump_line(const std::string& path, const std::string& digest) {
    // The digest is the fourth of 11 fields. A path with blanks adds tokens in front, so "/opt/my
    // app/bin/tool" pushes the digest to fifth place when counted from the start of the line.
    return path + " 141824 1636371180 " + digest + " 0100755 root root 0 0 0 X\n";
}

// A failed compression is reported here, and the empty string returned then lets the test run on
// to its own checks.
std::string gzip_of(const std::string& text) {
    auto packed = compressor::compress(text, 6);
    EXPECT_THAT(packed, IsOk());
    return packed.value_or("");
}

// ---- rpm ----

struct RpmCheckCase {
    const char* label;
    std::string path;
    std::string qf_out;    // what `rpm -qf <path>` prints
    std::string dump_out;  // what `rpm -q --dump <kRpmName>` prints
    bool matches;
    // False where the first answer gives no usable owner, in which case the second command must
    // not be started.
    bool dump_runs;
};

// Each case scripts both rpm answers, then checks three things: the match, that no trouble is
// reported, and the exact commands run. A file that no package owns, or whose digest differs, is
// an ordinary "no match" and not a failure of the tool.
TEST(RpmCheck, OwnerNameThenDigestOfThePathsOwnDumpLine) {
    const std::string owner = kRpmName + "\n";
    // A line for the parent directory comes ahead of the file's own, so the reader has to pass
    // over a well-formed line of another path before it finds the digest.
    const std::string dir_line = "/usr/bin 6 1636371180 " + std::string(64, '0') + " 040755 root root 0 0 0 X\n";
    // A line counts when its path is the whole path asked for and it has its full set of fields:
    // the 8-token line carries the right digest and still fails, and a short line is passed over
    // without ending the search. Differing lines do not end it either, so a later agreeing one
    // wins. One byte that is not UTF-8 voids the whole output, even after a line that agrees.
    const std::vector<RpmCheckCase> cases{
        {"digest agrees", "/usr/bin/ls", owner, dir_line + rpm_dump_line("/usr/bin/ls", kLsSha256), true, true},
        {"digest differs", "/usr/bin/ls", owner, rpm_dump_line("/usr/bin/ls", kOtherSha256), false, true},
        {"a later line of the path agrees", "/usr/bin/ls", owner,
         rpm_dump_line("/usr/bin/ls", kOtherSha256) + rpm_dump_line("/usr/bin/ls", kLsSha256), true, true},
        {"not owned", "/usr/local/bin/tool", "file /usr/local/bin/tool is not owned by any package\n", "", false,
         false},
        {"owner that reads as an option", "/usr/bin/ls", "--eval=%{lua:os.execute(\"id\")}\n", "", false, false},
        {"owner not UTF-8", "/usr/bin/ls", "coreutils\xff-8.32\n", "", false, false},
        {"path with blanks", "/opt/my app/bin/tool", owner, rpm_dump_line("/opt/my app/bin/tool", kLsSha256), true,
         true},
        {"line of 8 tokens", "/usr/bin/ls", owner,
         "/usr/bin/ls 141824 1636371180 " + kLsSha256 + " 0100755 root root 0\n", false, true},
        {"short line before the path's line", "/usr/bin/ls", owner,
         "/usr/bin/ls " + kLsSha256 + "\n" + rpm_dump_line("/usr/bin/ls", kLsSha256), true, true},
        {"longer path sharing the prefix", "/usr/bin/ls", owner,
         rpm_dump_line("/usr/bin/lsblk", kLsSha256) + rpm_dump_line("/usr/bin/ls", kOtherSha256), false, true},
        {"dump not UTF-8", "/usr/bin/ls", owner, rpm_dump_line("/usr/bin/ls", kLsSha256) + "/usr/bin/\xfe\n", false,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FakeHost host;
        // Answers are chosen by the full argument string, so the dump text is reachable only by
        // asking for exactly kRpmName.
        host.command_by_args("rpm", {{"-qf " + c.path, {0, "", c.qf_out}}, {"-q --dump " + kRpmName, {0, "", c.dump_out}}});
        const pkg::CheckOutcome outcome = pkg::check_rpm(c.path, kLsHashes, context_on(host));
        EXPECT_EQ(outcome.trouble, pkg::CommandTrouble::None);
        if (c.matches)
            EXPECT_EQ(outcome.match, (PackageMatch{{kRpmName, PackageManager::Rpm}, true}));
        else
            EXPECT_EQ(outcome.match, std::nullopt);
        // The calls are compared in order and in full. For the owner that starts with "--eval"
        // this proves that the text was dropped before it could reach a command line as an option.
        std::vector<std::string> expected_calls{"rpm -qf " + c.path};
        if (c.dump_runs) expected_calls.push_back("rpm -q --dump " + kRpmName);
        EXPECT_EQ(host.calls(), expected_calls);
    }
}

// A path is looked up only if it is absolute and holds no line feed or NUL. All others end as "no
// match" without trouble, since no tool was asked.
TEST(PackageToolChecks, PathsThatAreNotLookedUpRunNothing) {
    FakeHost host;
    // Both fakes would give a usable owner, so an empty call list comes from the refused path and
    // not from a tool that could not answer.
    host.command("rpm", {0, "", kRpmName + "\n"});
    host.command("pacman", {0, "", "/usr/bin/ls is owned by coreutils 9.1-1\n"});
    // The last path needs its explicit length: 11 characters, the NUL and the "x" make 13. Without
    // it the string would end at the NUL and become plain "/usr/bin/ls", which is looked up.
    for (const std::string& path : {std::string("usr/bin/ls"), std::string("-x"), std::string("--admindir=/tmp/x"),
                                   std::string(""), std::string("/usr/bin/ls\nx"), std::string("/usr/bin/ls\0x", 13)}) {
        SCOPED_TRACE(path);
        const pkg::CheckOutcome rpm = pkg::check_rpm(path, kLsHashes, context_on(host));
        const pkg::CheckOutcome pacman = pkg::check_pacman(path, kLsHashes, context_on(host));
        EXPECT_EQ(rpm.match, std::nullopt);
        EXPECT_EQ(rpm.trouble, pkg::CommandTrouble::None);
        EXPECT_EQ(pacman.match, std::nullopt);
        EXPECT_EQ(pacman.trouble, pkg::CommandTrouble::None);
    }
    // One host serves the whole loop, so this single check covers both tools for all the paths.
    EXPECT_THAT(host.calls(), IsEmpty());
}

// A tool that is not installed gives no match, as a differing digest does, and only the trouble
// value tells the two apart.
TEST(PackageToolChecks, MissingToolCannotRun) {
    FakeHost host;  // its search path holds no rpm and no pacman
    const pkg::CheckOutcome rpm = pkg::check_rpm("/usr/bin/ls", kLsHashes, context_on(host));
    const pkg::CheckOutcome pacman = pkg::check_pacman("/usr/bin/ls", kLsHashes, context_on(host));
    EXPECT_EQ(rpm.match, std::nullopt);
    EXPECT_EQ(rpm.trouble, pkg::CommandTrouble::CannotRun);
    EXPECT_EQ(pacman.match, std::nullopt);
    EXPECT_EQ(pacman.trouble, pkg::CommandTrouble::CannotRun);
}

TEST(PackageToolChecks, ToolPastItsDeadlineTimesOut) {
    FakeHost host;
    host.sleeping_command("rpm", 10, false, {0, "", kRpmName + "\n"});
    host.sleeping_command("pacman", 10, true, {0, "", "/usr/bin/ls is owned by coreutils 9.1-1\n"});
    pkg::CheckContext context = context_on(host);
    // Both limits are cut to 200 ms so that the sleeping fakes overrun them quickly.
    context.deadline = support::CommandDeadline{std::chrono::milliseconds(200), std::chrono::milliseconds(200)};
    const auto start = std::chrono::steady_clock::now();
    const pkg::CheckOutcome rpm = pkg::check_rpm("/usr/bin/ls", kLsHashes, context);
    const pkg::CheckOutcome pacman = pkg::check_pacman("/usr/bin/ls", kLsHashes, context);
    // The bound covers both checks together. Two limits of 200 ms fit in it with ample room for a
    // slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(rpm.match, std::nullopt);
    EXPECT_EQ(rpm.trouble, pkg::CommandTrouble::TimedOut);
    EXPECT_EQ(pacman.match, std::nullopt);
    EXPECT_EQ(pacman.trouble, pkg::CommandTrouble::TimedOut);
    // The rpm check stops after its first command: a timed-out owner query is not followed by a
    // dump, although the fake was given a valid owner to print.
    EXPECT_THAT(host.calls(), ElementsAre("rpm -qf /usr/bin/ls", "pacman -Qo /usr/bin/ls"));
}

// ---- pacman ----

const std::string kMtreeHead =
    "#mtree\n"
    "/set type=file uid=0 gid=0 mode=644\n"
    "./.BUILDINFO time=1689177245.0 size=4868 md5digest=" + kOtherMd5 + " sha256digest=" + kOtherSha256 + "\n"
    "./usr time=1689177245.0 type=dir mode=755\n";

// The word is written as it stands, so callers must pass it already escaped and starting with
// "./". The digests are one or more key=value pairs parted by blanks.
std::string mtree_line(const std::string& word, const std::string& digests) {
    return word + " time=1689177245.0 mode=755 size=137752 " + digests + "\n";
}

// The cast to unsigned char is needed because toupper is undefined for negative values other than
// EOF, which a plain char can hold. The argument is a copy, so the caller's digest stays as it
// was.
std::string upper_hex(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The path is the absolute host path while the list names files relative to the root:
// "/usr/bin/ls" has to be found as "./usr/bin/ls".
struct MtreeCase {
    const char* label;
    std::string mtree;
    std::string path;
    std::vector<std::string> hashes;
    bool matches;
};

// A digest is compared by the length of its value, whatever its key says: 40 digits under
// sha256digest are taken as SHA-1. A value of 65 digits fits no slot and is ignored.
TEST(MtreeEntry, FirstEntryOfThePathFillsDigestSlotsByLength) {
    // The MD5 is deliberately that of another file. A match on this entry shows that one agreeing
    // digest is enough and that a differing one beside it does not overrule it.
    const std::string agrees = "md5digest=" + kOtherMd5 + " sha256digest=" + kLsSha256;
    const std::string differs = "md5digest=" + kOtherMd5 + " sha256digest=" + kOtherSha256;
    // Unlike the rpm dump, where a later line of the same path may still agree, the first entry of
    // a path decides here. Words are decoded before they are compared, so "my\040file.txt" matches
    // the name with a blank and not the name with a literal backslash. Bad UTF-8 in an unrelated
    // earlier line voids the whole list.
    const std::vector<MtreeCase> cases{
        {"SHA-256 agrees", kMtreeHead + mtree_line("./usr/bin/ls", agrees), "/usr/bin/ls", kLsHashes, true},
        {"MD5 agrees", kMtreeHead + mtree_line("./usr/bin/ls", "md5digest=" + kLsMd5), "/usr/bin/ls", kLsHashes, true},
        {"none agrees", kMtreeHead + mtree_line("./usr/bin/ls", differs), "/usr/bin/ls", kLsHashes, false},
        {"no entry", kMtreeHead, "/usr/bin/ls", kLsHashes, false},
        {"longer name sharing the prefix", kMtreeHead + mtree_line("./usr/bin/lsblk", agrees) +
             mtree_line("./usr/bin/ls", differs), "/usr/bin/ls", kLsHashes, false},
        {"only the first entry counts", kMtreeHead + mtree_line("./usr/bin/ls", differs) +
             mtree_line("./usr/bin/ls", agrees), "/usr/bin/ls", kLsHashes, false},
        {"blank written as \\040", kMtreeHead + mtree_line("./usr/share/doc/my\\040file.txt", agrees),
         "/usr/share/doc/my file.txt", kLsHashes, true},
        {"escape not decoded is no match", kMtreeHead + mtree_line("./usr/share/doc/my\\040file.txt", agrees),
         "/usr/share/doc/my\\040file.txt", kLsHashes, false},
        {"backslash written as \\134", kMtreeHead + mtree_line("./opt/a\\134b", agrees), "/opt/a\\b", kLsHashes, true},
        {"backslash written as \\\\", kMtreeHead + mtree_line("./opt/a\\\\b", agrees), "/opt/a\\b", kLsHashes, true},
        {"indented entry", kMtreeHead + "    " + mtree_line("./usr/bin/ls", agrees), "/usr/bin/ls", kLsHashes, true},
        {"SHA-1 value under the SHA-256 key", kMtreeHead + mtree_line("./usr/bin/ls", "sha256digest=" + kLsSha1),
         "/usr/bin/ls", {kLsSha1}, true},
        {"SHA-256 value under the MD5 key", kMtreeHead + mtree_line("./usr/bin/ls", "md5digest=" + kLsSha256),
         "/usr/bin/ls", {kLsSha256}, true},
        {"SHA-1 key holding an MD5 value", kMtreeHead + mtree_line("./usr/bin/ls", "sha1digest=" + kLsMd5),
         "/usr/bin/ls", {kLsMd5}, true},
        {"upper-case digest", kMtreeHead + mtree_line("./usr/bin/ls", "sha256digest=" + upper_hex(kLsSha256)),
         "/usr/bin/ls", kLsHashes, true},
        {"value of another length", kMtreeHead + mtree_line("./usr/bin/ls", "sha256digest=" + kLsSha256 + "0"),
         "/usr/bin/ls", kLsHashes, false},
        {"not UTF-8", kMtreeHead + "./usr/bin/\xff time=0\n" + mtree_line("./usr/bin/ls", agrees), "/usr/bin/ls",
         kLsHashes, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(pkg::mtree_entry_matches(c.mtree, c.path, c.hashes), c.matches);
    }
}

// An escape is a backslash with three octal digits and yields one byte: \040 is a blank, \011 a
// tab and \377 the byte 0xff. The result therefore need not be valid UTF-8.
TEST(MtreeEntry, DecodesOctalEscapesAndDoubleBackslashOnly) {
    EXPECT_EQ(pkg::decode_mtree_word("./a\\040b\\011c\\377"), "./a b\tc\xff");
    // The pair of backslashes is used up first, leaving the digits as plain text. Decoding the
    // result a second time would wrongly turn it into a blank.
    EXPECT_EQ(pkg::decode_mtree_word("./a\\\\040"), "./a\\040");
    // Not an escape: a fourth-range digit, too few digits, a lone backslash.
    EXPECT_EQ(pkg::decode_mtree_word("\\400 \\04 \\x \\"), "\\400 \\04 \\x \\");
}

// The owner is read from the end of the output, because the path in front may itself hold blanks.
// Name and version later become part of a directory name, so a part that is ".." or holds a slash
// gives no owner at all.
TEST(PacmanOwner, LastTwoWordsSafeAsFileNameParts) {
    using Owner = pkg::PacmanOwner;
    // Trailing blanks and empty lines are ignored, and the colon in "2:1.0-3" is allowed. Output
    // of fewer than two words, or with a byte that is not UTF-8, gives nothing.
    const std::vector<std::pair<std::string, std::optional<Owner>>> cases{
        {"/usr/bin/ls is owned by coreutils 9.1-1\n", Owner{"coreutils", "9.1-1"}},
        {"/opt/my app/x is owned by my-app 2:1.0-3 \n\n", Owner{"my-app", "2:1.0-3"}},
        {"coreutils\n", std::nullopt},
        {"", std::nullopt},
        {"/usr/bin/ls is owned by .. 9.1-1\n", std::nullopt},
        {"/usr/bin/ls is owned by coreutils ..\n", std::nullopt},
        {"/usr/bin/ls is owned by ../../../tmp/evil 1\n", std::nullopt},
        {"/usr/bin/ls is owned by coreutils 9.1/1\n", std::nullopt},
        {"/usr/bin/ls is owned by core\xffutils 9.1-1\n", std::nullopt},
    };
    for (const auto& [output, expected] : cases) {
        SCOPED_TRACE(output);
        EXPECT_EQ(pkg::pacman_owner(output), expected);
    }
}

struct PacmanCheckCase {
    const char* label;
    std::string qo_out;       // what `pacman -Qo /usr/bin/ls` prints
    std::string mtree_path;   // host path of the planted list
    std::string mtree_bytes;  // its content as stored
    // Bounds the size of the list after decompression, not the size of the stored file.
    std::uint64_t limit;
    bool matches;
};

// The owner's name and version lead to the list file, which is unpacked and searched for the path.
// Any failure on the way, be it a missing list, bad gzip or too much output, counts as "no match"
// and not as trouble with the command.
TEST(PacmanCheck, OwnersListDecompressedWithinTheLimit) {
    const std::string owner = "/usr/bin/ls is owned by coreutils 9.1-1\n";
    // The directory is name, dash, version: "coreutils" and "9.1-1" give "coreutils-9.1-1".
    const std::string local = "/var/lib/pacman/local/coreutils-9.1-1/mtree";
    const std::string list = kMtreeHead + mtree_line("./usr/bin/ls", "sha256digest=" + kLsSha256);
    // A few MiB of line feeds after the entry: a few KiB gzip'd.
    const std::string bomb = gzip_of(list + std::string(4u << 20, '\n'));
    const std::uint64_t normal = compressor::DEFAULT_DECOMPRESS_LIMIT;
    // For the bad names a matching list is planted just where the name would lead: four steps up
    // from the local directory reach the root, hence "/tmp/evil-1/mtree". No match then means that
    // the name was refused, not that a file was absent. The list of 4 MiB of line feeds fails at
    // 64 KiB although its entry comes first, so a part that was unpacked before the limit is not
    // used.
    const std::vector<PacmanCheckCase> cases{
        {"entry agrees", owner, local, gzip_of(list), normal, true},
        {"list not gzip", owner, local, list, normal, false},
        {"no list", owner, "/var/lib/pacman/local/other-1.0-1/mtree", gzip_of(list), normal, false},
        {"list expands past the limit", owner, local, bomb, 64u << 10, false},
        {"the same list within the limit", owner, local, bomb, normal, true},
        {"one word", "coreutils\n", local, gzip_of(list), normal, false},
        {"name ..", "/usr/bin/ls is owned by .. 9.1-1\n", "/var/lib/pacman/local/..-9.1-1/mtree", gzip_of(list),
         normal, false},
        {"name climbing out", "/usr/bin/ls is owned by ../../../../tmp/evil 1\n", "/tmp/evil-1/mtree",
         gzip_of(list), normal, false},
        {"output not UTF-8", "/usr/bin/ls is owned by coreutils 9.1-1\xff\n", local, gzip_of(list), normal, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FakeHost host;
        host.command_by_args("pacman", {{"-Qo /usr/bin/ls", {0, "", c.qo_out}}});
        // Made even when the list goes elsewhere: a path that climbs out through ".." resolves
        // only if the directory it starts from exists.
        std::filesystem::create_directories(host.path("/var/lib/pacman/local"));
        host.tmp().write("root" + c.mtree_path, c.mtree_bytes);
        pkg::CheckContext context = context_on(host);
        context.decompress_limit = c.limit;
        const pkg::CheckOutcome outcome = pkg::check_pacman("/usr/bin/ls", kLsHashes, context);
        EXPECT_EQ(outcome.trouble, pkg::CommandTrouble::None);
        if (c.matches)
            EXPECT_EQ(outcome.match, (PackageMatch{{"coreutils", PackageManager::Pacman}, true}));
        else
            EXPECT_EQ(outcome.match, std::nullopt);
        // A single command runs even on a match, because the digests come from the list on disk
        // and not from a second query.
        EXPECT_THAT(host.calls(), ElementsAre("pacman -Qo /usr/bin/ls"));
    }
}

}  // namespace
