/*
 * Checks UTC time formatting and parsing and the UTF-8 text helpers against fixed literals. Most
 * tests walk a table of inputs and expected results, and the tables with rejected inputs mark them
 * by an empty expectation. Parsed times are compared by formatting them again, so those cases
 * depend on the formatter as well. The lossy decoder, the fault finder and the validity check get
 * much the same malformed bytes, which pins them to one idea of where a bad sequence ends.
 */
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "support/error.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/text.hpp"
#include "support/time.hpp"

using support::UtcTime;
using support::testing::IsOk;

// The fraction has three, six or nine digits, the fewest of these that lose nothing, and is left
// out when it is zero.
TEST(UtcTime, FormsShareOneFractionRule) {
    // Second 10 of its minute, so t + 49 at the end of the test is second 59. There 1'250'000'000
    // nanoseconds mean the leap second plus .250.
    const std::int64_t t = 1641232510;  // 2022-01-03 17:55:10 UTC
    struct Case {
        std::uint32_t nanos;
        const char* rfc;
        const char* utc;
    };
    const Case cases[] = {
        {0, "2022-01-03T17:55:10Z", "2022-01-03 17:55:10 UTC"},
        {250'000'000, "2022-01-03T17:55:10.250Z", "2022-01-03 17:55:10.250 UTC"},
        {250'001'000, "2022-01-03T17:55:10.250001Z", "2022-01-03 17:55:10.250001 UTC"},
        {250'000'001, "2022-01-03T17:55:10.250000001Z", "2022-01-03 17:55:10.250000001 UTC"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(support::format_rfc3339(UtcTime::from_unix(t, c.nanos)), c.rfc);
        EXPECT_EQ(support::format_utc_text(UtcTime::from_unix(t, c.nanos)), c.utc);
    }
    EXPECT_EQ(support::format_date(UtcTime::from_unix(t)), "2022-01-03");
    // A leap second is held in the second before it and shown as second 60.
    EXPECT_EQ(support::format_rfc3339(UtcTime::from_unix(t + 49, 1'250'000'000)), "2022-01-03T17:55:60.250Z");
}

TEST(UtcTime, CivilConversionAtTheEdges) {
    EXPECT_EQ(support::format_rfc3339(UtcTime::from_unix(0)), "1970-01-01T00:00:00Z");
    // One second before the epoch needs floor division: rounding toward zero would give day 0 and
    // a negative time of day.
    EXPECT_EQ(support::format_rfc3339(UtcTime::from_unix(-1)), "1969-12-31T23:59:59Z");
    // The last second whose year prints as four plain digits; later years get a sign.
    EXPECT_EQ(support::format_rfc3339(UtcTime::from_unix(253402300799)), "9999-12-31T23:59:59Z");
    // 2000 is a leap year because 400 divides it. This is also the last day of a 400-year cycle
    // counted from 1 March, where the year formula is easiest to get wrong.
    EXPECT_EQ(support::format_rfc3339(UtcTime::from_unix(951782400)), "2000-02-29T00:00:00Z");
    // Past 2262, where 64-bit nanoseconds would overflow.
    EXPECT_EQ(support::format_rfc3339(UtcTime::from_unix(9223372036, 854775808)), "2262-04-11T23:47:16.854775808Z");
}

TEST(UtcTime, ParsesAnyOffsetToUtc) {
    struct Case {
        const char* text;
        const char* utc;  // nullptr: rejected
    };
    // The first three texts name the same second in different zones, and a lower-case t is
    // accepted. The rejected ones are a 29 February in a common year, a missing zone, trailing
    // text, hour 24 and empty input.
    const Case cases[] = {
        {"2022-01-03T17:55:10Z", "2022-01-03T17:55:10Z"},
        {"2022-01-03T19:55:10.25+02:00", "2022-01-03T17:55:10.250Z"},
        {"2022-01-03t12:55:10.000000001-05:00", "2022-01-03T17:55:10.000000001Z"},
        {"2016-12-31T23:59:60Z", "2016-12-31T23:59:60Z"},
        {"2022-02-29T00:00:00Z", nullptr},
        {"2022-01-03T17:55:10", nullptr},
        {"2022-01-03T17:55:10Zjunk", nullptr},
        {"2022-01-03T24:00:00Z", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto r = support::parse_rfc3339(c.text);
        if (c.utc == nullptr) {
            EXPECT_FALSE(r) << c.text;
        } else {
            // ASSERT and not EXPECT, because the next line dereferences the result. A failure here
            // ends the test, so later rows do not run.
            ASSERT_THAT(r, IsOk()) << c.text;
            EXPECT_EQ(support::format_rfc3339(*r), c.utc);
        }
    }
}

TEST(Text, LowerCasingIsFullUnicodeAndLocaleFree) {
    EXPECT_EQ(support::to_lower("WEB01.Corp"), "web01.corp");
    EXPECT_EQ(support::to_lower("\xC3\x89LAN"), "\xC3\xA9lan");       // ÉLAN
    EXPECT_EQ(support::to_lower("I\xC4\xB0"), "ii\xCC\x87");          // Iİ: dotted capital I becomes i + U+0307
    // The sigma begins the word, so it becomes the ordinary small sigma and not the word-final
    // form, CF 82.
    EXPECT_EQ(support::to_lower("\xCE\xA3\xCE\x91"), "\xCF\x83\xCE\xB1");  // ΣΑ
    // The ASCII letters stay upper-case too, since one bad byte leaves the whole text as it was.
    // The literal is split because A, B and C would otherwise be read as more hex digits.
    EXPECT_EQ(support::to_lower("\xff" "ABC"), "\xff" "ABC");         // invalid: unchanged
}

TEST(Text, TrimAndSplitUseUnicodeWhiteSpace) {
    // No-break space (C2 A0) and ideographic space (E3 80 80) are trimmed like ASCII blanks, while
    // the space inside stays.
    EXPECT_EQ(support::trim(" \t\xC2\xA0" "a b\xE3\x80\x80\r\n"), "a b");
    EXPECT_EQ(support::trim("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // zero width space is not white space
    EXPECT_EQ(support::trim("   "), "");
    // The separators include U+2028 and U+0085. Neighbouring ones count as a single gap, and those
    // at the ends yield no empty words.
    const auto words = support::split_whitespace("  a\xE2\x80\xA8" "bb \xC2\x85 c  ");
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[0], "a");
    EXPECT_EQ(words[1], "bb");
    EXPECT_EQ(words[2], "c");
}

TEST(Text, LossyDecodingReplacesMaximalSubparts) {
    struct Case {
        std::string in;
        std::string out;
    };
    // U+FFFD, the replacement character, in UTF-8.
    const std::string R = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"abc", "abc"},
        {"a\xff" "b", "a" + R + "b"},
        {"\xE2\x82", R},                      // truncated three-byte sequence: one replacement
        {"\xE2\x82" "A", R + "A"},
        {"\xF0\x80\x80", R + R + R},          // F0 80 is not a valid start: each byte alone
        {"\xED\xA0\x80", R + R + R},          // surrogate
        {"\xC0\xAF", R + R},                  // overlong
        {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(support::utf8_lossy(c.in), c.out);
        // Valid text passes through unchanged, and invalid text cannot, so comparing input with
        // output must agree with the validity check.
        EXPECT_EQ(support::is_valid_utf8(c.in), c.in == c.out);
    }
}

namespace support {
// Names a fault in failure messages (found by argument-dependent lookup).
void PrintTo(const Utf8Fault& fault, std::ostream* os) {
    *os << "{index " << fault.index << ", length " << fault.length << (fault.incomplete ? ", incomplete}" : "}");
}
}  // namespace support

TEST(Text, FirstUtf8FaultNamesTheFirstMaximalSubpart) {
    using support::Utf8Fault;
    struct Case {
        std::string in;
        std::optional<Utf8Fault> fault;
    };
    // E2 82 is a fault of length 2 in both places, but only at the end of the text is it
    // incomplete; before an A the next byte is simply wrong.
    const Case cases[] = {
        {"", std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
        {"\xF0\x9F\x98\x80", std::nullopt},
        {"ab\xff" "cd", Utf8Fault{2, 1, false}},
        {"\xE2\x82" "A", Utf8Fault{0, 2, false}},
        {"\xE2\x82", Utf8Fault{0, 2, true}},
        {"x\xF0\x9F\x98", Utf8Fault{1, 3, true}},
        {"\xC3", Utf8Fault{0, 1, true}},
        {"a\xff", Utf8Fault{1, 1, false}},          // never a lead byte, even at the end
        {"\xC0\xAF", Utf8Fault{0, 1, false}},       // overlong
        {"\xED\xA0\x80", Utf8Fault{0, 1, false}},  // surrogate
        {"\xF4\x90\x80\x80", Utf8Fault{0, 1, false}},
        {"\xE2\x82\xAC\xE2\x82\xE2\x82", Utf8Fault{3, 2, false}},  // the first of two
    };
    for (const auto& c : cases) {
        EXPECT_EQ(support::first_utf8_fault(c.in), c.fault) << support::debug_quote(c.in);
        EXPECT_EQ(support::is_valid_utf8(c.in), !c.fault.has_value());
    }
}

TEST(DebugQuote, EscapesQuotesBackslashesAndControls) {
    EXPECT_EQ(support::debug_quote("a\"b\\c\nd\re\tf"), R"("a\"b\\c\nd\re\tf")");
    // The explicit length of 5 keeps the text from ending at the NUL.
    EXPECT_EQ(support::debug_quote(std::string("x\0y\x1b\x7f", 5)), R"("x\0y\u{1b}\u{7f}")");
    EXPECT_EQ(support::debug_quote("it's \xC3\xA9"), "\"it's \xC3\xA9\"");
}
