/*
 * Checks the parsing of numbers and of the survey's command line. Both parsers return failures as
 * values: a number gives one of a few fixed messages, a command line gives a ParseExit with text,
 * output stream and exit status. The number messages reappear at the end of the command-line
 * errors, so changing one affects both groups of tests. Command lines go through job, which
 * supplies the program name.
 */
#include "agent_types/options.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "support/testing/expected_matchers.hpp"

namespace agent_types::options {
namespace {
using support::testing::IsOk;

// Digits are taken from left to right and the first problem wins. An empty text has its own
// message, but a lone "+" counts as an invalid digit. One leading "+" and leading zeros are
// accepted, and "010" is decimal 10, not octal 8.
TEST(UnsignedNumbers, FollowTheFixedOrderOfChecks) {
    struct Case {
        std::string text;
        std::optional<std::uint64_t> value;
        std::string_view message;
    };
    const Case cases[] = {
        {"", std::nullopt, EMPTY_NUMBER},
        {"+", std::nullopt, INVALID_DIGIT},
        {"-30", std::nullopt, INVALID_DIGIT},
        {" 30", std::nullopt, INVALID_DIGIT},
        {"30 ", std::nullopt, INVALID_DIGIT},
        {"0x1E", std::nullopt, INVALID_DIGIT},
        {"1e3", std::nullopt, INVALID_DIGIT},
        {"++1", std::nullopt, INVALID_DIGIT},
        {"\xef\xbc\x93", std::nullopt, INVALID_DIGIT},  // full-width 3
        {"18446744073709551616", std::nullopt, NUMBER_TOO_LARGE},
        {"99999999999999999999x", std::nullopt, NUMBER_TOO_LARGE},  // overflow is met before the 'x'
        {"+30", 30, {}},
        {"010", 10, {}},
        {"0", 0, {}},
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max(), {}},
    };
    for (const Case& c : cases) {
        auto r = parse_u64(c.text);
        if (c.value) {
            ASSERT_THAT(r, IsOk()) << c.text;
            EXPECT_EQ(*r, *c.value) << c.text;
        } else {
            ASSERT_FALSE(r.has_value()) << c.text;
            EXPECT_EQ(r.error(), c.message) << c.text;
        }
    }
    // The largest 32-bit value, 2^32 - 1, passes, and one more is too large.
    EXPECT_EQ(parse_u32("4294967295").value(), 4294967295u);
    EXPECT_EQ(parse_u32("4294967296").error(), NUMBER_TOO_LARGE);
}

std::expected<SurveyOptions, ParseExit> job(std::vector<std::string> args) {
    // The parser expects the program name first, as in argv, and does not treat it as an argument.
    args.insert(args.begin(), "agent.exe");
    return parse_survey_args(args);
}

TEST(SurveyArgs, NoArgumentsGiveAnEmptyRecord) {
    auto r = job({});
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(*r, SurveyOptions{});
}

TEST(SurveyArgs, ShortFormsAndGroupsSetTheirFlags) {
    auto r = job({"-B", "-l", "-hd"});
    ASSERT_THAT(r, IsOk()) << r.error().text;
    SurveyOptions expected;
    expected.only_applications = true;
    expected.no_log_file = true;
    expected.no_hooks = true;  // -h is no-hooks, not help
    expected.no_drivers = true;
    EXPECT_EQ(*r, expected);
}

TEST(SurveyArgs, FlagsAreStoredAsGiven) {
    // Contradictory flags are both kept and the missing directory is not noticed: parsing checks
    // form only, so such conflicts are left to the caller.
    auto r = job({"--only-processes", "--no-processes", "--only-users", "--output-file", "/no/such/dir/x.tar",
                  "--max-extension-run-time", "+30"});
    ASSERT_THAT(r, IsOk()) << r.error().text;
    EXPECT_TRUE(r->only_processes);
    EXPECT_TRUE(r->no_processes);
    EXPECT_TRUE(r->only_users);
    EXPECT_EQ(r->output_file, std::filesystem::path("/no/such/dir/x.tar"));
    EXPECT_EQ(r->max_extension_run_time, 30u);
}

TEST(SurveyArgs, OutputFileTakesAnyBytes) {
    // 0xff is not valid UTF-8, so the path must be kept as raw bytes; native() compares it without
    // conversion.
    auto r = job({"--output-file=\xff.tar"});
    ASSERT_THAT(r, IsOk()) << r.error().text;
    EXPECT_EQ(r->output_file->native(), "\xff.tar");
}

TEST(SurveyArgs, RejectionsAreValuesWithFixedTexts) {
    struct Case {
        std::vector<std::string> args;
        std::string detail;
    };
    // The no_log_file flag is set by -l, yet its long spelling is unknown. A repeated flag is
    // named as typed, while "-B=1" is reported under its long name.
    const Case cases[] = {
        {{"--no-log-file"}, "unknown argument '--no-log-file'"},
        {{"--max-extension-run-time=-30"}, "invalid value '-30' for '--max-extension-run-time': invalid digit found in string"},
        {{"--max-extension-run-time", ""}, "invalid value '' for '--max-extension-run-time': cannot parse integer from empty string"},
        {{"--max-extension-run-time", "18446744073709551616"},
         "invalid value '18446744073709551616' for '--max-extension-run-time': number too large to fit in target type"},
        {{"--max-extension-run-time"}, "'--max-extension-run-time' needs a value"},
        {{"-l", "-l"}, "'-l' was given more than once"},
        {{"-B=1"}, "'--only-applications' takes no value"},
        {{"scan"}, "unknown argument 'scan'"},
        {{"-V"}, "unknown argument '-V'"},
    };
    for (const Case& c : cases) {
        auto r = job(c.args);
        ASSERT_FALSE(r.has_value()) << c.detail;
        EXPECT_EQ(r.error(), (ParseExit{"error: " + c.detail + "\nTry '--help' for more information.\n",
                                        OutputStream::Stderr, 2}));
    }
}

TEST(SurveyArgs, HelpComesBackAsAValueAndNeverExits) {
    auto r = job({"--help"});
    ASSERT_FALSE(r.has_value());
    // Help arrives through the error side as well, so a caller must use status and stream to tell
    // it from a rejection, which has status 2 and goes to stderr.
    EXPECT_EQ(r.error().status, 0);
    EXPECT_EQ(r.error().stream, OutputStream::Stdout);
    EXPECT_NE(r.error().text.find("  -h, --no-hooks "), std::string::npos);
    EXPECT_NE(r.error().text.find("only collection installed applications"), std::string::npos);
}

}  // namespace
}  // namespace agent_types::options
