/*
 * Checks how the agent id is written, read back and generated, using throwaway roots on the real
 * file system. The write and read tests go through IdentityRoot, whose temporary directory is the
 * prefix given to write_agent_id and read_agent_id, and compare the bytes of rts.toml, its backup
 * and any leftover names with exact values. The generation tests pass new_agent_id a replacement
 * byte source, which makes the UUID text predictable. Roots are not shared between tests; the
 * umask is process-wide state, so Umask022 pins it where the modes of newly created files are
 * checked.
 */
#include "platforms/linux/identity.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <toml++/toml.h>

#include "support/testing/expected_matchers.hpp"
#include "platforms/linux/tests/identity_fixture.hpp"
#include "support/testing/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using linux_survey::read_agent_id;
using linux_survey::write_agent_id;
using support::IoErrorKind;
using support::testing::IsOk;
using support::testing::slurp;
using support::testing::TempDir;

using linux_survey::testing::IdentityRoot;
using linux_survey::testing::Umask022;

// Accepts the lower-case 8-4-4-4-12 form and refuses upper-case hex digits. The length test comes
// first, which keeps the fixed indices 14 and 19 below within the string.
bool is_uuid_v4(std::string_view id) {
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        char c = id[i];
        // Comparing the two booleans catches both faults at once: a missing hyphen at index 8 and
        // a surplus one at index 9.
        if (hyphen != (c == '-')) return false;
        if (!hyphen && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    // Index 14 opens the third group and holds the version. Index 19 opens the fourth, where the
    // variant's leading bits 10 leave 8, 9, a or b: in 01234567-89ab-4def-8123-456789abcdef these
    // are the 4 and the 8.
    return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

// Uses lstat, so a link reports its own mode and not its target's. The mask drops the file type
// but keeps setuid, setgid and sticky bits. A failed lstat is recorded as a test failure and gives
// 0, because st starts zeroed.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

TEST(WriteAgentId, FreshIdOnAnEmptyRoot) {
    // Pinned so that the modes 0755 and 0644 expected below do not hang on the umask of the shell
    // that runs the tests. Declared before host, it is restored after the fixture is gone.
    Umask022 umask;
    IdentityRoot host;
    auto id = write_agent_id(std::nullopt, host.root);
    ASSERT_THAT(id, IsOk());
    EXPECT_TRUE(is_uuid_v4(*id)) << *id;
    // Comparing raw bytes, not a parsed value, fixes the format itself: one line, double quotes, a
    // closing line feed.
    EXPECT_EQ(slurp(host.file()), "agent_id = \"" + *id + "\"\n");
    EXPECT_EQ(mode_of(host.folder()), 0755u);
    EXPECT_EQ(mode_of(host.file()), 0644u);
    EXPECT_FALSE(fs::exists(host.backup()));
    // The folder must hold no temporary file once the write has returned.
    EXPECT_TRUE(host.strays().empty());
    auto read = read_agent_id(host.root);
    ASSERT_THAT(read, IsOk());
    EXPECT_EQ(*read, *id);

    // A second fresh id differs, and the first is kept as the backup.
    auto second = write_agent_id(std::nullopt, host.root);
    ASSERT_THAT(second, IsOk());
    EXPECT_NE(*second, *id);
    EXPECT_EQ(slurp(host.backup()), "agent_id = \"" + *id + "\"\n");
}

TEST(WriteAgentId, GivenIdIsWrittenByteForByte) {
    IdentityRoot host;
    // The no-break space is U+00A0, the first code point after the C1 controls U+0080 to U+009F.
    // It must pass, while U+009F is refused in the next test.
    const std::string id = "agent-\xc3\xa9-\xf0\x9f\x98\x80-\xc2\xa0x";  // é, an emoji, a no-break space
    auto written = write_agent_id(id, host.root);
    ASSERT_THAT(written, IsOk());
    EXPECT_EQ(*written, id);
    EXPECT_EQ(slurp(host.file()), "agent_id = \"" + id + "\"\n");
    auto read = read_agent_id(host.root);
    ASSERT_THAT(read, IsOk());
    EXPECT_EQ(*read, id);
}

TEST(WriteAgentId, RefusesIdsThatCannotBeStored) {
    // The NUL case needs its explicit length, or the string would end at "a" and be a legal id.
    // "a\x7f" is split from "b" because the hex escape would otherwise take the b as a digit. The
    // byte pairs c2 85 and c2 9f are the control characters U+0085 and U+009F, ff cannot occur in
    // UTF-8, and a final c3 lacks its second byte.
    const std::string bad[] = {
        "",           "a\"b",       "a\\b",       std::string("a\0b", 3), "a\nb", "a\tb", "a\rb",
        "a\x7f" "b",  "a\xc2\x85",  "a\xc2\x9f",  "\xff",                  "a\xc3",
    };
    for (const std::string& id : bad) {
        IdentityRoot host;
        // With a good file in place, a refusal must also leave its bytes alone and make no backup.
        host.put("agent_id = \"kept\"\n");
        auto written = write_agent_id(id, host.root);
        ASSERT_FALSE(written) << id;
        EXPECT_EQ(written.error().kind(), IoErrorKind::InvalidData) << id;
        EXPECT_EQ(slurp(host.file()), "agent_id = \"kept\"\n");
        EXPECT_FALSE(fs::exists(host.backup()));
        EXPECT_TRUE(host.strays().empty());
    }
    // On a bare root the id has to be judged before the folder is created, or var would be left
    // behind.
    IdentityRoot empty;
    EXPECT_FALSE(write_agent_id("a\"b", empty.root));
    EXPECT_FALSE(fs::exists(empty.dir / "var")) << "nothing is created for a refused id";
}

TEST(WriteAgentId, SymlinkAtTheFileIsReplacedNotFollowed) {
    IdentityRoot host;
    // The target lies outside the identity folder. A write that opened rts.toml through the link
    // would change these bytes.
    const auto target = host.dir.write("elsewhere/passwd", "root:x:0:0::/root:/bin/sh\n");
    fs::create_directories(host.folder());
    fs::create_symlink(target, host.file());
    auto written = write_agent_id("new-id", host.root);
    ASSERT_THAT(written, IsOk());
    EXPECT_EQ(slurp(target), "root:x:0:0::/root:/bin/sh\n");
    EXPECT_FALSE(fs::is_symlink(host.file()));
    EXPECT_EQ(slurp(host.file()), "agent_id = \"new-id\"\n");
    // symlink_status looks at the name itself; a plain exists would follow a link, and report a
    // dangling one as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(host.backup()))) << "a link is not kept as the backup";
}

TEST(WriteAgentId, FifoAtTheFileIsReplaced) {
    IdentityRoot host;
    fs::create_directories(host.folder());
    // Opening a FIFO in the default way waits for the other end. A write that opened the old file
    // like that, to compare or keep its content, would hang here.
    ASSERT_EQ(::mkfifo(host.file().c_str(), 0644), 0);
    auto written = write_agent_id("after-fifo", host.root);
    ASSERT_THAT(written, IsOk());
    EXPECT_EQ(slurp(host.file()), "agent_id = \"after-fifo\"\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(host.backup())));
}

TEST(WriteAgentId, LeftoverTempFilesDoNotBlock) {
    IdentityRoot host;
    host.dir.write("var/lib/quelnor/rts.toml.AbC123", "half-written");
    host.dir.write("var/lib/quelnor/rts.toml.tmp", "");
    auto written = write_agent_id("after-crash", host.root);
    ASSERT_THAT(written, IsOk());
    EXPECT_EQ(slurp(host.file()), "agent_id = \"after-crash\"\n");
    // Both leftovers must survive and nothing may join them: the write removes its own temporary
    // file but does not sweep up names that resemble one.
    EXPECT_EQ(host.strays(), (std::set<std::string> {"rts.toml.AbC123", "rts.toml.tmp"}));
}

TEST(WriteAgentId, DamagedFileIsKeptAsBackup) {
    IdentityRoot host;
    // This is valid TOML with a value of the wrong type, so reading finds no id. The write must
    // still succeed, and the unusable bytes go to the backup.
    host.put("agent_id = 5\n");
    auto before = read_agent_id(host.root);
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error().display(), "No agentId found");

    auto written = write_agent_id(std::nullopt, host.root);
    ASSERT_THAT(written, IsOk());
    EXPECT_EQ(slurp(host.backup()), "agent_id = 5\n");
    EXPECT_EQ(slurp(host.file()), "agent_id = \"" + *written + "\"\n");
    EXPECT_TRUE(host.strays().empty());

    // One generation: the next replacement keeps only the file it replaced.
    ASSERT_THAT(write_agent_id("third", host.root), IsOk());
    EXPECT_EQ(slurp(host.backup()), "agent_id = \"" + *written + "\"\n");
}

// A repeated write of the current content counts as no replacement. Otherwise the second call
// would put a copy of the live file in the backup's single slot and push out the older generation.
TEST(WriteAgentId, SameBytesMakeNoBackup) {
    IdentityRoot host;
    ASSERT_THAT(write_agent_id("same", host.root), IsOk());
    ASSERT_THAT(write_agent_id("same", host.root), IsOk());
    EXPECT_FALSE(fs::exists(host.backup()));
    EXPECT_EQ(slurp(host.file()), "agent_id = \"same\"\n");
}

TEST(WriteAgentId, PlantedBackupSymlinkIsReplacedNotFollowed) {
    IdentityRoot host;
    const auto target = host.dir.write("elsewhere/shadow", "secret\n");
    host.put("agent_id = \"old\"\n");
    // The link sits where the backup will go, so the old content has to reach that name by
    // replacing it. Opening it for writing would send the bytes into the target.
    fs::create_symlink(target, host.backup());
    ASSERT_THAT(write_agent_id("new", host.root), IsOk());
    EXPECT_EQ(slurp(target), "secret\n");
    EXPECT_FALSE(fs::is_symlink(host.backup()));
    EXPECT_EQ(slurp(host.backup()), "agent_id = \"old\"\n");
    EXPECT_EQ(slurp(host.file()), "agent_id = \"new\"\n");
}

TEST(WriteAgentId, FailuresLeaveTheFolderAsItWas) {
    // rts.toml is a directory: the rename fails; the temp file goes.
    IdentityRoot dir_in_place;
    // Creates a directory named rts.toml itself; renaming a regular file over a directory fails.
    fs::create_directories(dir_in_place.file());
    auto written = write_agent_id("x", dir_in_place.root);
    ASSERT_FALSE(written);
    EXPECT_TRUE(fs::is_directory(dir_in_place.file()));
    EXPECT_TRUE(dir_in_place.strays().empty());

    // The backup name is taken by a directory: the old file stays, nothing is written.
    IdentityRoot backup_dir;
    backup_dir.put("agent_id = \"old\"\n");
    // The inner folder keeps the backup directory from being empty, so neither a rename nor an
    // rmdir can clear the name.
    fs::create_directories(backup_dir.backup() / "inner");
    ASSERT_FALSE(write_agent_id("new", backup_dir.root));
    EXPECT_EQ(slurp(backup_dir.file()), "agent_id = \"old\"\n");
    EXPECT_TRUE(backup_dir.strays().empty());

    // The folder's place is taken by a file.
    IdentityRoot file_in_place;
    // A path that passes through a regular file gives ENOTDIR, and the error must carry that
    // number unchanged.
    file_in_place.dir.write("var/lib/quelnor", "not a folder");
    auto blocked = write_agent_id("x", file_in_place.root);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().raw_os_error(), ENOTDIR);
}

TEST(WriteAgentId, WorldWritableFolderIsTightened) {
    IdentityRoot host;
    fs::create_directories(host.folder());
    // The mode is set with chmod because the umask would trim the one given at creation. The
    // folder already exists, so the write must correct its mode and not merely choose one for new
    // folders.
    ASSERT_EQ(::chmod(host.folder().c_str(), 0777), 0);
    ASSERT_THAT(write_agent_id("x", host.root), IsOk());
    EXPECT_EQ(mode_of(host.folder()), 0755u);
}

TEST(ReadAgentId, Outcomes) {
    struct Case {
        const char* label;
        std::string bytes;
        std::optional<std::string> id;  // else the error text
        std::string error;
    };
    // In "other keys" the top-level value wins and the one inside [table] is ignored. The doubled
    // backslashes put TOML escapes in the file, so those control characters appear only after
    // parsing. The last case is a lone byte e9, which is reported as an encoding error and not as
    // a missing id.
    const Case cases[] = {
        {"plain", "agent_id = \"abc\"\n", "abc", ""},
        {"other keys", "# note\nother = 1\nagent_id = 'literal'\n[table]\nagent_id = \"inner\"\n", "literal", ""},
        {"escapes", "agent_id = \"caf\\u00e9\"", "caf\xc3\xa9", ""},
        {"not a string", "agent_id = 5\n", std::nullopt, "No agentId found"},
        {"missing", "agentid = \"x\"\n", std::nullopt, "No agentId found"},
        {"case differs", "Agent_Id = \"x\"\n", std::nullopt, "No agentId found"},
        {"nested only", "[a]\nagent_id = \"x\"\n", std::nullopt, "No agentId found"},
        {"empty id", "agent_id = \"\"\n", std::nullopt, "No agentId found"},
        {"control character", "agent_id = \"a\\u0001b\"\n", std::nullopt, "No agentId found"},
        {"line feed", "agent_id = \"a\\nb\"\n", std::nullopt, "No agentId found"},
        {"c1 control", "agent_id = \"a\\u0085\"\n", std::nullopt, "No agentId found"},
        {"empty file", "", std::nullopt, "No agentId found"},
        {"invalid utf-8", "agent_id = \"caf\xe9\"\n", std::nullopt, "stream did not contain valid UTF-8"},
    };
    for (const Case& c : cases) {
        IdentityRoot host;
        host.put(c.bytes);
        auto id = read_agent_id(host.root);
        if (c.id) {
            ASSERT_THAT(id, IsOk()) << c.label;
            EXPECT_EQ(*id, *c.id) << c.label;
        } else {
            ASSERT_FALSE(id) << c.label;
            EXPECT_EQ(id.error().display(), c.error) << c.label;
        }
    }
}

TEST(ReadAgentId, TomlSyntaxErrorCarriesTheReadersMessage) {
    IdentityRoot host;
    host.put("agent_id = \"unterminated\n");
    auto id = read_agent_id(host.root);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().kind(), IoErrorKind::InvalidData);
    EXPECT_FALSE(id.error().display().empty());
    EXPECT_NE(id.error().display(), "No agentId found");

    host.put("not toml at all [[[\n");
    auto other = read_agent_id(host.root);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().kind(), IoErrorKind::InvalidData);

    // The text is the reader's own description of the fault.
    for (const char* bad : {"agent_id = \"unterminated\n", "not toml at all [[[\n", "agent_id = 1\nagent_id = 2\n"}) {
        // The expected text comes from running the same parser here, so the test does not depend
        // on the wording of one toml++ release. The third input is a duplicate key.
        std::string expected;
        try {
            (void)toml::parse(std::string_view(bad));
        } catch (const toml::parse_error& e) {
            expected = std::string(e.description());
        }
        // Guards the comparison: had the parser accepted the input, expected would still be empty.
        ASSERT_FALSE(expected.empty()) << bad;
        host.put(bad);
        auto got = read_agent_id(host.root);
        ASSERT_FALSE(got) << bad;
        EXPECT_EQ(got.error().display(), expected) << bad;
    }
}

TEST(ReadAgentId, FileErrorsKeepTheirErrno) {
    IdentityRoot missing;
    auto none = read_agent_id(missing.root);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().raw_os_error(), ENOENT);
    EXPECT_EQ(none.error().kind(), IoErrorKind::NotFound);

    IdentityRoot directory;
    // Linux lets a directory be opened for reading and fails the read with EISDIR, so the error
    // can arise after a successful open.
    fs::create_directories(directory.file());
    auto dir = read_agent_id(directory.root);
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().raw_os_error(), EISDIR);

    // A FIFO without a writer is refused at once, never waited on.
    IdentityRoot fifo;
    fs::create_directories(fifo.folder());
    ASSERT_EQ(::mkfifo(fifo.file().c_str(), 0644), 0);
    auto start = std::chrono::steady_clock::now();
    auto refused = read_agent_id(fifo.root);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "Not a regular file");
    // The limit leaves ample room for a slow machine and still catches a refusal that comes only
    // after a wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(ReadAgentId, FollowsALinkForReading) {
    IdentityRoot host;
    const auto target = host.dir.write("elsewhere/id.toml", "agent_id = \"linked\"\n");
    fs::create_directories(host.folder());
    // Reading goes through the link, whereas write_agent_id replaces a link at this name.
    fs::create_symlink(target, host.file());
    auto id = read_agent_id(host.root);
    ASSERT_THAT(id, IsOk());
    EXPECT_EQ(*id, "linked");
}

TEST(NewAgentId, FormatsVersionFourBits) {
    // Builds a byte source that fills the whole buffer with one value, so the bits forced by the
    // formatting stand out.
    auto fill_with = [](unsigned char value) {
        return [value](std::span<unsigned char> out) -> std::expected<void, support::IoError> {
            for (auto& b : out) b = value;
            return {};
        };
    };
    // Of the bytes ff, the seventh becomes 4f for the version and the ninth bf for the variant.
    // From zero bytes the same two become 40 and 80.
    EXPECT_EQ(linux_survey::new_agent_id(fill_with(0xff)), "ffffffff-ffff-4fff-bfff-ffffffffffff");
    EXPECT_EQ(linux_survey::new_agent_id(fill_with(0x00)), "00000000-0000-4000-8000-000000000000");
    std::array<unsigned char, 16> bytes {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                         0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    // Distinct bytes also show the order: cd turns into 4d and 01 into 81, and the others are
    // printed as they are.
    EXPECT_EQ(linux_survey::format_uuid_v4(bytes), "01234567-89ab-4def-8123-456789abcdef");

    // A source that fails must end the generation with its own error; no id may be formatted from
    // a buffer it did not fill.
    auto failing = [](std::span<unsigned char>) -> std::expected<void, support::IoError> {
        return std::unexpected(support::IoError::from_errno(ENOSYS));
    };
    auto id = linux_survey::new_agent_id(failing);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().raw_os_error(), ENOSYS);

    // A set drops duplicates, so a size of 100 means no id was repeated. With 122 random bits in
    // each, a chance collision is negligible.
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        auto fresh = linux_survey::new_agent_id();
        ASSERT_THAT(fresh, IsOk());
        EXPECT_TRUE(is_uuid_v4(*fresh)) << *fresh;
        seen.insert(*fresh);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(AgentIdFile, LogsNothing) {
    // Capture starts before the first call and spans four outcomes: a read without a file, a fresh
    // write, a refused id and a successful read.
    support::testing::CaptureLog log;
    IdentityRoot host;
    (void)read_agent_id(host.root);
    (void)write_agent_id(std::nullopt, host.root);
    (void)write_agent_id("a\"b", host.root);
    (void)read_agent_id(host.root);
    EXPECT_TRUE(log.records().empty());
}

}  // namespace
