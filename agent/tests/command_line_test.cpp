#include "agent/config/command_line.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/version.hpp"
#include "support/command.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/testing/test_support.hpp"

namespace agent::config::command_line {
namespace {

using support::testing::IsOk;

const std::string AGENT = ZORV_BINARY_DIR "/agent/agent.exe";
const std::filesystem::path DATA = ZORV_TEST_DATA_DIR "/command_line";

support::CommandOutput run_agent(const std::vector<std::string>& args) {
    std::vector<std::string> argv{AGENT};
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = support::run_command(argv);
    EXPECT_THAT(out, IsOk());
    return out.value_or(support::CommandOutput{});
}

void expect_stdout(const std::vector<std::string>& args, const std::string& golden) {
    const auto out = run_agent(args);
    EXPECT_EQ(out.exit_code(), 0);
    EXPECT_EQ(out.err, "");
    EXPECT_EQ(out.out, support::testing::slurp(DATA / golden)) << golden;
}

TEST(CommandLineProgram, HelpAndVersionMatchTheirGoldenFiles) {
    expect_stdout({"--help"}, "help.txt");
    expect_stdout({"-h"}, "help.txt");
    expect_stdout({"survey", "--help"}, "survey_help.txt");
    expect_stdout({"-V"}, "version_short.txt");
    expect_stdout({"survey", "-V"}, "survey_version.txt");
    expect_stdout({"survey", "--version"}, "survey_version.txt");
    // Hidden options are accepted before help.
    expect_stdout({"--worker", "--ignore-admin", "--fake-service", "--help"}, "help.txt");
}

TEST(CommandLineProgram, HelpListsNoHiddenOption) {
    const std::string help = support::testing::slurp(DATA / "help.txt");
    for (const char* hidden : {"--worker", "--ignore-admin", "--fake-service"}) {
        EXPECT_EQ(help.find(hidden), std::string::npos) << hidden;
    }
    ASSERT_NE(help.find("  -V, --version "), std::string::npos);
    EXPECT_NE(support::testing::slurp(DATA / "survey_help.txt").find("defaults to `HostSurvey.tar`\n"),
              std::string::npos);
    EXPECT_NE(help.find("\nCommands:\n  survey  performs only survey actions, saving data to disk and exiting\n"),
              std::string::npos);
}

TEST(CommandLineProgram, LongVersionCarriesTheEmbeddedCommit) {
    const auto out = run_agent({"--version"});
    EXPECT_EQ(out.exit_code(), 0);
    const std::string head = support::testing::slurp(DATA / "version_long_head.txt");
    ASSERT_EQ(out.out.substr(0, head.size()), head);
    const std::string last = out.out.substr(head.size());
    ASSERT_EQ(last.size(), std::string_view("Build Commit: \n").size() + 40);
    EXPECT_EQ(last, "Build Commit: " + std::string(agent::BUILD_COMMIT) + "\n");
    EXPECT_EQ(last.find_first_not_of("0123456789abcdef", 14), 54u);
}

TEST(CommandLineProgram, RejectionsMatchTheirGoldenFile) {
    // Blocks of: "$ <JSON argument list>", "status N", the expected standard error, an empty line.
    const std::string text = support::testing::slurp(DATA / "rejections.txt");
    std::size_t pos = 0;
    int cases = 0;
    while (pos < text.size()) {
        const std::size_t end = text.find("\n\n", pos);
        ASSERT_NE(end, std::string::npos);
        const std::string block = text.substr(pos, end - pos + 1);
        pos = end + 2;
        const std::size_t l1 = block.find('\n');
        const std::size_t l2 = block.find('\n', l1 + 1);
        const auto args = nlohmann::json::parse(block.substr(2, l1 - 2)).get<std::vector<std::string>>();
        const int status = std::stoi(block.substr(l1 + 8, l2 - l1 - 8));
        const auto out = run_agent(args);
        EXPECT_EQ(out.exit_code(), status) << block;
        EXPECT_EQ(out.out, "") << block;
        EXPECT_EQ(out.err, block.substr(l2 + 1)) << block;
        ++cases;
    }
    EXPECT_GE(cases, 20);
}

TEST(CommandLineProgram, ValuesThatAreNotUtf8) {
    auto out = run_agent({"--url", "\xff"});
    EXPECT_EQ(out.exit_code(), 2);
    EXPECT_EQ(out.err, "error: the value of '--url' is not valid UTF-8\nTry '--help' for more information.\n");
    // A path is taken as raw bytes: the parser accepts it and the start then
    // looks for that file (missing here).
    out = run_agent({"--config", "\xff.toml"});
    EXPECT_EQ(out.exit_code(), 1);
    EXPECT_THAT(out.err, ::testing::StartsWith("Error: ConfigFileNotFound { source: Os { code: 2"));
    EXPECT_THAT(out.err, ::testing::HasSubstr(".toml\""));
}

std::expected<CommandLineOptions, ParseExit> parse(std::vector<std::string> args) { return parse_args(args); }

TEST(CommandLineCore, FillsTheRecord) {
    auto r = parse({"-u", "https://x", "--proxy=u:p@h:1", "-i", "+30", "--retention", "4294967295", "-dv",
                    "--key", "k", "--install-dir", "/opt/\xfe", "--friendly", "f", "--database-name", "db",
                    "--auth", "a", "--max-total-runtime", "18446744073709551615", "-c", "\xff.toml", "-l", "logs",
                    "--enforce-https-certs", "-q", "--no-extensions", "--worker", "-g", "gen", "--no-install",
                    "--fake-service", "--ignore-admin", "--ignore-versioning", "--uninstall"});
    ASSERT_THAT(r, IsOk()) << r.error().text;
    EXPECT_EQ(r->api_url, "https://x");
    EXPECT_EQ(r->proxy, "u:p@h:1");
    EXPECT_EQ(r->interval, 30u);
    EXPECT_EQ(r->retention, 4294967295u);
    EXPECT_TRUE(r->debug);
    EXPECT_TRUE(r->verbose);
    EXPECT_EQ(r->server_key, "k");
    EXPECT_EQ(r->install_dir->native(), "/opt/\xfe");
    EXPECT_EQ(r->friendly, "f");
    EXPECT_EQ(r->database_name, std::filesystem::path("db"));
    EXPECT_EQ(r->auth, "a");
    EXPECT_EQ(r->max_total_runtime, UINT64_MAX);
    EXPECT_EQ(r->config->native(), "\xff.toml");
    EXPECT_EQ(r->log_dir, std::filesystem::path("logs"));
    EXPECT_EQ(r->generate, std::filesystem::path("gen"));
    EXPECT_TRUE(r->enforce_https && r->quiet && r->no_extensions && r->worker && r->no_install && r->fake_service &&
                r->ignore_admin && r->ignore_versioning && r->uninstall);
    EXPECT_FALSE(r->survey.has_value());
    EXPECT_FALSE(r->service || r->repl || r->no_rts || r->no_verify || r->no_intense_io);
}

TEST(CommandLineCore, SurveySubCommandHasItsOwnLetters) {
    auto r = parse({"--service", "survey", "-d", "-h", "-Bl", "--output-file", "out.tar"});
    ASSERT_THAT(r, IsOk()) << r.error().text;
    EXPECT_TRUE(r->service);
    EXPECT_FALSE(r->debug);  // after `survey`, -d is no-drivers
    ASSERT_TRUE(r->survey.has_value());
    EXPECT_TRUE(r->survey->no_drivers);
    EXPECT_TRUE(r->survey->no_hooks);
    EXPECT_TRUE(r->survey->only_applications);
    EXPECT_TRUE(r->survey->no_log_file);
    EXPECT_EQ(r->survey->output_file, std::filesystem::path("out.tar"));
    auto bare = parse({"survey"});
    ASSERT_THAT(bare, IsOk());
    EXPECT_EQ(bare->survey, agent_types::options::SurveyOptions{});
}

TEST(CommandLineCore, EmptyAndDashLeadingValuesNeedTheEqualsForm) {
    auto r = parse({"--friendly=", "--url=-x", "--interval", "0"});
    ASSERT_THAT(r, IsOk()) << r.error().text;
    EXPECT_EQ(r->friendly, "");
    EXPECT_EQ(r->api_url, "-x");
    EXPECT_EQ(r->interval, 0u);
}

}  // namespace
}  // namespace agent::config::command_line
