#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/command.hpp"
#include "support/shell_words.hpp"
#include "support/testing/expected_matchers.hpp"

namespace {

using support::split_shell_words;
using support::testing::IsErr;
using support::testing::IsOkAnd;
using ::testing::ElementsAreArray;
using Words = std::vector<std::string>;

// Texts without expansions, line feeds or shell operators: dash parses each
// as the arguments of printf, and its words are what the splitter must give.
const std::string_view kDashCases[] = {
    "a b c",
    "  leading   and trailing  ",
    "\ttab\tseparated\t",
    "mixed \t blanks",
    "carriage\rreturn",
    "ends in cr\r",
    "\r",
    "'single  quoted'",
    "'back\\slash and \"double\" inside'",
    "\"double  quoted\"",
    "\"escapes \\\" \\\\ kept \\a \\n \\'\"",
    "\"single ' inside\"",
    "\"\"",
    "''",
    "'' \"\" x",
    "a'b'\"c\"d",
    "x\"\"",
    "\"\"\"\"",
    "''\"\"''",
    "x\\ y",
    "\\'",
    "\\\"",
    "\\\\",
    "a\\\\ b",
    "trailing\\",
    "\\",
    "two \\ parts",
    "a #comment and more",
    "a#b",
    "'#' x",
    "\\#a",
    "\"\"#x",
    "x '#'y #z",
    "-c \"print(1)\"",
    "python -u -c x y",
    "utf-8 caf\xC3\xA9 \xE2\x82\xAC",
    "stray \xFF byte",
    "{a,b} %s %d = ! if then",
    "--opt=\"a b\" -x'y z'",
    "\"\\\\\\\\\" '\\\\'",
};

// Runs `printf '%s\0' <text>` in dash.
support::CommandOutput dash_printf(std::string_view text) {
    auto run = support::run_command({"dash", "-c", "printf '%s\\0' " + std::string(text)});
    EXPECT_TRUE(run.has_value()) << text;
    return run.value_or(support::CommandOutput{});
}

// The NUL-ended words of printf's output.
Words printed_words(std::string_view out) {
    Words words;
    while (!out.empty()) {
        const auto nul = out.find('\0');
        words.emplace_back(out.substr(0, nul));
        out.remove_prefix(nul == std::string_view::npos ? out.size() : nul + 1);
    }
    return words;
}

TEST(ShellWords, AgreesWithDash) {
    if (!support::find_program("dash", support::default_search_path())) GTEST_SKIP() << "dash is not installed";
    for (std::string_view text : kDashCases) {
        // printf prints one NUL even without arguments, so texts that give no
        // words are in the direct table below.
        EXPECT_THAT(split_shell_words(text), IsOkAnd(ElementsAreArray(printed_words(dash_printf(text).out)))) << text;
    }
}

TEST(ShellWords, DirectCases) {
    struct Case {
        std::string_view text;
        Words words;
    };
    const Case cases[] = {
        {"", {}},
        {"   \t  ", {}},
        {"#only a comment", {}},
        {"  # comment after blanks", {}},
        // Line feeds separate; a comment ends at the line's end.
        {"a\nb", {"a", "b"}},
        {"a #c d\nb", {"a", "b"}},
        {"a\n#c\n\nb", {"a", "b"}},
        {"a#b\nc", {"a#b", "c"}},
        {"'a\nb'", {"a\nb"}},
        {"\"a\nb\"", {"a\nb"}},
        // A backslash and a line feed vanish, outside and inside double quotes,
        // but not inside single quotes.
        {"a\\\nb", {"ab"}},
        {"\"a\\\nb\"", {"ab"}},
        {"'a\\\nb'", {"a\\\nb"}},
        {"\\\n", {}},
        {"a \\\n b", {"a", "b"}},
        {"\\\n#x y", {}},
        {"a\\\n#x", {"a#x"}},
        // No expansion of any kind.
        {"\"$HOME\" $x `id` $(rm -rf /)", {"$HOME", "$x", "`id`", "$(rm", "-rf", "/)"}},
        {"\"\\$\\`\"", {"$`"}},
        {"a;b c&&d e|f <g >h (i) *.txt ~ [x]", {"a;b", "c&&d", "e|f", "<g", ">h", "(i)", "*.txt", "~", "[x]"}},
        {"x\r\n", {"x\r"}},
        {std::string_view("nul\0inside", 10), {std::string("nul\0inside", 10)}},
    };
    for (const auto& c : cases) {
        EXPECT_THAT(split_shell_words(c.text), IsOkAnd(ElementsAreArray(c.words))) << c.text;
    }
}

TEST(ShellWords, TextEndingInsideQuotesFails) {
    for (std::string_view text : {"'abc", "\"abc", "a 'b c", "\"abc\\", "\"abc\\\"", "'' '", "\"\"\"", "ok \"x\\\n",
                                  "#c\n'", "\"'\" '\"'\"", "'a'\"b"}) {
        EXPECT_THAT(split_shell_words(text), IsErr()) << text;
    }
    // A quote inside a comment or escaped is no quote.
    EXPECT_THAT(split_shell_words("a # don't"), IsOkAnd(ElementsAreArray(Words{"a"})));
    EXPECT_THAT(split_shell_words("don\\'t"), IsOkAnd(ElementsAreArray(Words{"don't"})));
}

TEST(ShellWords, RandomTextsAgreeWithDash) {
    if (!support::find_program("dash", support::default_search_path())) GTEST_SKIP() << "dash is not installed";
    // Short texts from the characters that matter to quoting; a text dash
    // refuses (its exit status is not 0) must fail to split.
    const std::string_view pieces[] = {"a", "b", " ", "\t", "\r", "'", "\"", "\\", "#", "\xC3\xA9", "\\\\", "\"\""};
    std::mt19937 rng(20261213);
    for (int n = 0; n < 100; ++n) {
        std::string text;
        for (int i = 1 + static_cast<int>(rng() % 10); i > 0; --i) text += pieces[rng() % std::size(pieces)];
        const auto run = dash_printf(text);
        const auto words = split_shell_words(text);
        if (run.exit_code() != 0) {
            EXPECT_THAT(words, IsErr()) << text;
        } else if (words.has_value() && words->empty()) {
            EXPECT_EQ(run.out, std::string(1, '\0')) << text;
        } else {
            EXPECT_THAT(words, IsOkAnd(ElementsAreArray(printed_words(run.out)))) << text;
        }
    }
}

TEST(ShellWords, LongInput) {
    std::string text;
    for (int i = 0; i < 100'000; ++i) text += "\"w\\\"\" 'x' y\\ z ";
    auto words = split_shell_words(text);
    ASSERT_TRUE(words.has_value());
    ASSERT_EQ(words->size(), 300'000u);
    EXPECT_EQ((*words)[0], "w\"");
    EXPECT_EQ((*words)[299'999], "y z");
}

}  // namespace
