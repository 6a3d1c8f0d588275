/*
 * Reads a date text by trying several parsers in turn on one rewritten copy and returning the
 * first result. The hand-written forms move a Reader over the copy, gather a Fields and must reach
 * the end of the text. They then pass valid_fields before instant, which applies the offset and
 * refuses results outside the year range; the RFC 3339 form leaves the parsing to the support
 * library and checks the year afterwards. An attempt starts with its own Reader, so a failed one
 * leaves nothing behind for the next.
 */
#include "response/date_text.hpp"

#include <array>
#include <cstdint>
#include <string>

namespace response {

// Named, not anonymous: unity builds put the module's files together.
namespace date_text_detail {

constexpr std::int64_t SECONDS_PER_DAY = 86400;

// Plain ASCII comparisons, so the result does not depend on the locale and a negative char is
// simply not a digit.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A broken-down time as read, before its offset is applied.
struct Fields {
    std::int64_t year = 0;
    unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::int64_t offset = 0;  // seconds east of UTC
};

// The month range is tested first, so days_in_month is called with 1 to 12 only. Second 60 passes
// at any hour and minute, and the year is left to instant.
bool valid_fields(const Fields& f) {
    return f.month >= 1 && f.month <= 12 && f.day >= 1 && f.day <= support::days_in_month(f.year, f.month) && f.hour <= 23 &&
           f.minute <= 59 && f.second <= 60;
}

// The UTC instant of valid fields, refused outside the years 0000-9999.
std::optional<support::UtcTime> instant(const Fields& f) {
    // The range is half open and is tested after the offset is applied: 9999-12-31 23:30 at -0100
    // is 00:30 in year 10000 and is refused.
    static const std::int64_t first = support::days_from_civil(0, 1, 1) * SECONDS_PER_DAY;
    static const std::int64_t past_last = support::days_from_civil(10000, 1, 1) * SECONDS_PER_DAY;
    // A leap second is held as second 59 with a second's worth of nanoseconds.
    const bool leap_second = f.second == 60;
    // The offset counts east of UTC, so it is subtracted: 12:00 at +0200 has offset 7200 and
    // becomes 10:00 UTC. Years of at most nine digits keep the sum near 3.2e16, well inside 64
    // bits.
    const std::int64_t seconds = support::days_from_civil(f.year, f.month, f.day) * SECONDS_PER_DAY +
                                 std::int64_t{f.hour} * 3600 + std::int64_t{f.minute} * 60 +
                                 (leap_second ? 59 : f.second) - f.offset;
    if (seconds < first || seconds >= past_last) return std::nullopt;
    return support::UtcTime{seconds, leap_second ? 1'000'000'000u : 0u};
}

// A reader over the text; every step either advances or fails.
class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}

    bool at_end() const { return i_ == s_.size(); }
    char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
    std::size_t position() const { return i_; }
    void rewind(std::size_t to) { i_ = to; }

    bool literal(char c) {
        // peek gives NUL at the end, and the text may hold a real NUL, so the end is tested as
        // well.
        if (peek() != c || at_end()) return false;
        ++i_;
        return true;
    }

    // Exactly `n` digits.
    bool digits(std::size_t n, unsigned& value) {
        // The position never passes the end, so this subtraction cannot wrap. On failure the
        // position stays put, though value may hold a partial number.
        if (s_.size() - i_ < n) return false;
        value = 0;
        for (std::size_t k = 0; k < n; ++k) {
            if (!is_digit(s_[i_ + k])) return false;
            value = value * 10 + static_cast<unsigned>(s_[i_ + k] - '0');
        }
        i_ += n;
        return true;
    }

    // From `least` to `most` digits (as many as there are); their count.
    std::size_t digit_run(std::size_t least, std::size_t most, std::int64_t& value) {
        value = 0;
        std::size_t count = 0;
        while (!at_end() && is_digit(s_[i_])) {
            // One digit too many fails the run instead of splitting it: with a most of 2, "123"
            // gives 0, not 12. The digits read so far stay consumed, so a caller must give up or
            // rewind.
            if (count == most) return 0;
            value = value * 10 + (s_[i_] - '0');
            ++count;
            ++i_;
        }
        return count >= least ? count : 0;
    }

    // A run of letters, lower-cased (at most `most`; a longer run fails).
    bool word(std::size_t most, std::string& out) {
        out.clear();
        while (!at_end() && is_alpha(s_[i_])) {
            if (out.size() == most) return false;
            out += lower(s_[i_++]);
        }
        return !out.empty();
    }

    // RFC 2822 CFWS: white space (folding included) and nested comments with
    // quoted characters. Nothing when the text holds an unclosed comment;
    // otherwise whether anything was skipped.
    std::optional<bool> cfws() {
        const std::size_t start = i_;
        for (;;) {
            while (!at_end() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n')) ++i_;
            if (peek() != '(' || at_end()) break;
            std::size_t depth = 0;
            // The first pass takes the opening parenthesis itself, so depth goes from 0 to 1
            // before it is tested and cannot drop below zero: "(a(b)c)" runs 1, 2, 1, 0. A
            // backslash takes the next character with it, so an escaped parenthesis does not
            // count.
            do {
                if (at_end()) return std::nullopt;
                const char c = s_[i_++];
                if (c == '\\') {
                    if (at_end()) return std::nullopt;
                    ++i_;
                } else if (c == '(') {
                    ++depth;
                } else if (c == ')') {
                    --depth;
                }
            } while (depth > 0);
        }
        return i_ != start;
    }
    // CFWS that must be there.
    bool separator() {
        const auto skipped = cfws();
        return skipped && *skipped;
    }
    // Fails only on an unclosed comment; skipping nothing at all is a success here, unlike in
    // separator.
    bool optional_space() { return cfws().has_value(); }

private:
    std::string_view s_;
    std::size_t i_ = 0;
};

constexpr std::array<std::string_view, 7> DAY_NAMES = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
constexpr std::array<std::string_view, 12> MONTH_NAMES = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};

// 0 for Sunday.
unsigned weekday(std::int64_t year, unsigned month, unsigned day) {
    const std::int64_t days = support::days_from_civil(year, month, day);  // 1970-01-01 was a Thursday
    // The remainder may be negative for dates before 1970, so 7 is added before the 4 that stands
    // for Thursday. Day 0 gives 11 % 7 = 4, and day -1 gives 10 % 7 = 3, a Wednesday.
    return static_cast<unsigned>(((days % 7) + 7 + 4) % 7);
}

// "+hhmm" / "-hhmm" after the sign, or "hh:mm" when `colon` may be there.
bool numeric_offset(Reader& r, bool colon_allowed, std::int64_t& offset) {
    const char sign = r.peek();
    if (!r.literal('+') && !r.literal('-')) return false;
    unsigned hours = 0, minutes = 0;
    if (!r.digits(2, hours)) return false;
    // The result is ignored on purpose: the colon may be there or not.
    if (colon_allowed) r.literal(':');
    if (!r.digits(2, minutes) || hours > 23 || minutes > 59) return false;
    // "-0730" gives (7 * 60 + 30) * 60 * -1 = -27000. The offset is written only on success.
    offset = (std::int64_t{hours} * 60 + minutes) * 60 * (sign == '-' ? -1 : 1);
    return true;
}

bool rfc2822_zone(Reader& r, std::int64_t& offset) {
    if (r.peek() == '+' || r.peek() == '-') return numeric_offset(r, false, offset);
    std::string name;
    if (!r.word(3, name)) return false;
    struct Zone {
        std::string_view name;
        int hours;
    };
    static constexpr Zone zones[] = {{"ut", 0},   {"gmt", 0},  {"est", -5}, {"edt", -4}, {"cst", -6},
                                     {"cdt", -5}, {"mst", -7}, {"mdt", -6}, {"pst", -8}, {"pdt", -7}};
    for (const auto& zone : zones) {
        if (name == zone.name) {
            offset = std::int64_t{zone.hours} * 3600;
            return true;
        }
    }
    // Military zones: one letter other than "j"; RFC 2822 reads them as -0000.
    if (name.size() == 1 && name[0] != 'j') {
        offset = 0;
        return true;
    }
    return false;
}

std::optional<support::UtcTime> rfc2822(std::string_view text) {
    Reader r(text);
    Fields f;
    if (!r.optional_space()) return std::nullopt;
    std::optional<unsigned> named_day;
    // The day of the month starts with a digit, so a letter here must begin a day name, and then
    // the comma is required too.
    if (is_alpha(r.peek())) {
        std::string name;
        if (!r.word(3, name)) return std::nullopt;
        for (unsigned d = 0; d < DAY_NAMES.size(); ++d)
            if (name == DAY_NAMES[d]) named_day = d;
        if (!named_day || !r.optional_space() || !r.literal(',') || !r.optional_space()) return std::nullopt;
    }
    std::int64_t day = 0;
    if (r.digit_run(1, 2, day) == 0 || !r.separator()) return std::nullopt;
    f.day = static_cast<unsigned>(day);
    std::string month;
    if (!r.word(3, month)) return std::nullopt;
    for (unsigned m = 0; m < MONTH_NAMES.size(); ++m)
        if (month == MONTH_NAMES[m]) f.month = m + 1;
    if (f.month == 0 || !r.separator()) return std::nullopt;
    // Two digits: 2000-2049 or 1950-1999; three: 1900 onward (RFC 2822 4.3).
    const std::size_t year_digits = r.digit_run(2, 9, f.year);
    if (year_digits == 0 || !r.separator()) return std::nullopt;
    // The count of digits decides, not the value: "49" becomes 2049 and "50" becomes 1950, while
    // "0049" stays year 49.
    if (year_digits == 2) f.year += f.year < 50 ? 2000 : 1900;
    if (year_digits == 3) f.year += 1900;
    if (!r.digits(2, f.hour) || !r.optional_space() || !r.literal(':') || !r.optional_space() ||
        !r.digits(2, f.minute)) {
        return std::nullopt;
    }
    // Looking for the colon before the seconds may skip white space. Without seconds, as in "12:30
    // +0000", that space is the separator the zone needs, so the position is put back.
    const std::size_t after_minute = r.position();
    if (r.optional_space() && r.literal(':')) {
        if (!r.optional_space() || !r.digits(2, f.second)) return std::nullopt;
    } else {
        r.rewind(after_minute);
    }
    if (!r.separator() || !rfc2822_zone(r, f.offset) || !r.optional_space() || !r.at_end()) return std::nullopt;
    if (!valid_fields(f)) return std::nullopt;
    // The weekday is compared with the date as written, before the offset moves it: "Thu, 1 Jan
    // 1970 00:30 +0100" is accepted although its UTC date is a Wednesday. valid_fields has to come
    // first so that the date exists.
    if (named_day && *named_day != weekday(f.year, f.month, f.day)) return std::nullopt;
    return instant(f);
}

// "YYYY-MM-DD hh:mm:ss", then an offset when `with_offset`, then the end.
std::optional<support::UtcTime> fixed_form(std::string_view text, bool with_offset) {
    Reader r(text);
    Fields f;
    unsigned year = 0;
    if (!r.digits(4, year) || !r.literal('-') || !r.digits(2, f.month) || !r.literal('-') || !r.digits(2, f.day) ||
        !r.literal(' ') || !r.digits(2, f.hour) || !r.literal(':') || !r.digits(2, f.minute) || !r.literal(':') ||
        !r.digits(2, f.second)) {
        return std::nullopt;
    }
    f.year = year;
    if (with_offset && !numeric_offset(r, true, f.offset)) return std::nullopt;
    // Without with_offset nothing may follow the seconds, so a text with a malformed offset is
    // refused rather than read as UTC.
    if (!r.at_end() || !valid_fields(f)) return std::nullopt;
    return instant(f);
}

std::optional<support::UtcTime> rfc3339(std::string_view text) {
    const auto parsed = support::parse_rfc3339(text);
    if (!parsed) return std::nullopt;
    // Only the offset can carry a four-digit year out of range.
    const auto year = support::to_civil(*parsed).year;
    // For example, 0000-01-01T00:00:00+01:00 falls in year -1 once in UTC.
    if (year < 0 || year > 9999) return std::nullopt;
    return *parsed;
}

}  // namespace date_text_detail

std::size_t date_text_scratch_size(std::string_view text) {
    std::size_t size = text.size();
    // "+0000" is four bytes longer than "Z": "12Z" has 3 bytes and needs 7.
    for (const char c : text) size += c == 'Z' ? 4 : 0;
    return size;
}

std::optional<support::UtcTime> parse_date_text(std::string_view text) {
    using namespace date_text_detail;
    std::string replaced;
    replaced.reserve(date_text_scratch_size(text));
    for (const char c : text) {
        // The replacement ignores context, so it runs before any form sees the text; a lower-case
        // "z" is left for the parsers to judge.
        if (c == 'Z') {
            replaced += "+0000";
        } else {
            replaced += c;
        }
    }
    if (auto t = rfc2822(replaced)) return t;
    if (auto t = rfc3339(replaced)) return t;
    if (auto t = fixed_form(replaced, true)) return t;
    return fixed_form(replaced, false);
}

}  // namespace response
