/*
 * Converts between seconds since 1970 and calendar dates, writes and reads RFC 3339 text, and
 * supplies the clocks. Both calendar conversions count years from 1 March in 400-year cycles, and
 * each undoes the other. A leap second is stored as second 59 with a billion added to the
 * nanoseconds: the parser writes that form and to_civil turns it into second 60. Wall time and the
 * monotonic clock can each be replaced on their own, the first by a function under a mutex, the
 * second by an atomic pointer.
 */
#include "support/time.hpp"

#include <atomic>
#include <mutex>
#include <thread>

#include <ctime>

#include <fmt/format.h>

namespace support {

namespace {
constexpr std::uint32_t NANOS_PER_SEC = 1'000'000'000;

// Floor division for negative seconds.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    // C++ division rounds toward zero, so -1 / 86400 is 0 with remainder -1; the step down makes
    // it -1.
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

std::string year_text(std::int64_t year) {
    if (year >= 0 && year <= 9999) return fmt::format("{:04}", year);
    // The width of 5 includes the sign: -5 gives -0005 and 10000 gives +10000.
    return fmt::format("{:+05}", year);
}
}  // namespace

namespace {
// Lets now() skip the mutex while no override is set.
std::atomic<bool> g_now_overridden{false};
std::mutex g_now_mutex;
// A local static is built on first use, so an override can be set even during static
// initialisation. Callers hold g_now_mutex.
std::function<UtcTime()>& now_override() {
    static std::function<UtcTime()> clock;
    return clock;
}
}  // namespace

void UtcTime::set_now_override(std::function<UtcTime()> clock) {
    std::lock_guard lock(g_now_mutex);
    // Must come before the move, which leaves clock unspecified. An empty function clears the
    // override.
    g_now_overridden.store(static_cast<bool>(clock));
    now_override() = std::move(clock);
}

UtcTime UtcTime::now() {
    // Only a hint, so relaxed order is enough: the function itself is read under the mutex.
    if (g_now_overridden.load(std::memory_order_relaxed)) {
        std::lock_guard lock(g_now_mutex);
        // Tested again because the override may have been cleared before the lock was taken. The
        // function runs with the mutex held, so it must not itself call now() or
        // set_now_override().
        if (const auto& clock = now_override()) return clock();
    }
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return {static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

namespace {
class SystemClock final : public Clock {
public:
    MonotonicTime monotonic_now() override { return std::chrono::steady_clock::now(); }
    void sleep_for(std::chrono::nanoseconds duration) override { std::this_thread::sleep_for(duration); }
};

SystemClock g_system_clock;
std::atomic<Clock*> g_clock{&g_system_clock};
}  // namespace

// The pointer is not owned: an installed clock must outlive its installation and any reference
// handed out here.
Clock& clock() { return *g_clock.load(std::memory_order_acquire); }

// Null puts the system clock back. The system clock is also reported as null, so passing the
// returned value back in restores the earlier state.
Clock* install_clock(Clock* clock) {
    Clock* previous = g_clock.exchange(clock != nullptr ? clock : &g_system_clock, std::memory_order_acq_rel);
    return previous == &g_system_clock ? nullptr : previous;
}

// The month must be 1 to 12, as it indexes the table. By the leap rule 2000 has a 29 February and
// 1900 does not.
unsigned days_in_month(std::int64_t year, unsigned month) {
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap_year = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap_year ? 29 : days[month - 1];
}

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count as the end of the previous year, which puts the leap day last and
    // keeps it out of the month lengths.
    y -= m <= 2;
    const std::int64_t era = floor_div(y, 400);
    const std::int64_t yoe = y - era * 400;
    const std::int64_t mp = (m + 9) % 12;
    // With March as month 0, (153 * mp + 2) / 5 is the number of days before the month: 0 for
    // March, 31 for April, 61 for May.
    const std::int64_t doy = (153 * mp + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
    // 1970-01-01, era is 4 and doe is 135080, and 584388 + 135080 - 719468 is 0.
    return era * 146097 + doe - 719468;
}

CivilTime to_civil(UtcTime t) {
    std::uint32_t nanos = t.nanos;
    bool leap = false;
    if (nanos >= NANOS_PER_SEC) {
        leap = true;
        nanos -= NANOS_PER_SEC;
    }
    // Rounding down keeps secs within 0 to 86399: -1 gives day -1 and second 86399, which is
    // 23:59:59.
    const std::int64_t days = floor_div(t.seconds, 86400);
    const std::int64_t secs = t.seconds - days * 86400;
    const std::int64_t z = days + 719468;
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t doe = z - era * 146097;
    // Takes out the leap days before dividing by 365. On 2000-02-29 doe is 146096, and (146096 -
    // 100 + 4 - 1) / 365 is 399; without the last term it would be 400, a year too far.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    // Moves January and February back into the calendar year they belong to.
    const std::int64_t y = yoe + era * 400 + (m <= 2);
    CivilTime c{y, m, d, static_cast<unsigned>(secs / 3600), static_cast<unsigned>((secs % 3600) / 60),
                static_cast<unsigned>(secs % 60), nanos};
    if (leap) c.second += 1;  // shown as second 60
    return c;
}

std::string fraction_text(std::uint32_t nanos) {
    // Drops the extra billion of a leap second, for callers that pass nanoseconds straight from a
    // UtcTime.
    nanos %= NANOS_PER_SEC;
    if (nanos == 0) return {};
    if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
    if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
    return fmt::format(".{:09}", nanos);
}

std::string format_rfc3339(UtcTime t) {
    const CivilTime c = to_civil(t);
    return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}{}Z", year_text(c.year), c.month, c.day, c.hour, c.minute,
                       c.second, fraction_text(c.nanos));
}

std::string format_utc_text(UtcTime t) {
    const CivilTime c = to_civil(t);
    return fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02}{} UTC", year_text(c.year), c.month, c.day, c.hour,
                       c.minute, c.second, fraction_text(c.nanos));
}

// A leap second stays on its own day, because the stored seconds still point at second 59.
std::string format_date(UtcTime t) {
    const CivilTime c = to_civil(t);
    return fmt::format("{}-{:02}-{:02}", year_text(c.year), c.month, c.day);
}

std::expected<UtcTime, std::string> parse_rfc3339(std::string_view s) {
    std::size_t i = 0;
    // Reads exactly n digits. i moves only if all of them match, and the choice of error message
    // below depends on where i stopped.
    auto digits = [&](std::size_t n, unsigned& value) -> bool {
        if (i + n > s.size()) return false;
        value = 0;
        for (std::size_t k = 0; k < n; ++k) {
            const char ch = s[i + k];
            if (ch < '0' || ch > '9') return false;
            value = value * 10 + static_cast<unsigned>(ch - '0');
        }
        i += n;
        return true;
    };
    auto expect = [&](auto pred) -> bool {
        if (i >= s.size() || !pred(s[i])) return false;
        ++i;
        return true;
    };
    const std::string bad = "input contains invalid characters";
    unsigned year, month, day, hour, minute, second;
    if (!digits(4, year) || !expect([](char c) { return c == '-'; }) || !digits(2, month) ||
        !expect([](char c) { return c == '-'; }) || !digits(2, day) ||
        !expect([](char c) { return c == 'T' || c == 't' || c == ' '; }) || !digits(2, hour) ||
        !expect([](char c) { return c == ':'; }) || !digits(2, minute) || !expect([](char c) { return c == ':'; }) ||
        !digits(2, second)) {
        return std::unexpected(i >= s.size() ? std::string("premature end of input") : bad);
    }
    std::uint32_t nanos = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        std::size_t count = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            // Digits past the ninth are read but dropped, so the value is cut and not rounded, and
            // cannot overflow 32 bits.
            if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s[i] - '0');
            ++count;
            ++i;
        }
        if (count == 0) return std::unexpected(bad);
        // Scales short fractions to nanoseconds: .25 is read as 25 and multiplied by ten seven
        // times, giving 250'000'000.
        for (std::size_t k = count; k < 9; ++k) nanos *= 10;
    }
    std::int64_t offset = 0;
    if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
        ++i;
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        const bool neg = s[i] == '-';
        ++i;
        unsigned oh, om;
        if (!digits(2, oh) || !expect([](char c) { return c == ':'; }) || !digits(2, om)) {
            return std::unexpected(bad);
        }
        if (oh > 23 || om > 59) return std::unexpected(std::string("input is out of range"));
        offset = (static_cast<std::int64_t>(oh) * 60 + om) * 60 * (neg ? -1 : 1);
    } else {
        return std::unexpected(i >= s.size() ? std::string("premature end of input") : bad);
    }
    if (i != s.size()) return std::unexpected(std::string("trailing input"));
    // The month is tested before days_in_month uses it as an index. Second 60 is let through for
    // leap seconds.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 || second > 60) {
        return std::unexpected(std::string("input is out of range"));
    }
    bool leap_second = false;
    if (second == 60) {
        leap_second = true;
        second = 59;
    }
    const std::int64_t days = days_from_civil(year, month, day);
    // Local time is UTC plus the offset, so the offset is subtracted: 19:55:10+02:00 loses 7200
    // seconds and becomes 17:55:10.
    std::int64_t secs = days * 86400 + static_cast<std::int64_t>(hour) * 3600 + minute * 60 + second - offset;
    return UtcTime{secs, nanos + (leap_second ? NANOS_PER_SEC : 0)};
}

}  // namespace support
