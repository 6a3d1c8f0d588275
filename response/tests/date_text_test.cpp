// Date texts of survey items: the four forms, their edges, and the year range.
#include <string>

#include <gtest/gtest.h>

#include "response/date_text.hpp"

namespace date_text_test {

// The instant as the Lua time text, or "invalid".
std::string read(std::string_view text) {
    // A refused text carries no reason out of here. Every refusal becomes the same word, so a case
    // shows that a text fails but not which of the four forms came closest to taking it.
    const auto t = response::parse_date_text(text);
    return t ? support::format_utc_text(*t) : "invalid";
}

// Expected texts are in UTC, so the offset is taken away from the written time: 08:30 at +0200
// gives 06:30, and 08:30 at -0130 gives 10:00. A leap second stays as :60 instead of rolling into
// the next minute, while :61 is refused.
TEST(DateText, EveryFormAndItsEdges) {
    // A text refused by one form may still be read by another, so a change to one form can move
    // cases listed under a different one. With "T" and a final "Z" the text fails, but the same
    // time with a space passes through the "%z" form. The year range applies after the offset:
    // midnight on 0000-01-01 at -0001 becomes 00:01 and is kept, at +0001 it falls into the year
    // before. The last case passes its length, 19 characters plus the NUL, because a plain literal
    // would end at the NUL and be a valid date.
    const std::pair<std::string, std::string> cases[] = {
        // RFC 2822.
        {"Tue, 01 Jun 2021 08:30:00 +0200", "2021-06-01 06:30:00 UTC"},
        {"01 Jun 2021 08:30:00 +0200", "2021-06-01 06:30:00 UTC"},
        {"Tue, 1 Jun 2021 08:30 -0130", "2021-06-01 10:00:00 UTC"},
        {"Tue,01 Jun 2021 08:30:00 +0000", "2021-06-01 08:30:00 UTC"},
        {"tue, 01 JUN 2021 08:30:00 gmt", "2021-06-01 08:30:00 UTC"},
        {"  Tue, 01 Jun 2021 08 : 30 : 00 +0200 (CEST) ", "2021-06-01 06:30:00 UTC"},
        {"Tue, 01 Jun 2021 08:30:00 +0200 (a (nested \\) comment))", "2021-06-01 06:30:00 UTC"},
        {"Tue, 01 Jun 2021\r\n 08:30:00 +0200", "2021-06-01 06:30:00 UTC"},
        {"Tue, 01 Jun 2021 08:30:00 UT", "2021-06-01 08:30:00 UTC"},
        {"Tue, 01 Jun 2021 08:30:00 EST", "2021-06-01 13:30:00 UTC"},
        {"Tue, 01 Jun 2021 08:30:00 EDT", "2021-06-01 12:30:00 UTC"},
        {"Tue, 01 Jun 2021 08:30:00 CST", "2021-06-01 14:30:00 UTC"},
        {"Tue, 01 Jun 2021 08:30:00 MDT", "2021-06-01 14:30:00 UTC"},
        {"Tue, 01 Jun 2021 08:30:00 PST", "2021-06-01 16:30:00 UTC"},
        {"Tue, 01 Jun 2021 08:30:00 PDT", "2021-06-01 15:30:00 UTC"},
        {"Tue, 01 Jun 2021 08:30:00 a", "2021-06-01 08:30:00 UTC"},  // military zones read as -0000
        {"Tue, 01 Jun 2021 08:30:00 Z", "2021-06-01 08:30:00 UTC"},  // "Z" becomes "+0000" first
        {"Tue, 01 Jun 2021 08:30:00 J", "invalid"},                 // no military J
        {"Tue, 01 Jun 2021 08:30:00 CET", "invalid"},
        {"01 Jun 21 08:30:00 +0000", "2021-06-01 08:30:00 UTC"},  // two digits: 2000-2049
        {"01 Jun 99 08:30:00 +0000", "1999-06-01 08:30:00 UTC"},  // two digits: 1950-1999
        {"01 Jun 121 08:30:00 +0000", "2021-06-01 08:30:00 UTC"},  // three digits: from 1900
        {"Tue, 30 Jun 2015 23:59:60 +0000", "2015-06-30 23:59:60 UTC"},
        {"Wed, 01 Jun 2021 08:30:00 +0200", "invalid"},  // not that date's day
        {"Tuesday, 01 Jun 2021 08:30:00 +0200", "invalid"},
        {"Tue 01 Jun 2021 08:30:00 +0200", "invalid"},
        {"Tue, 01 June 2021 08:30:00 +0200", "invalid"},
        {"Tue, 01 Jun 2021 08:30:00", "invalid"},
        {"Tue, 01 Jun 2021 08:30:00 +0200 (open", "invalid"},
        {"Tue, 01 Jun 2021 24:00:00 +0200", "invalid"},
        {"Tue, 01 Jun 2021 08:30:00 +2400", "invalid"},
        {"Tue, 01 Jun 2021 08:30:00 +0260", "invalid"},
        {"Tue, 01 Jun 2021 08:30:00 +02:00", "invalid"},
        {"Sat, 30 Feb 2021 08:30:00 +0000", "invalid"},
        {"Tue, 01Jun 2021 08:30:00 +0200", "invalid"},
        {"Tue, 001 Jun 2021 08:30:00 +0200", "invalid"},
        {"Tue, 01 Jun 2021 8:30:00 +0200", "invalid"},
        // RFC 3339, through the offset with a colon.
        {"2021-06-01T08:30:00+00:00", "2021-06-01 08:30:00 UTC"},
        {"2021-06-01T08:30:00Z", "invalid"},  // the replaced "+0000" has no colon
        {"2021-06-01T08:30:00z", "2021-06-01 08:30:00 UTC"},
        {"2021-06-01t08:30:00.25-02:30", "2021-06-01 11:00:00.250 UTC"},
        {"2021-06-01 08:30:00+02:00", "2021-06-01 06:30:00 UTC"},
        {"2016-12-31T23:59:60+00:00", "2016-12-31 23:59:60 UTC"},
        {"2021-06-01T08:30:00", "invalid"},
        {"0000-01-01T00:00:00+00:00", "0000-01-01 00:00:00 UTC"},
        {"9999-12-31T23:59:59.999999999+00:00", "9999-12-31 23:59:59.999999999 UTC"},
        {"0000-01-01T00:30:00+01:00", "invalid"},  // the year before 0000 once the offset is applied
        {"9999-12-31T23:30:00-01:00", "invalid"},  // the year 10000
        // "%Y-%m-%d %H:%M:%S%z".
        {"2021-06-01 08:30:00Z", "2021-06-01 08:30:00 UTC"},
        {"2021-06-01 08:30:00+0200", "2021-06-01 06:30:00 UTC"},
        {"2021-06-01 08:30:00-0130", "2021-06-01 10:00:00 UTC"},
        {"0000-01-01 00:00:00-0001", "0000-01-01 00:01:00 UTC"},
        {"0000-01-01 00:00:00+0001", "invalid"},
        {"2021-06-01 08:30:00+02", "invalid"},
        {"2021-06-01 08:30:00+020", "invalid"},
        {"2021-06-01 08:30:00 +0200", "invalid"},
        {"2021-06-01 08:30:00.5+0200", "invalid"},
        {"2021-06-01 08:30:00+0200 ", "invalid"},
        // "%Y-%m-%d %H:%M:%S" as UTC.
        {"2021-06-01 08:30:00", "2021-06-01 08:30:00 UTC"},
        {"2020-02-29 00:00:00", "2020-02-29 00:00:00 UTC"},
        {"2000-02-29 00:00:00", "2000-02-29 00:00:00 UTC"},
        {"2021-02-30 00:00:00", "invalid"},
        {"2100-02-29 00:00:00", "invalid"},
        {"2021-13-01 00:00:00", "invalid"},
        {"2021-06-01 08:60:00", "invalid"},
        {"2021-06-01 08:30:61", "invalid"},
        {"2021-6-1 08:30:00", "invalid"},
        {"2021-06-01  08:30:00", "invalid"},
        {" 2021-06-01 08:30:00", "invalid"},
        {"12021-06-01 08:30:00", "invalid"},
        {"-2021-06-01 08:30:00", "invalid"},
        {"2021-06-01", "invalid"},
        {"", "invalid"},
        {std::string("2021-06-01 08:30:00\0", 20), "invalid"},
    };
    // EXPECT rather than ASSERT, so one wrong case does not hide those after it; the input is
    // printed to tell them apart.
    for (const auto& [text, expected] : cases) EXPECT_EQ(read(text), expected) << text;
}

// No time is measured. A parser that scanned the rest again from each character would need around
// 10^12 steps for a million characters, and the test would seem to hang.
TEST(DateText, LongTextsFailInOnePass) {
    // Each fill strains a different part: a digit run without end, a zone letter whose replacement
    // makes the text five times as long, white space to skip, and comments that open but never
    // close.
    for (const char fill : {'9', 'Z', ' ', '('}) {
        // Parentheses pick the constructor taking a count and a character; braces would be read as
        // a list of characters.
        const std::string text(1'000'000, fill);
        // The fill alone is no date in any form, not even a million spaces. Below it follows a
        // complete date, so the parser first succeeds and then meets the long tail.
        EXPECT_EQ(read(text), "invalid") << fill;
        // Trailing white space is allowed around an RFC 2822 date, nothing else.
        EXPECT_EQ(read("Tue, 01 Jun 2021 08:30:00 +0200 " + text),
                  fill == ' ' ? "2021-06-01 06:30:00 UTC" : "invalid")
            << fill;
    }
    // Each "Z" grows to the five bytes of "+0000" and other characters stay one byte: 1 + 5 + 1 +
    // 5 = 12. A smaller count would leave too little room for the replaced text.
    EXPECT_EQ(response::date_text_scratch_size("aZbZ"), 12u);
}

}  // namespace date_text_test
