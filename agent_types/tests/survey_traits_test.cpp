/*
 * Pins down the exact text the survey trait functions produce. Fixed inputs cover the removal of
 * zero groups, the difference between absent and empty text, paths that are not valid UTF-8,
 * decimal numbers and UTC timestamps. Only the last test depends on the clock, so it brackets the
 * call between two readings instead of expecting a fixed string.
 */
#include "agent_types/survey/traits.hpp"

#include <gtest/gtest.h>

#include "support/testing/expected_matchers.hpp"
#include "support/time.hpp"

namespace {

using namespace agent_types::survey;
using namespace agent_types::survey::traits;
using support::testing::IsOk;

TEST(StripZeroGroups, RemovesEachGroupLeftToRightWithoutRescanning) {
    struct Case {
        const char* in;
        const char* out;
    };
    // In these rows a run of n zeros shrinks to n mod 4: six zeros in "10000001" lose one group
    // and leave "1001", while eight vanish. Colons never go, so the result need not be a valid
    // address.
    const Case cases[] = {
        {"fe80:0000:0000::1", "fe80::::1"},  // each group goes, every colon stays
        {"00000", "0"},            // five zeros: one group, one zero left
        {"00000000", ""},          // two groups vanish
        {"000000000", "0"},
        {"0000000", "000"},        // the three left over are not a group
        {"10000001", "1001"},
        {"0000:", ":"},
        {":0000", ":"},
        {"00 00", "00 00"},
        {"", ""},
        {"192.168.0.1", "192.168.0.1"},
        {"10.0.0.1", "10.0.0.1"},
        {"2001:0db8:0000:0000:0000:ff00:0042:8329", "2001:0db8::::ff00:0042:8329"},
        {"\xc3\xa5" "0000" "\xc3\xa5", "\xc3\xa5\xc3\xa5"},
    };
    // The streamed input names the failing row, and EXPECT lets the remaining rows run.
    for (const auto& c : cases) EXPECT_EQ(strip_zero_groups(c.in), c.out) << c.in;
}

TEST(TextFunctions, OptionalTexts) {
    EXPECT_EQ(opt_str_to_string(std::nullopt), std::nullopt);
    EXPECT_EQ(opt_str_to_string(std::string_view("")), std::optional<std::string>(""));
    // The explicit length 3 carries the NUL into the view; built from the bare literal, the view
    // would end after "a".
    EXPECT_EQ(opt_str_to_string(std::string_view("a\0b", 3)), std::optional<std::string>(std::string("a\0b", 3)));
    EXPECT_EQ(text_or_empty(std::nullopt), "");
    EXPECT_EQ(text_or_empty(std::string("Ab c")), "Ab c");
}

TEST(TextFunctions, PathTextIsEmptyWhenAbsentOrNotUtf8) {
    EXPECT_EQ(path_text_or_empty(std::optional<std::filesystem::path>()), "");
    EXPECT_EQ(path_text_or_empty(std::optional<std::filesystem::path>("/usr/bin/bash")), "/usr/bin/bash");
    EXPECT_EQ(path_text_or_empty(std::optional<std::filesystem::path>("/tmp/bl\xc3\xa5")), "/tmp/bl\xc3\xa5");
    // The byte 0xff never occurs in UTF-8, and one such byte empties the whole text instead of
    // being dropped or replaced.
    EXPECT_EQ(path_text_or_empty(std::optional<std::filesystem::path>("/tmp/bad\xff")), "");
    EXPECT_EQ(path_text_or_empty(std::optional<std::string>()), "");
    // 0xc3 opens a two-byte sequence that is cut off here.
    EXPECT_EQ(path_text_or_empty(std::optional<std::string>("/tmp/bad\xc3")), "");
    EXPECT_EQ(path_text_or_empty(std::optional<std::string>("/etc/passwd")), "/etc/passwd");
}

TEST(TextFunctions, NumberText) {
    EXPECT_EQ(number_text(0), "0");
    EXPECT_EQ(number_text(42), "42");
    // The largest 32-bit unsigned value would come out as -1 if it passed through a signed 32-bit
    // integer.
    EXPECT_EQ(number_text(4294967295u), "4294967295");
}

TEST(TextFunctions, TimeTextUsesTheFewestFractionDigits) {
    const std::int64_t second = 1641232510;  // 2022-01-03T17:55:10Z
    struct Case {
        std::uint32_t nanos;
        const char* text;
    };
    // The fraction has 0, 3, 6 or 9 digits: 120'000'000 ns gives ".120", not ".12", and
    // 250'001'000 ns needs six digits.
    const Case cases[] = {
        {0, "2022-01-03 17:55:10 UTC"},
        {120'000'000, "2022-01-03 17:55:10.120 UTC"},
        {250'000'000, "2022-01-03 17:55:10.250 UTC"},
        {250'001'000, "2022-01-03 17:55:10.250001 UTC"},
        {250'000'001, "2022-01-03 17:55:10.250000001 UTC"},
        {123'000, "2022-01-03 17:55:10.000123 UTC"},
        {1, "2022-01-03 17:55:10.000000001 UTC"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(time_text_or_now(support::UtcTime::from_unix(second, c.nanos)), c.text) << c.nanos;
    EXPECT_EQ(time_text_or_now(support::UtcTime::from_unix(0)), "1970-01-01 00:00:00 UTC");
}

TEST(TextFunctions, AbsentTimeIsTheCurrentTime) {
    const auto before = support::UtcTime::now();
    const std::string text = time_text_or_now(std::nullopt);
    const auto after = support::UtcTime::now();
    // Keeps size() - 4 below from wrapping around on a short text.
    ASSERT_GT(text.size(), 4u);
    ASSERT_EQ(text.substr(text.size() - 4), " UTC");
    // Back into RFC 3339 form to compare with the clock readings around the call.
    std::string rfc = text.substr(0, text.size() - 4);
    // Index 10 is the space after the ten characters of YYYY-MM-DD.
    rfc[10] = 'T';
    rfc += 'Z';
    auto parsed = support::parse_rfc3339(rfc);
    ASSERT_THAT(parsed, IsOk()) << text;
    // Both bounds are inclusive because successive clock readings may be equal. The lower one also
    // needs the text to keep the clock's full precision, since a truncated fraction could fall
    // before the first reading.
    EXPECT_LE(before, *parsed);
    EXPECT_LE(*parsed, after);
}

}  // namespace
