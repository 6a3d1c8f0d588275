/*
 * Checks the path from an old JSON configuration to the new TOML one in three stages: parsing into
 * LegacyConfig, conversion into ConfigFile, and migrate_legacy_config working on real files. The
 * file tests share the Migration struct, which lays out a scratch folder, captures the messages
 * and points the host root into that folder, so the agent identity lands there too. Cases that
 * must be abandoned look at what is left on disk as well as at the message. The read-only case
 * needs a mount of its own and therefore runs inside a private mount namespace.
 */
#include "agent/config/legacy.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <vector>

#include "platforms/linux/identity.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/testing/test_support.hpp"
#include "tests/rig/namespace.hpp"

namespace agent::config {
namespace {

using support::testing::IsOk;
using support::testing::slurp;
using support::testing::TempDir;
namespace fs = std::filesystem;

TEST(LegacyConfig, ReadsAnObjectOrAnArrayOfThirteen) {
    // A null counts as not set, an unknown key is passed over, and 18446744073709551615 (2^64 - 1)
    // is the largest size that still fits.
    auto obj = LegacyConfig::parse(R"({"apiUrl": "https://a", "interval": 30, "logLevel": null, "maxFileJobs": 4,
                                       "ignoreVersioning": true, "unknown": [1], "logFileSizeKb": 18446744073709551615})");
    ASSERT_THAT(obj, IsOk());
    EXPECT_EQ(obj->api_url, "https://a");
    EXPECT_EQ(obj->interval, 30u);
    EXPECT_FALSE(obj->log_level.has_value());
    EXPECT_EQ(obj->max_file_jobs, 4u);
    EXPECT_EQ(obj->ignore_versioning, true);

    // The array form goes by position: "tok" in second place is the token, 3 in tenth place the
    // backup count. A null is allowed here too, as the last element shows.
    auto arr = LegacyConfig::parse(
        R"(["/logs", "tok", "https://b", 5, false, "trace", "key", "name", 10, 3, "proxy:1", 2, null])");
    ASSERT_THAT(arr, IsOk());
    EXPECT_EQ(arr->agent_token, "tok");
    EXPECT_EQ(arr->log_backup_count, 3u);
    EXPECT_EQ(arr->to_config_file().log_level, LogLevel::Trace);
}

TEST(LegacyConfig, RefusesWhatDoesNotFit) {
    // Several entries sit just past a limit: twelve elements instead of thirteen, 2^64 for a
    // 64-bit number, 2^32 for a 32-bit one. The byte 0xff in the last entry can never occur in
    // UTF-8.
    const char* bad[] = {
        "{not json",
        R"([1,2,3,4,5,6,7,8,9,10,11,12])",
        R"({"interval": -1})",
        R"({"interval": 1.5})",
        R"({"interval": 18446744073709551616})",
        R"({"maxFileJobs": 4294967296})",
        R"({"apiUrl": 5})",
        R"({"ignoreVersioning": "yes"})",
        R"("just a string")",
        "",
        "{\"apiUrl\": \"\xff\"}",
    };
    for (const char* text : bad) EXPECT_FALSE(LegacyConfig::parse(text).has_value()) << text;
    // The message names the JSON key, not the C++ field, and quotes the number as it was found.
    EXPECT_EQ(LegacyConfig::parse(R"({"maxFileJobs": 4294967296})").error().display(),
              "invalid value for `maxFileJobs`: expected an unsigned 32-bit integer, found 4294967296");
}

TEST(LegacyConfig, BecomesAConfigurationWithSeventyTwoHoursRetention) {
    LegacyConfig legacy;
    legacy.log_directory = "/l";
    legacy.log_level = "Warn";
    // This value has no counterpart in the result: the TOML text below has no key for it.
    legacy.log_file_size_kb = 9;
    legacy.max_file_jobs = 3;
    const ConfigFile c = legacy.to_config_file();
    EXPECT_EQ(c.log_level, LogLevel::Info);
    EXPECT_EQ(c.file_retrieval_jobs, 3u);
    EXPECT_EQ(c.retention, 72u);
    EXPECT_FALSE(c.database_name || c.authenticator || c.log_retention);
    // Comparing the whole text also proves that unset fields write no key at all.
    EXPECT_EQ(*c.to_toml(), "log-directory = \"/l\"\nlog-level = \"info\"\nfile-retrieval-jobs = 3\nretention = 72\n");
}

// One migration in a scratch folder of its own. `dir` has to stay the first member, because the
// constructor derives the other paths from it.
struct Migration {
    TempDir dir;
    support::HostRoot root{};
    fs::path json;
    fs::path toml;
    std::ostringstream out;

    // Only the JSON file is created. `toml` is just a path at this point, so its existence after
    // run() shows that the migration wrote it.
    explicit Migration(std::string_view legacy_text) {
        root.prefix = dir / "root";
        fs::create_directories(root.prefix);
        json = dir.write("agent/config.json", legacy_text);
        toml = dir / "agent/config.toml";
    }
    void run() { migrate_legacy_config(json, toml, out, root); }
    fs::path identity() const { return root.path("/var/lib/quelnor/rts.toml"); }
};

TEST(Migration, WritesTheNewFileTheIdentityAndKeepsTheOldFile) {
    Migration m(R"({"agentToken": "0d4a7b5e-3f0a-4c2b-9d7e-1a2b3c4d5e6f", "logLevel": "Warn",
                    "apiUrl": "https://zorv.example", "interval": 30})");
    // Read before the run, which moves the file to config.json.bak.
    const std::string legacy = slurp(m.json);
    m.run();
    EXPECT_EQ(m.out.str(), "");
    // The token is absent here because it goes to the identity file, and retention appears
    // although the JSON never gave one.
    EXPECT_EQ(slurp(m.toml), "api-url = \"https://zorv.example\"\ninterval = 30\nlog-level = \"info\"\nretention = 72\n");
    // The mask drops the file type and special bits, so this demands exactly mode 0600.
    EXPECT_EQ(fs::status(m.toml).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(fs::exists(m.json));
    EXPECT_EQ(slurp(m.dir / "agent/config.json.bak"), legacy);
    EXPECT_EQ(linux_survey::read_agent_id(m.root).value_or(""), "0d4a7b5e-3f0a-4c2b-9d7e-1a2b3c4d5e6f");
    auto loaded = ConfigFile::load(m.toml);
    ASSERT_THAT(loaded, IsOk());
    EXPECT_EQ(loaded->retention, 72u);
}

TEST(Migration, WithoutATokenANewIdReplacesTheOldOne) {
    Migration m(R"({"apiUrl": "https://a"})");
    // An identity already stored must not survive a migration that brings no token.
    ASSERT_THAT(linux_survey::write_agent_id("11111111-1111-4111-8111-111111111111", m.root), IsOk());
    m.run();
    auto id = linux_survey::read_agent_id(m.root);
    ASSERT_THAT(id, IsOk());
    // The length of a UUID in text form: 32 hex digits and 4 hyphens.
    EXPECT_EQ(id->size(), 36u);
    EXPECT_NE(*id, "11111111-1111-4111-8111-111111111111");
    EXPECT_TRUE(fs::exists(m.toml));
}

TEST(Migration, ATokenThatCannotBeStoredIsReportedAndTheMigrationGoesOn) {
    // After JSON unescaping the token contains real double quotes, which the identity file
    // refuses. The interval must still come through.
    Migration m(R"({"agentToken": "has \"quote\"", "interval": 7})");
    m.run();
    EXPECT_TRUE(m.out.str().starts_with("Could not set agent id: ")) << m.out.str();
    EXPECT_EQ(slurp(m.toml), "interval = 7\nretention = 72\n");
    EXPECT_TRUE(fs::exists(m.dir / "agent/config.json.bak"));
    EXPECT_FALSE(fs::exists(m.identity()));
}

TEST(Migration, ABrokenLegacyFileIsAbandonedAndKept) {
    for (const char* text : {"{oops", R"([1,2,3,4,5,6,7,8,9,10,11,12])", R"({"interval": -1})",
                             R"({"maxFileJobs": 4294967296})"}) {
        Migration m(text);
        m.run();
        // Only the start is compared, since the rest differs with the parse error of each text.
        EXPECT_TRUE(m.out.str().starts_with("Could not migrate configuration file " + m.json.string() + ": "))
            << m.out.str();
        EXPECT_EQ(slurp(m.json), text);
        EXPECT_FALSE(fs::exists(m.toml));
        EXPECT_FALSE(fs::exists(m.identity()));
    }
}

// Every entry below `dir` with its type and, for a regular file, its size.
std::vector<std::string> tree(const fs::path& dir) {
    std::vector<std::string> entries;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        // The type of the entry itself, so a symbolic link is not reported as its target.
        const auto type = e.symlink_status().type();
        std::string line = fs::relative(e.path(), dir).string() + " " + std::to_string(static_cast<int>(type));
        // Asking a directory or a FIFO for its size would throw.
        if (type == fs::file_type::regular) line += " " + std::to_string(e.file_size());
        entries.push_back(std::move(line));
    }
    // Directory iteration has no fixed order, so two listings can be compared only once sorted.
    std::sort(entries.begin(), entries.end());
    return entries;
}

// A legacy file that cannot be read: how it is put in place of config.json,
// and the read error the migration is abandoned with.
struct UnreadableCase {
    const char* name;
    // A plain function pointer: the lambdas below cannot capture and get the path of a config.json
    // that already exists.
    void (*place)(const fs::path&);
    const char* error;
    bool needs_non_root = false;
};

// Makes GoogleTest print the case name instead of the raw bytes of the struct.
void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << c.name; }

class UnreadableLegacyFile : public ::testing::TestWithParam<UnreadableCase> {};

TEST_P(UnreadableLegacyFile, IsAbandonedWithTheReadErrorAndNothingChanges) {
    const UnreadableCase& c = GetParam();
    if (c.needs_non_root && ::geteuid() == 0) GTEST_SKIP() << "root reads a file without read permission";
    Migration m(R"({"interval": 7})");
    c.place(m.json);
    // A failed ASSERT inside `place` returns from that function only, so the test has to stop
    // itself here.
    if (HasFatalFailure()) return;
    // Taken after `place`, so the unreadable entry itself must also stay as it is.
    const auto before = tree(m.dir.path());
    // A read that blocks fails the test; opening the writer end releases it.
    auto done = std::async(std::launch::async, [&] { m.run(); });
    if (done.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
        ADD_FAILURE() << "the migration blocked reading " << m.json;
        // With O_NONBLOCK this open fails instead of hanging when nobody is reading. If the
        // migration is stuck opening the FIFO, it succeeds, and the close then gives the reader
        // end of file.
        const int fd = ::open(m.json.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
    }
    // Joins the run and rethrows its exception, if it had one; `m.out` may be read only after
    // this.
    done.get();
    EXPECT_EQ(m.out.str(), "Could not migrate configuration file " + m.json.string() + ": " + c.error + "\n");
    EXPECT_EQ(tree(m.dir.path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Migration, UnreadableLegacyFile,
    ::testing::Values(
        UnreadableCase{"Directory",
                       [](const fs::path& p) {
                           fs::remove(p);
                           fs::create_directory(p);
                       },
                       "Is a directory (os error 21)"},
        UnreadableCase{"FifoWithoutAWriter",
                       [](const fs::path& p) {
                           fs::remove(p);
                           ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0);
                       },
                       "Not a regular file"},
        UnreadableCase{"ValidJsonOneByteOverTheLimit",
                       [](const fs::path& p) {
                           std::string text = R"({"interval": 7})";
                           // Trailing spaces keep the JSON valid, so the size, one byte over, is
                           // the only reason left to refuse it.
                           text.resize(MAX_CONFIG_FILE_SIZE + 1, ' ');
                           std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
                       },
                       "File too large"},
        UnreadableCase{"NoReadPermission",
                       [](const fs::path& p) { fs::permissions(p, fs::perms::none); },
                       "Permission denied (os error 13)", true}),
    [](const ::testing::TestParamInfo<UnreadableCase>& info) { return std::string(info.param.name); });

TEST(Migration, AConfigTomlThatDoesNotLoadIsKeptAsBackup) {
    Migration m(R"({"interval": 7})");
    // The same path as `m.toml`: the broken file occupies the place the new one has to take.
    const auto old = m.dir.write("agent/config.toml", "broken = \n");
    m.run();
    EXPECT_EQ(slurp(m.dir / "agent/config.toml.bak"), "broken = \n");
    EXPECT_EQ(slurp(old), "interval = 7\nretention = 72\n");
}

using rig::in_mount_namespace;

TEST(Migration, AReadOnlyFolderKeepsTheLegacyFileAndMintsNoIdentity) {
    TempDir dir;
    const fs::path folder = dir / "ro";
    fs::create_directories(folder);
    fs::create_directories(dir / "root");
    // The callback reports through its status: 0 for success, 10 to 14 for the step that failed.
    const int result = in_mount_namespace([&] {
        if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m") != 0) return rig::SKIP_STATUS;
        {
            FILE* f = std::fopen((folder / "config.json").c_str(), "w");
            if (f == nullptr) return 10;
            std::fputs(R"({"agentToken": "0d4a7b5e-3f0a-4c2b-9d7e-1a2b3c4d5e6f"})", f);
            // Must come before the remount, since a file still open for writing would make it fail
            // as busy.
            std::fclose(f);
        }
        if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=1m") != 0) return rig::SKIP_STATUS;
        support::HostRoot root;
        root.prefix = dir / "root";
        std::ostringstream out;
        migrate_legacy_config(folder / "config.json", folder / "config.toml", out, root);
        if (!out.str().starts_with("Unable to write new configuration file: ")) return 11;
        if (!fs::exists(folder / "config.json") || fs::exists(folder / "config.json.bak")) return 12;
        if (fs::exists(folder / "config.toml")) return 13;
        // The identity lies outside the read-only folder, so the mount is not what keeps it from
        // being written.
        if (fs::exists(root.path("/var/lib/quelnor/rts.toml"))) return 14;
        return 0;
    });
    if (result == rig::SKIP_STATUS) GTEST_SKIP() << "cannot make a private mount namespace with a tmpfs here (EPERM)";
    EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace agent::config
