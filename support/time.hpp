#pragma once
// UTC time: 64-bit seconds since 1970 plus nanoseconds. A leap second is held
// as nanoseconds of 1'000'000'000 or more within the second before it, and
// shown as second 60.
#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace support {

struct UtcTime {
    std::int64_t seconds = 0;      // since 1970-01-01T00:00:00Z
    std::uint32_t nanos = 0;       // 0..999'999'999, or up to 1'999'999'999 in a leap second

    static UtcTime now();
    // Test seam: while set, `now()` returns what `clock` gives, called on each
    // read (so a test can fix the time or advance it). Empty restores the
    // system clock.
    static void set_now_override(std::function<UtcTime()> clock);
    static UtcTime from_unix(std::int64_t seconds, std::uint32_t nanos = 0) { return {seconds, nanos}; }

    friend auto operator<=>(const UtcTime&, const UtcTime&) = default;
};

struct CivilTime {
    std::int64_t year;
    unsigned month, day, hour, minute, second;  // second may be 60
    std::uint32_t nanos;                         // 0..999'999'999
};

CivilTime to_civil(UtcTime t);
// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
// Days in `month` (1-12) of a proleptic Gregorian `year`.
unsigned days_in_month(std::int64_t year, unsigned month);

// The fraction rule shared by every form: nothing when the nanoseconds are 0,
// else "." and 3, 6 or 9 digits, the fewest that hold it.
std::string fraction_text(std::uint32_t nanos);

// "2022-01-03T17:55:10.250Z" (item JSON).
std::string format_rfc3339(UtcTime t);
// "2022-01-03 17:55:10.250 UTC" (identifier texts, log lines).
std::string format_utc_text(UtcTime t);
// "2022-01-03"
std::string format_date(UtcTime t);

// The clock the agent reads and sleeps on. UTC readings come from
// `UtcTime::now()`; the monotonic instant and sleeping from the installed
// `Clock`, the system's unless a test installed its own (see
// `support::testing::FakeClock`, which also fixes `UtcTime::now()`).
using MonotonicTime = std::chrono::steady_clock::time_point;

class Clock {
public:
    virtual ~Clock() = default;
    virtual MonotonicTime monotonic_now() = 0;
    virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
};

// The installed clock.
Clock& clock();
// Installs `clock` (nullptr: the system's again) and returns the one it
// replaces. The caller keeps `clock` alive while it is installed.
Clock* install_clock(Clock* clock);

inline MonotonicTime monotonic_now() { return clock().monotonic_now(); }
inline void sleep_for(std::chrono::nanoseconds duration) { clock().sleep_for(duration); }

// RFC 3339 with any offset ("Z", "+02:00", lower-case "t"/"z" accepted),
// converted to UTC. Second 60 is accepted as a leap second.
[[nodiscard]] std::expected<UtcTime, std::string> parse_rfc3339(std::string_view text);

}  // namespace support
