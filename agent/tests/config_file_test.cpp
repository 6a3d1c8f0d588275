/*
 * Exercises the agent's TOML configuration from text to struct and back, then through files on
 * disk. The first tests call parse and to_toml directly, which needs no file system beyond one
 * expected-output file, and pin the exact error texts with key, type, line and column. The later
 * ones go through load, load_optional and write_config_toml in a fresh TempDir, and compare the
 * bytes on disk afterwards to show that a rejected file is not altered. Results are expected-like
 * values, so a test asserts success before it dereferences one whose success is in question.
 */
#include "agent/config/config_file.hpp"
#include "support/testing/expected_matchers.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/testing/test_support.hpp"

namespace agent::config {
namespace {

using support::testing::IsOk;
using support::testing::slurp;
using support::testing::TempDir;

// The slash path is joined by string literal concatenation, so the build must define
// ZORV_TEST_DATA_DIR as a quoted literal.
const std::filesystem::path DATA = ZORV_TEST_DATA_DIR "/config";

// The result must match full_config.toml byte for byte once written, so a changed value or an
// added field here needs the same change in that file.
ConfigFile full_config() {
    ConfigFile c;
    c.log_directory = "/var/log/zorv/";
    c.api_url = "https://zorv.example";
    c.interval = 60;
    c.enforce_https_certs = false;
    c.log_level = LogLevel::Debug;
    c.server_key = "key";
    c.friendly_name = "web-01";
    c.log_backup_count = 7;
    c.proxy = "user:pw@10.0.0.1:3128";
    c.ignore_versioning = true;
    c.database_name = "/data/zorv.db";
    c.file_retrieval_jobs = 4;
    c.authenticator = "auth";
    c.retention = 72;
    c.log_retention = 30;
    return c;
}

TEST(ConfigFile, WritesEveryKeyInOrderAndLoadsItBack) {
    const ConfigFile c = full_config();
    auto text = c.to_toml();
    ASSERT_THAT(text, IsOk());
    EXPECT_EQ(*text, slurp(DATA / "full_config.toml"));
    auto back = ConfigFile::parse(*text);
    ASSERT_THAT(back, IsOk());
    EXPECT_EQ(*back, c);
    // Unset fields write no line at all, so a default configuration becomes empty text rather than
    // a list of defaults.
    EXPECT_EQ(*ConfigFile{}.to_toml(), "");
}

TEST(ConfigFile, AwkwardTextsRoundTrip) {
    // The text with a NUL is built with its length, 3 + 1 + 6 = 10 bytes, because the constructor
    // without a length would stop at the NUL and the test would only see "nul".
    const std::string texts[] = {
        "quote \" and backslash \\",
        "line\nbreak\r\ttab\b\f",
        std::string("nul\0inside", 10),
        "del\x7f and \x01\x1f",
        "unicode \xc3\xa9 \xe2\x80\xa8",
        "'single' \"\"\" triple",
    };
    for (const std::string& t : texts) {
        ConfigFile c;
        c.friendly_name = t;
        // The same bytes also go through a path field, since paths are written and read back
        // separately from plain strings in the struct.
        c.database_name = std::filesystem::path(t);
        auto text = c.to_toml();
        ASSERT_THAT(text, IsOk());
        auto back = ConfigFile::parse(*text);
        ASSERT_THAT(back, IsOk()) << *text;
        EXPECT_EQ(back->friendly_name, t);
        EXPECT_EQ(back->database_name, std::filesystem::path(t));
    }
    ConfigFile c;
    c.friendly_name = "\x01\x7f";
    EXPECT_EQ(*c.to_toml(), "friendly-name = \"\\u0001\\u007F\"\n");
}

TEST(ConfigFile, LargestUnsignedValuesAreWrittenAsTheLargestTomlInteger) {
    ConfigFile c;
    c.interval = UINT64_MAX;
    c.log_retention = UINT64_MAX;
    auto text = c.to_toml();
    // TOML integers are signed 64-bit, so UINT64_MAX (2^64 - 1) is cut to 2^63 - 1 =
    // 9223372036854775807. Written unchanged, it would be a number the reader refuses.
    EXPECT_EQ(*text, "interval = 9223372036854775807\nlog-retention = 9223372036854775807\n");
    auto back = ConfigFile::parse(*text);
    ASSERT_THAT(back, IsOk());
    // The round trip is therefore lossy above 2^63 - 1: the smaller number comes back, not
    // UINT64_MAX.
    EXPECT_EQ(back->interval, 9223372036854775807u);
}

TEST(ConfigFile, ValueErrorsNameTheKeyTheTypeAndTheLine) {
    struct Case {
        std::string text;
        std::string message;  // the error's display text
    };
    // Columns count from 1 and point at the value, not the key: in "interval = -5" the key takes 8
    // characters and " = " 3, so the value starts at column 12. A wrong TOML type gives "invalid
    // type", while an integer outside the field's range gives "invalid value"; 4294967296 is 2^32,
    // one more than 32 bits hold.
    const Case cases[] = {
        {"interval = 30\nlog-level = 3\n", "invalid type for key `log-level`: expected a string, found an integer at line 2, column 13"},
        {"interval = -5\n", "invalid value for key `interval`: expected an unsigned 64-bit integer, found -5 at line 1, column 12"},
        {"interval = 1.5\n", "invalid type for key `interval`: expected an unsigned 64-bit integer, found a float at line 1, column 12"},
        {"retention = 4294967296\n", "invalid value for key `retention`: expected an unsigned 32-bit integer, found 4294967296 at line 1, column 13"},
        {"ignore-versioning = \"yes\"\n", "invalid type for key `ignore-versioning`: expected a boolean, found a string at line 1, column 21"},
        {"api-url = [\"a\"]\n", "invalid type for key `api-url`: expected a string, found an array at line 1, column 11"},
    };
    for (const Case& c : cases) {
        auto r = ConfigFile::parse(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().display(), c.message);
    }
    auto big = ConfigFile::parse("\nlog-retention = 9223372036854775808 # days\n");
    ASSERT_FALSE(big.has_value());
    EXPECT_TRUE(big.error().display().starts_with(
        "invalid value for key `log-retention`: expected an unsigned 64-bit integer, found 9223372036854775808"))
        << big.error().display();
    EXPECT_EQ(big.error().line(), 2u);
    // Syntax errors and repeated keys come from the TOML reader, with the line.
    for (const char* text : {"interval = 1\ninterval = 2\n", "interval = 9223372036854775808\n", "a = \n",
                             "[x]\n[x]\n", "api-url = \"unterminated\n"}) {
        auto r = ConfigFile::parse(text);
        ASSERT_FALSE(r.has_value()) << text;
        // Only the presence of a line is checked, as line() is optional and the wording belongs to
        // the reader.
        EXPECT_TRUE(r.error().line().has_value()) << text;
    }
}

TEST(ConfigFile, UnknownKeysAndTablesAreIgnored) {
    // After the [extra] header, api-url belongs to that table. Its integer value would be a type
    // error at the top level, but here it must neither fail nor fill the field.
    auto r = ConfigFile::parse("colour = \"blue\"\ninterval = 5\n[extra]\napi-url = 3\n");
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->interval, 5u);
    EXPECT_FALSE(r->api_url.has_value());
}

TEST(LogLevel, FileAndLegacyWordRules) {
    struct Case {
        const char* word;
        LogLevel file;
        LogLevel legacy;
    };
    // Both functions ignore case and turn unknown or empty words into Info. They differ in two
    // words: "warn" is Quiet in a file but Info in the legacy rule, and "trace" is Verbose in a
    // file but Trace in the legacy rule.
    const Case cases[] = {
        {"off", LogLevel::Off, LogLevel::Off},         {"QUIET", LogLevel::Quiet, LogLevel::Quiet},
        {"Warn", LogLevel::Quiet, LogLevel::Info},     {"WARN", LogLevel::Quiet, LogLevel::Info},
        {"info", LogLevel::Info, LogLevel::Info},      {"Debug", LogLevel::Debug, LogLevel::Debug},
        {"verbose", LogLevel::Verbose, LogLevel::Verbose}, {"TRACE", LogLevel::Verbose, LogLevel::Trace},
        {"loud", LogLevel::Info, LogLevel::Info},      {"", LogLevel::Info, LogLevel::Info},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(log_level_from_file_word(c.word), c.file) << c.word;
        EXPECT_EQ(log_level_from_legacy_word(c.word), c.legacy) << c.word;
    }
    // Shows that parse applies the file rule; the legacy one would give Info for the same word.
    auto r = ConfigFile::parse("log-level = \"WARN\"\n");
    EXPECT_EQ(r->log_level, LogLevel::Quiet);
}

// Each bad file gives its error and stays exactly as it was.
TEST(ConfigFileLoad, BadFilesGiveTheirErrorAndStayUntouched) {
    TempDir dir;
    struct Case {
        std::string name;
        std::string bytes;
        AgentError::Kind kind;
        std::string detail;  // part of the display text
    };
    // Failures to read the bytes as text carry the ConfigFileNotFound kind, and failures in the
    // content carry ConfigFileParseError. The 2 MiB of '#' would be a valid TOML comment, so only
    // its size can make it fail.
    const Case cases[] = {
        {"utf8.toml", "api-url = \"\xff\"\n", AgentError::Kind::ConfigFileNotFound, "stream did not contain valid UTF-8"},
        {"big.toml", std::string(2u << 20, '#'), AgentError::Kind::ConfigFileNotFound, "File too large"},
        {"level.toml", "log-level = 3\n", AgentError::Kind::ConfigFileParseError, "`log-level`"},
        {"neg.toml", "interval = -5\n", AgentError::Kind::ConfigFileParseError, "`interval`"},
        {"float.toml", "interval = 1.5\n", AgentError::Kind::ConfigFileParseError, "found a float"},
        {"twice.toml", "proxy = \"a\"\nproxy = \"b\"\n", AgentError::Kind::ConfigFileParseError, "proxy"},
        {"syntax.toml", "this is not toml\n", AgentError::Kind::ConfigFileParseError, "line 1"},
    };
    for (const Case& c : cases) {
        const auto path = dir.write(c.name, c.bytes);
        // Shared by load and load_optional, so both must give the same kind, detail and path for a
        // bad file.
        const auto check = [&](const AgentError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.name;
            EXPECT_NE(e.display().find(c.detail), std::string::npos) << e.display();
            EXPECT_EQ(e.config_path(), path);
        };
        auto direct = ConfigFile::load(path);
        ASSERT_FALSE(direct.has_value()) << c.name;
        check(direct.error());
        auto optional = load_optional(path);
        ASSERT_FALSE(optional.has_value()) << c.name;
        check(optional.error());
        EXPECT_EQ(slurp(path), c.bytes) << c.name;
    }
    // Uses the level.toml that the loop above left in the directory.
    const auto parse_error = load_optional(dir / "level.toml");
    EXPECT_TRUE(parse_error.error().display().starts_with("Could not parse configuration file " +
                                                          (dir / "level.toml").string() + ": "));
}

TEST(ConfigFileLoad, SpecialFilesAreRefusedWithoutBeingOpened) {
    TempDir dir;
    const auto fifo = dir / "fifo.toml";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto r = load_optional(fifo);  // would block forever if it were opened
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), AgentError::Kind::ConfigFileNotFound);
    EXPECT_NE(r.error().display().find("Not a regular file"), std::string::npos);
    struct stat st {};
    // lstat confirms that the fifo is still there and was not replaced by a regular file.
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    std::filesystem::create_directory(dir / "dir.toml");
    auto d = load_optional(dir / "dir.toml");
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().kind(), AgentError::Kind::ConfigFileNotFound);
}

TEST(ConfigFileLoad, OnlyAMissingFileMeansNoConfiguration) {
    TempDir dir;
    auto missing = load_optional(dir / "config.toml");
    ASSERT_THAT(missing, IsOk());
    // Two layers: the outer result says that loading did not fail, the inner optional that there
    // was no file.
    EXPECT_FALSE(missing->has_value());

    // A link is followed when reading; a dangling one is an error, not "no file".
    const auto target = dir.write("real.toml", "interval = 9\n");
    std::filesystem::create_symlink(target, dir / "link.toml");
    auto linked = load_optional(dir / "link.toml");
    ASSERT_THAT(linked, IsOk());
    EXPECT_EQ((*linked)->interval, 9u);
    std::filesystem::create_symlink(dir / "nowhere.toml", dir / "dangling.toml");
    // Here the outer result is the one without a value, so a dangling link is not mistaken for a
    // missing file.
    EXPECT_FALSE(load_optional(dir / "dangling.toml").has_value());

    // `load` of a missing file is ConfigFileNotFound with the path first.
    auto direct = ConfigFile::load("/nonexistent/x/config.toml");
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(direct.error().display(),
              "Could not open configuration file /nonexistent/x/config.toml: No such file or directory (os error 2)");
}

TEST(WriteConfigToml, AFileThatDoesNotLoadAsAConfigurationIsKeptAsBackup) {
    TempDir dir;
    const auto good = dir.write("a/config.toml", "interval = 1\n");
    // The function takes the directory and picks the name config.toml itself. The old file loads,
    // so it is overwritten without a backup.
    ASSERT_THAT(write_config_toml(dir / "a", "interval = 2\n", 0600), IsOk());
    EXPECT_EQ(slurp(good), "interval = 2\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "a/config.toml.bak"));

    // Valid TOML that is not a valid configuration counts as not loading.
    for (const char* bad : {"interval = \n", "interval = -1\n", "log-level = 3\n"}) {
        // The directory is reused, so each round must also replace the backup left by the round
        // before.
        const auto path = dir.write("b/config.toml", bad);
        ASSERT_THAT(write_config_toml(dir / "b", "interval = 3\n", 0600), IsOk());
        EXPECT_EQ(slurp(path), "interval = 3\n");
        EXPECT_EQ(slurp(dir / "b/config.toml.bak"), bad);
    }

    std::filesystem::create_directories(dir / "c");
    ASSERT_THAT(write_config_toml(dir / "c", "interval = 4\n", 0600), IsOk());  // nothing there before
    EXPECT_EQ(slurp(dir / "c/config.toml"), "interval = 4\n");
}

}  // namespace
}  // namespace agent::config
