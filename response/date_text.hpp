#pragma once
// Date texts that scripts give survey items (`executed`, `modified`).
//
// Every upper-case "Z" is first replaced by "+0000"; then the first of these
// forms that reads the whole text wins:
//   1. RFC 2822: [day-name ","] day month-name year hour ":" minute [":" second]
//      zone, with white space and comments between the parts; the day name
//      (when given) must be the date's; names in any case; two- and
//      three-digit years as RFC 2822 section 4.3 reads them; zones "+hhmm",
//      "-hhmm", UT, GMT, EST, EDT, CST, CDT, MST, MDT, PST, PDT, and the
//      single military letters (as +0000, their meaning being unreliable).
//   2. RFC 3339 (`support::parse_rfc3339`): "T", "t" or a space between date
//      and time, an optional fraction, "z" or an offset with a colon.
//   3. "YYYY-MM-DD hh:mm:ss" and an offset: a sign, two hour digits, an
//      optional ":" and two minute digits.
//   4. "YYYY-MM-DD hh:mm:ss", read as UTC.
// Forms 3 and 4 take fixed-width fields and no fraction. Hours of an offset
// run 00-23, its minutes 00-59; second 60 is a leap second. The offset is
// applied, and an instant outside the years 0000-9999 (the item's JSON has
// four-digit years) is refused. Work is linear in the text's length.
#include <cstddef>
#include <optional>
#include <string_view>

#include "support/time.hpp"

namespace response {

// The error text of a date that none of the forms reads.
inline constexpr std::string_view INVALID_DATE_FORMAT = "Invalid date format";

// The UTC instant of `text`, or nothing when no form reads it.
std::optional<support::UtcTime> parse_date_text(std::string_view text);

// The size of `text` once every "Z" is replaced by "+0000" (what the reader
// copies; callers charge it before a call).
std::size_t date_text_scratch_size(std::string_view text);

}  // namespace response
