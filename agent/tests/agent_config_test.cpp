/*
 * Checks how the agent's configuration is built from parsed command-line options, an optional
 * parsed config.toml and built-in defaults, and how it goes back to disk. The fixture points the
 * executable path into a temp folder, because default paths, saves and backups are placed beside
 * the executable. Tests build an AgentConfig from those inputs, read it back through its
 * accessors, then follow it into install options, a directory setup and save(). File contents,
 * modes or absence are compared afterwards. The last tests cover the stored agent id, the fatal
 * exit and the executable path without an override.
 */
#include "agent/config/agent_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/config/exe_path.hpp"
#include "agent/fatal.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/testing/test_support.hpp"

namespace agent::config {
namespace {

using support::testing::IsOk;
using support::testing::slurp;
using support::testing::TempDir;
namespace fs = std::filesystem;

class AgentConfigTest : public ::testing::Test {
protected:
    // The override has to be in place before a test asks for a default path or saves, since both
    // start from the executable's folder. Only the folder is created; agent.exe itself is just a
    // name here.
    void SetUp() override {
        fs::create_directories(dir.path() / "opt");
        override_current_exe(dir.path() / "opt/agent.exe");
    }
    // The override outlives the fixture object, so it is dropped here; the ExePath test at the end
    // relies on seeing the real program path.
    void TearDown() override { override_current_exe(std::nullopt); }

    // A parse error is reported as a test failure, yet default options are returned so that the
    // test body can go on without reading an empty result.
    static CommandLineOptions args(std::vector<std::string> list) {
        auto r = command_line::parse_args(list);
        EXPECT_THAT(r, IsOk()) << (r ? "" : r.error().text);
        return r.value_or(CommandLineOptions{});
    }
    static ConfigFile file(std::string_view text) {
        auto r = ConfigFile::parse(text);
        EXPECT_THAT(r, IsOk());
        return r.value_or(ConfigFile{});
    }
    // The name is appended as text, so "logs/" keeps its trailing slash in the expected path.
    fs::path beside(std::string_view name) const { return dir.path() / "opt" / name; }

    TempDir dir;
};

TEST_F(AgentConfigTest, DefaultsWithoutCommandLineOrFile) {
    const AgentConfig c{args({}), std::nullopt, "id"};
    EXPECT_EQ(c.log_directory(), beside("logs/"));
    // The trailing slash is part of the value, so it is checked on the text as well as through the
    // path comparison.
    EXPECT_EQ(c.log_directory().string().back(), '/');
    EXPECT_EQ(c.database_path(), beside("data.db"));
    EXPECT_EQ(c.interval(), 120u);
    EXPECT_EQ(c.retention_hours(), 720u);
    EXPECT_EQ(c.file_retrieval_jobs(), 10u);
    EXPECT_EQ(c.install_directory(), fs::path("/opt/quelnor/agent"));
    EXPECT_EQ(c.log_level(), LevelFilter::Info);
    EXPECT_TRUE(c.versioning_enabled());
    // Five optional values share one check: a single one that holds a value makes the expression
    // true and fails the test.
    EXPECT_FALSE(c.api_url() || c.proxy() || c.friendly_name() || c.server_key() || c.authenticator());
}

TEST_F(AgentConfigTest, CommandLineBeatsFileBeatsDefault) {
    const ConfigFile f = file(R"(
log-directory = "/file/logs"
api-url = "https://file"
interval = 30
proxy = "file:1"
friendly-name = "file-name"
server-key = "file-key"
database-name = "/file/db"
file-retrieval-jobs = 3
authenticator = "file-auth"
retention = 72
)");
    // With no arguments given, each value below can come only from the file or from a default.
    const AgentConfig from_file{args({}), f, "id"};
    EXPECT_EQ(from_file.api_url(), "https://file");
    EXPECT_EQ(from_file.interval(), 30u);
    EXPECT_EQ(from_file.proxy(), "file:1");
    EXPECT_EQ(from_file.friendly_name(), "file-name");
    EXPECT_EQ(from_file.server_key(), "file-key");
    EXPECT_EQ(from_file.database_path(), fs::path("/file/db"));
    EXPECT_EQ(from_file.file_retrieval_jobs(), 3u);
    EXPECT_EQ(from_file.authenticator(), "file-auth");
    EXPECT_EQ(from_file.retention_hours(), 72u);
    // The file never chooses the log or install directory.
    EXPECT_EQ(from_file.log_directory(), beside("logs/"));
    EXPECT_EQ(from_file.install_directory(), fs::path("/opt/quelnor/agent"));

    // Each option repeats a file key with a different value, so the winner can be told from the
    // text alone. file-retrieval-jobs is left out and has to stay at the file's 3.
    const AgentConfig both{args({"--url", "https://cli", "-i", "60", "--proxy", "cli:2", "--friendly", "cli-name",
                                 "--key", "cli-key", "--database-name", "/cli/db", "--auth", "cli-auth",
                                 "--retention", "5", "-l", "/cli/logs", "--install-dir", "/srv/agent"}),
                           f, "id"};
    EXPECT_EQ(both.api_url(), "https://cli");
    EXPECT_EQ(both.interval(), 60u);
    EXPECT_EQ(both.proxy(), "cli:2");
    EXPECT_EQ(both.friendly_name(), "cli-name");
    EXPECT_EQ(both.server_key(), "cli-key");
    EXPECT_EQ(both.database_path(), fs::path("/cli/db"));
    EXPECT_EQ(both.authenticator(), "cli-auth");
    EXPECT_EQ(both.retention_hours(), 5u);
    EXPECT_EQ(both.log_directory(), fs::path("/cli/logs"));
    EXPECT_EQ(both.install_directory(), fs::path("/srv/agent"));
    EXPECT_EQ(both.file_retrieval_jobs(), 3u);
}

TEST_F(AgentConfigTest, LogLevelFilters) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> file;
        LevelFilter level;
    };
    // The rows are ordered by precedence: --verbose wins over --debug, and -d wins over "off" in
    // the file. Without a flag the file decides; "WARN" matches in upper case and "quiet" gives
    // Warn too. An unknown word, a file without the key and no file at all end at Info.
    const Case cases[] = {
        {{"--verbose", "--debug"}, std::nullopt, LevelFilter::Trace},
        {{"-d"}, "log-level = \"off\"", LevelFilter::Debug},
        {{}, "log-level = \"WARN\"", LevelFilter::Warn},
        {{}, "log-level = \"quiet\"", LevelFilter::Warn},
        {{}, "log-level = \"trace\"", LevelFilter::Trace},
        {{}, "log-level = \"off\"", LevelFilter::Off},
        {{}, "log-level = \"shouting\"", LevelFilter::Info},
        {{}, "interval = 1", LevelFilter::Info},
        {{}, std::nullopt, LevelFilter::Info},
    };
    for (const Case& c : cases) {
        std::optional<ConfigFile> f;
        if (c.file) f = file(*c.file);
        // The extra parentheses keep the commas inside the braces from being read as macro
        // argument separators.
        EXPECT_EQ((AgentConfig{args(c.args), f, "id"}.log_level()), c.level) << c.file.value_or("(no file)");
    }
    EXPECT_EQ(level_filter_name(LevelFilter::Warn), "WARN");
    // Off is a filter but not a level that a record can have, so the conversion gives an empty
    // result.
    EXPECT_EQ(to_log_level(LevelFilter::Off), std::nullopt);
    EXPECT_EQ(to_log_level(LevelFilter::Trace), support::log::Level::Trace);
}

TEST_F(AgentConfigTest, VersioningAndCopies) {
    EXPECT_FALSE((AgentConfig{args({"--ignore-versioning"}), std::nullopt, "id"}.versioning_enabled()));
    EXPECT_FALSE((AgentConfig{args({}), file("ignore-versioning = true"), "id"}.versioning_enabled()));
    EXPECT_TRUE((AgentConfig{args({}), file("ignore-versioning = false"), "id"}.versioning_enabled()));

    AgentConfig c{args({"--auth", "a"}), file("authenticator = \"b\"\napi-url = \"https://f\""), "id"};
    // with_api_url returns a changed configuration and leaves the one it is called on as it was,
    // which the next two checks confirm.
    const AgentConfig other = c.with_api_url("https://candidate");
    EXPECT_EQ(other.api_url(), "https://candidate");
    EXPECT_EQ(c.api_url(), "https://f");
    // The copy is taken before the clearing, so it must still give "a" afterwards.
    const AgentConfig copy = c.clone();
    // Both sources hold an authenticator here. If only the command-line "a" were cleared, the
    // file's "b" would show through and the next check would fail.
    c.clear_authenticator();
    EXPECT_FALSE(c.authenticator().has_value());
    EXPECT_EQ(copy.authenticator(), "a");
}

// Install options are not a plain merge. The URL comes from the command line and the job count 2
// from the file, while the file's log directory, database name, authenticator, log level and
// retention are not carried over.
TEST_F(AgentConfigTest, InstallOptionsCarryTheValuesOfANewInstallation) {
    const AgentConfig c{args({"--url", "https://cli", "--no-verify", "--ignore-versioning"}),
                        file("log-directory = \"/f\"\nauthenticator = \"file-auth\"\ndatabase-name = \"/db\"\n"
                             "log-level = \"debug\"\nfile-retrieval-jobs = 2\nretention = 1\n"),
                        "id"};
    const auto o = c.install_options();
    EXPECT_FALSE(o.log_directory.has_value());
    EXPECT_EQ(o.api_url, "https://cli");
    EXPECT_EQ(o.interval, 120u);
    // --no-verify ends up in the separate no_verify option, so certificate enforcement in the
    // written configuration stays on.
    EXPECT_EQ(o.enforce_https_certs, true);
    EXPECT_EQ(o.log_level, "info");
    EXPECT_EQ(o.log_backup_count, 7u);
    EXPECT_EQ(o.ignore_versioning, true);
    EXPECT_FALSE(o.database_name.has_value());
    EXPECT_EQ(o.file_retrieval_jobs, 2u);
    EXPECT_FALSE(o.authenticator.has_value());
    EXPECT_FALSE(o.retention || o.log_retention);
    EXPECT_EQ(o.install_directory, "/opt/quelnor/agent");
    EXPECT_TRUE(o.no_verify);
}

TEST_F(AgentConfigTest, LargestIntervalInstallsAFileThatLoads) {
    // This is 2^64 - 1, the largest unsigned 64-bit value, while a TOML integer is signed and 64
    // bits wide. The interval therefore has to be lowered to 2^63 - 1 on its way into the file, or
    // the written file could not be loaded again.
    const AgentConfig c{args({"--interval", "18446744073709551615"}), std::nullopt, "id"};
    std::string text;
    ASSERT_THAT(linux_survey::install::serialize_install_options(c.install_options(), text), IsOk());
    auto back = ConfigFile::parse(text);
    ASSERT_THAT(back, IsOk()) << text;
    EXPECT_EQ(back->interval, 9223372036854775807u);
}

// A config.toml that does not load as a configuration is kept under the .bak name before a new one
// takes its place. One that loads is replaced without a backup, and an unknown key does not stop
// it from loading.
TEST_F(AgentConfigTest, InstallKeepsAConfigThatIsTomlButNotAConfigurationAsBackup) {
    support::HostRoot root;
    root.prefix = dir.path() / "root";
    // All paths of the setup resolve below this prefix, so the test supplies a stand-alone program
    // image there.
    dir.write("root/proc/self/exe", "agent image", 0755);
    fs::create_directories(root.path("/opt/x"));
    // The mode is set explicitly because the one given at creation depends on the umask of the
    // process running the test.
    fs::permissions(root.path("/opt/x"), fs::perms(0755));
    const AgentConfig c{args({"--install-dir", "/opt/x"}), std::nullopt, "id"};
    struct Case {
        std::string before;
        bool kept;
    };
    // Each kept text breaks a different rule: a negative interval, a number where text belongs,
    // 2^32 as one more than 32 bits can hold, and a key given twice.
    for (const Case& k : std::vector<Case>{{"interval = -5\n", true},
                                           {"log-level = 3\n", true},
                                           {"retention = 4294967296\n", true},
                                           {"interval = 1\ninterval = 2\n", true},
                                           {"interval = 5\nunknown = [1]\n", false}}) {
        // A backup from the previous round would make the existence check pass by itself, so it is
        // removed first.
        fs::remove(root.path("/opt/x/config.toml.bak"));
        dir.write("root/opt/x/config.toml", k.before);
        auto agent = linux_survey::install::setup_install_directory(c.install_options(), root);
        ASSERT_THAT(agent, IsOk());
        EXPECT_EQ(fs::exists(root.path("/opt/x/config.toml.bak")), k.kept) << k.before;
        if (k.kept) {
            EXPECT_EQ(slurp(root.path("/opt/x/config.toml.bak")), k.before);
        }
        EXPECT_THAT(ConfigFile::load(root.path("/opt/x/config.toml")), IsOk()) << k.before;
    }
}

// A configuration that was not loaded from a file has nothing to replace: save() reports success
// and creates no config.toml.
TEST_F(AgentConfigTest, SaveWithoutALoadedFileDoesNothing) {
    const AgentConfig c{args({"--url", "https://x"}), std::nullopt, "id"};
    ASSERT_THAT(c.save(), IsOk());
    EXPECT_FALSE(fs::exists(beside("config.toml")));
}

TEST_F(AgentConfigTest, SaveReplacesTheFileKeepingStoreSettingsAndMode) {
    const std::string original = "log-directory = \"/f\"\napi-url = \"https://f\"\nlog-level = \"debug\"\n"
                                 "database-name = \"/data/z.db\"\nauthenticator = \"used\"\nretention = 72\n"
                                 "log-retention = 30\nlog-backup-count = 2\n";
    const auto path = dir.write("opt/config.toml", original, 0640);
    // The exact mode matters for the comparison at the end, so it is set again independent of the
    // umask.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    const AgentConfig c{args({}), file(original), "id"};
    ASSERT_THAT(c.save(), IsOk());
    // The saved text is that of a new installation with the store settings kept. The log directory
    // and authenticator disappear, log-level goes from debug to info and log-backup-count from 2
    // to 7, while database-name, retention and log-retention keep their values.
    EXPECT_EQ(slurp(path), "api-url = \"https://f\"\ninterval = 120\nenforce-https-certs = true\nlog-level = \"info\"\n"
                           "log-backup-count = 7\ndatabase-name = \"/data/z.db\"\nfile-retrieval-jobs = 10\n"
                           "retention = 72\nlog-retention = 30\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file-type bits and leaves the permission and set-id bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    auto back = ConfigFile::load(path);
    ASSERT_THAT(back, IsOk());
    EXPECT_EQ(back->database_name, fs::path("/data/z.db"));
}

TEST_F(AgentConfigTest, SaveUnderConfigWritesBesideTheExecutableAndKeepsAnUnloadableFile) {
    const auto elsewhere = dir.write("etc/custom.toml", "api-url = \"https://f\"\n");
    dir.write("opt/config.toml", "broken = = =\n", 0644);
    const AgentConfig c{args({"--config", elsewhere.string(), "--auth", "tok", "-l", "/logs"}),
                        file(slurp(elsewhere)), "id"};
    ASSERT_THAT(c.save(), IsOk());
    EXPECT_EQ(slurp(elsewhere), "api-url = \"https://f\"\n");
    EXPECT_EQ(slurp(beside("config.toml.bak")), "broken = = =\n");
    const std::string saved = slurp(beside("config.toml"));
    // Checking the start of the text also pins the key order, with the command-line log directory
    // ahead of the file's URL.
    EXPECT_TRUE(saved.starts_with("log-directory = \"/logs\"\napi-url = \"https://f\"\n")) << saved;
    EXPECT_NE(saved.find("authenticator = \"tok\"\n"), std::string::npos);
    // The new file takes the mode of the one whose name it takes over.
    struct stat st {};
    ASSERT_EQ(::stat(beside("config.toml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// save() has to replace the name config.toml itself. Writing through the link would change the
// sentinel file, whose text is compared afterwards.
TEST_F(AgentConfigTest, SaveReplacesAPlantedLinkWithoutFollowingIt) {
    const auto sentinel = dir.write("sentinel", "keep me\n");
    fs::create_symlink(sentinel, beside("config.toml"));
    const AgentConfig c{args({}), file("interval = 5"), "id"};
    ASSERT_THAT(c.save(), IsOk());
    EXPECT_EQ(slurp(sentinel), "keep me\n");
    EXPECT_FALSE(fs::is_symlink(beside("config.toml")));
    EXPECT_NE(slurp(beside("config.toml")).find("interval = 5\n"), std::string::npos);
}

TEST_F(AgentConfigTest, ServiceStartAndTemporaryRunFollowTheCommandLineAndTheFile) {
    struct Case {
        std::vector<std::string> args;
        bool with_file;
        bool service_start;
        bool temporary;
    };
    // A service start needs --service, or a loaded file without --url. A temporary run needs both
    // --url and --no-install, so --no-install alone with a file is still a service start. The
    // seventh row shows that the two answers are independent.
    const Case cases[] = {
        {{}, false, false, false},
        {{}, true, true, false},
        {{"--service"}, false, true, false},
        {{"--service", "--url", "https://h"}, true, true, false},
        {{"--url", "https://h"}, true, false, false},
        {{"--url", "https://h", "--no-install"}, false, false, true},
        {{"--url", "https://h", "--no-install", "--service"}, true, true, true},
        {{"--no-install"}, true, true, false},
    };
    for (const auto& c : cases) {
        std::optional<ConfigFile> f;
        if (c.with_file) f = file("interval = 300\n");
        const AgentConfig config{args(c.args), f, "id"};
        std::string label = c.with_file ? "file" : "no file";
        for (const auto& a : c.args) label += " " + a;
        EXPECT_EQ(config.is_service_start(), c.service_start) << label;
        EXPECT_EQ(config.is_temporary_run(), c.temporary) << label;
    }
}

TEST(AgentId, ReadsTheIdentityOrWritesANewOne) {
    TempDir dir;
    support::HostRoot root;
    root.prefix = dir.path();
    auto first = compute_agent_id(root);
    ASSERT_THAT(first, IsOk());
    EXPECT_EQ(first->size(), 36u);
    // The second call must find what the first one stored under the temp root. An error becomes
    // empty text and so shows up as a mismatch.
    EXPECT_EQ(compute_agent_id(root).value_or(""), *first);

    // An unreadable identity is replaced by a new one.
    dir.write("var/lib/quelnor/rts.toml", "agent_id = 5\n");
    auto replaced = compute_agent_id(root);
    ASSERT_THAT(replaced, IsOk());
    EXPECT_NE(*replaced, *first);
}

TEST(FatalStop, PrintsTheMessageAndExitsWithSeventyWithoutAbort) {
    // The threadsafe style runs the death test in a freshly executed process, so it does not
    // depend on threads the test program already has.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // ExitedWithCode accepts a normal exit and rejects death by signal, as abort would cause. The
    // anchored pattern also demands that stderr holds this message and its newline and nothing
    // else.
    EXPECT_EXIT(agent::fatal_stop("Could not get or set the agent id"), ::testing::ExitedWithCode(70),
                "^Could not get or set the agent id\n$");
}

TEST(ExePath, DefaultsToTheRunningProgram) {
    auto exe = current_exe();
    ASSERT_THAT(exe, IsOk());
    // This ties the test to the name of the test binary: renaming the build target means changing
    // this text too.
    EXPECT_EQ(exe->filename(), "agent_lib_tests");
    EXPECT_EQ(beside_exe("config.toml").value(), exe->parent_path() / "config.toml");
}

}  // namespace
}  // namespace agent::config
