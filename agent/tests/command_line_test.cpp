/*
 * Tests the agent's command line at two levels. The CommandLineProgram tests start the built agent
 * as a child process and compare its exit code and output with golden files. The CommandLineCore
 * tests call the parser in this process and look at the option record it fills. They also cover
 * what a re-start relies on: started_arguments, which returns the words of the latest parse, and
 * without_auth, which removes the authenticator from such a list and must leave a line that still
 * parses to the same options.
 */
#include "agent/config/command_line.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "agent/version.hpp"
#include "support/command.hpp"
#include "support/testing/agent_under_test.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/testing/test_support.hpp"

namespace agent::config::command_line {
namespace {

using support::testing::IsOk;

const std::string& AGENT = support::testing::agent_exe();
const std::filesystem::path DATA = ZORV_TEST_DATA_DIR "/command_line";

// Puts the program itself in front as argv[0]. If the process cannot be run, the failure is
// recorded and an empty output is returned, so callers can go on to their own checks without
// testing for an error.
support::CommandOutput run_agent(const std::vector<std::string>& args) {
    std::vector<std::string> argv{AGENT};
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = support::run_command(argv);
    EXPECT_THAT(out, IsOk());
    return out.value_or(support::CommandOutput{});
}

// Standard error must be empty as well. The golden text is compared untrimmed, so its final
// newline counts.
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
    // Reads the golden file rather than running the agent; the test above ties that file to the
    // real output.
    const std::string help = support::testing::slurp(DATA / "help.txt");
    for (const char* hidden : {"--worker", "--ignore-admin", "--fake-service"}) {
        EXPECT_EQ(help.find(hidden), std::string::npos) << hidden;
    }
    // Finding an option that is listed shows that the file holds real help text, since an empty
    // file would also pass the loop above.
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
    // The literal is 15 characters with its newline, and a commit hash has 40, so the line must be
    // 55 long.
    ASSERT_EQ(last.size(), std::string_view("Build Commit: \n").size() + 40);
    EXPECT_EQ(last, "Build Commit: " + std::string(agent::BUILD_COMMIT) + "\n");
    // The hash starts at index 14, after `Build Commit: `, so the first character that is not a
    // lower-case hex digit must be the newline at 14 + 40 = 54.
    EXPECT_EQ(last.find_first_not_of("0123456789abcdef", 14), 54u);
}

TEST(CommandLineProgram, RejectionsMatchTheirGoldenFile) {
    // Blocks of: "$ <JSON argument list>", "status N", the expected standard error, an empty line.
    const std::string text = support::testing::slurp(DATA / "rejections.txt");
    std::size_t pos = 0;
    int cases = 0;
    while (pos < text.size()) {
        // An empty line ends a block, so an expected error text cannot contain one itself, and the
        // last block needs one after it too.
        const std::size_t end = text.find("\n\n", pos);
        ASSERT_NE(end, std::string::npos);
        // The + 1 keeps the first of the two newlines, because the expected error text ends with
        // it.
        const std::string block = text.substr(pos, end - pos + 1);
        pos = end + 2;
        const std::size_t l1 = block.find('\n');
        const std::size_t l2 = block.find('\n', l1 + 1);
        // Skips the two characters of `$ `. The arguments are JSON so that spaces, quotes and
        // empty words can be written without shell rules.
        const auto args = nlohmann::json::parse(block.substr(2, l1 - 2)).get<std::vector<std::string>>();
        // Counted from the newline at l1: one for the newline itself and seven for `status ` make
        // 8.
        const int status = std::stoi(block.substr(l1 + 8, l2 - l1 - 8));
        const auto out = run_agent(args);
        EXPECT_EQ(out.exit_code(), status) << block;
        EXPECT_EQ(out.out, "") << block;
        EXPECT_EQ(out.err, block.substr(l2 + 1)) << block;
        ++cases;
    }
    // Keeps a cut-down or empty golden file from passing without running anything.
    EXPECT_GE(cases, 20);
}

TEST(CommandLineProgram, ValuesThatAreNotUtf8) {
    auto out = run_agent({"--url", "\xff"});
    // Exit code 2 stands for a line the parser refuses. The path case below gets past the parser
    // and ends with 1.
    EXPECT_EQ(out.exit_code(), 2);
    EXPECT_EQ(out.err, "error: the value of '--url' is not valid UTF-8\nTry '--help' for more information.\n");
    // A path is taken as raw bytes: the parser accepts it and the start then
    // looks for that file (missing here).
    out = run_agent({"--config", "\xff.toml"});
    EXPECT_EQ(out.exit_code(), 1);
    // Just the start and the file ending are compared, which leaves the printed form of the
    // invalid byte open. Code 2 is the system's "no such file" error.
    EXPECT_THAT(out.err, ::testing::StartsWith("Error: ConfigFileNotFound { source: Os { code: 2"));
    EXPECT_THAT(out.err, ::testing::HasSubstr(".toml\""));
}

// Taking the vector by value lets the tests pass a braced list. Calls written command_line::parse
// reach the other function, which takes argc and argv and returns the options directly.
std::expected<CommandLineOptions, ParseExit> parse(std::vector<std::string> args) { return parse_args(args); }

TEST(CommandLineCore, FillsTheRecord) {
    // Mixes the accepted spellings: separate values, `=` values, the cluster -dv for two flags,
    // and a number with a leading plus. The two long numbers are the largest 32-bit and 64-bit
    // unsigned values, so a narrower type would fail here.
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
    // Compared through native() because the byte 0xfe is not valid UTF-8 and the path must keep it
    // unchanged.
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
    // Flags that were not given must stay off, which catches an option that sets a neighbour's
    // member.
    EXPECT_FALSE(r->service || r->repl || r->no_rts || r->no_verify || r->no_intense_io);
}

TEST(CommandLineCore, SurveySubCommandHasItsOwnLetters) {
    // The same letter depends on its place: after `survey`, -h sets no_hooks instead of asking for
    // help, and -l is a plain flag, while before it -l takes a log directory. --service stands
    // before the word and still reaches the main record.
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
    // A bare `survey` gives a present record of defaults, which differs from the absent one of a
    // line without the word.
    EXPECT_EQ(bare->survey, agent_types::options::SurveyOptions{});
}

TEST(CommandLineCore, EmptyAndDashLeadingValuesNeedTheEqualsForm) {
    auto r = parse({"--friendly=", "--url=-x", "--interval", "0"});
    ASSERT_THAT(r, IsOk()) << r.error().text;
    // Present but empty, not absent: `--friendly=` is a given value of length zero.
    EXPECT_EQ(r->friendly, "");
    EXPECT_EQ(r->api_url, "-x");
    EXPECT_EQ(r->interval, 0u);
}


// What `parse` keeps for a re-start is the argument list itself, verbatim and
// in order, whatever spelling each option had.
TEST(CommandLineCore, ParseKeepsTheArgumentsVerbatim) {
    std::vector<std::string> words{"agent.exe", "-dv",        "--url=http://h:1", "--friendly",
                                   "a b",       "-l",         "/tmp/l d",         "--config",
                                   "\xff.toml", "--auth=A1", "-i",               "+30"};
    std::vector<char*> argv;
    // These pointers refer to the strings in `words`, which must stay unchanged while argv is in
    // use. The closing null is not counted in argc.
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const auto options = command_line::parse(static_cast<int>(words.size()), argv.data());
    EXPECT_EQ(options.friendly, "a b");
    // The program name is dropped. The number stays the text `+30` and is not rewritten as 30.
    EXPECT_EQ(started_arguments(), std::vector<std::string>(words.begin() + 1, words.end()));

    // A later parse replaces them.
    std::vector<std::string> other{"agent.exe", "--service"};
    std::vector<char*> other_argv{other[0].data(), other[1].data(), nullptr};
    (void)command_line::parse(2, other_argv.data());
    EXPECT_EQ(started_arguments(), std::vector<std::string>{"--service"});
}

TEST(CommandLineCore, StartedArgumentsCanBeReadWhileAParseKeepsThem) {
    std::vector<std::string> words{"agent.exe", "--no-rts", "--url", "http://h"};
    std::vector<char*> argv{words[0].data(), words[1].data(), words[2].data(), words[3].data(), nullptr};
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!stop) {
                const auto seen = started_arguments();
                // The two lines below leave 3 and 1 arguments, and a reader that starts before the
                // first parse may see an empty list or what an earlier test left. Another size
                // would mean a list read halfway through its replacement.
                EXPECT_TRUE(seen.empty() || seen.size() == 1 || seen.size() == 3) << seen.size();
            }
        });
    }
    std::vector<std::string> short_words{"agent.exe", "-d"};
    std::vector<char*> short_argv{short_words[0].data(), short_words[1].data(), nullptr};
    for (int i = 0; i < 200; ++i) {
        (void)command_line::parse(4, argv.data());
        (void)command_line::parse(2, short_argv.data());
    }
    // The readers loop until this is set, so it must come before the joins. A thread that is still
    // joinable when the vector is destroyed would end the process.
    stop = true;
    for (auto& r : readers) r.join();
}

// "--auth" goes with its value in each form the parser takes, and nothing
// else moves: a value that looks like "--auth", or an option's value that is
// "survey", stays where it was. Each line is one the parser accepts, and the
// line without the authenticator parses to the same record less `auth`.
TEST(CommandLineCore, WithoutAuthDropsOnlyTheAuthenticator) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> kept;
    };
    // The list has to be read with the parser's knowledge of which options take a value. In
    // `--friendly survey --auth A -d`, `survey` is the friendly name, so scanning goes on among
    // the main options, `--auth A` goes and three words stay. In `-du x`, the last letter of the
    // cluster takes the next word. A lone `-` counts as a value, and `--auth=--debug` is one word
    // that goes as a whole.
    const std::vector<Case> cases = {
        {{"--url", "http://h", "--auth", "A", "--debug"}, {"--url", "http://h", "--debug"}},
        {{"--auth=A", "-d"}, {"-d"}},
        {{"--auth=", "--no-rts"}, {"--no-rts"}},
        {{"--auth", "-", "--no-rts"}, {"--no-rts"}},
        {{"--auth=--debug", "-v"}, {"-v"}},
        {{"--friendly=--auth", "-l--auth", "--auth", "A"}, {"--friendly=--auth", "-l--auth"}},
        {{"--friendly", "-", "--auth", "A"}, {"--friendly", "-"}},
        {{"--auth", "survey", "-d"}, {"-d"}},
        {{"--friendly", "survey", "--auth", "A", "-d"}, {"--friendly", "survey", "-d"}},
        {{"-du", "x", "--auth", "A"}, {"-du", "x"}},
        {{"-qu", "http://h", "--auth", "A"}, {"-qu", "http://h"}},
        {{"-uhttp://h", "--auth", "A", "survey", "-Bl", "--output-file", "o.tar"},
         {"-uhttp://h", "survey", "-Bl", "--output-file", "o.tar"}},
        {{"--no-install", "--url=http://h", "--ignore-admin"}, {"--no-install", "--url=http://h", "--ignore-admin"}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        const std::string line = testing::PrintToString(c.args);
        auto full = parse(c.args);
        ASSERT_THAT(full, IsOk()) << line;
        EXPECT_EQ(without_auth(c.args), c.kept) << line;
        auto rest = parse(without_auth(c.args));
        ASSERT_THAT(rest, IsOk()) << line;
        // With the authenticator cleared from the full record, the two must be equal, so a wrongly
        // removed or shifted word shows up as a changed option.
        full->auth.reset();
        EXPECT_EQ(*rest, *full) << line;
    }
}

// A line the parser refuses never reaches a re-start; read the parser's way,
// "--auth" there is an option, not the value of the one before it.
TEST(CommandLineCore, WithoutAuthReadsADashLeadingWordAsAnOption) {
    const std::vector<std::string> args{"--friendly", "--auth", "A", "--no-rts"};
    EXPECT_FALSE(parse(args).has_value());
    // --auth and A go as a pair, which leaves --friendly without a value of its own.
    EXPECT_EQ(without_auth(args), (std::vector<std::string>{"--friendly", "--no-rts"}));
}

}  // namespace
}  // namespace agent::config::command_line
