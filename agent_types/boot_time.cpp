/*
 * Works out when the host booted by subtracting its uptime from a given time. compute_boot_time
 * does the sum for one time and one host root, and BOOT_TIME keeps a single result for the
 * process. An uptime that cannot be used becomes 0, so the boot time then equals the given time.
 */
#include "agent_types/boot_time.hpp"

#include <charconv>
#include <cstdint>
#include <string_view>

#include "support/text.hpp"

namespace agent_types {

namespace {

// Whole seconds of uptime, or 0 when they cannot be read.
std::uint64_t uptime_seconds(const support::HostRoot& root) {
    auto text = support::read_host_file(root.path("/proc/uptime"), 4096);
    if (!text || !support::is_valid_utf8(*text)) return 0;
    auto words = support::split_whitespace(*text);
    if (words.empty()) return 0;
    // For "12345.67 54321.00" the first word is "12345.67" and `whole` is "12345".
    std::string_view whole = words.front().substr(0, words.front().find('.'));
    std::uint64_t seconds = 0;
    auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), seconds, 10);
    // from_chars stops at the first non-digit, so "12x" would pass as 12 without the check on
    // `end`.
    if (whole.empty() || ec != std::errc() || end != whole.data() + whole.size()) return 0;
    return seconds;
}

}  // namespace

support::UtcTime compute_boot_time(support::UtcTime now, const support::HostRoot& root) {
    std::uint64_t uptime = uptime_seconds(root);
    // This also keeps the cast below in range and the result from falling before 1970.
    if (now.seconds < 0 || uptime > static_cast<std::uint64_t>(now.seconds)) uptime = 0;
    return support::UtcTime::from_unix(now.seconds - static_cast<std::int64_t>(uptime), now.nanos);
}

const support::UtcTime& BOOT_TIME() {
    static const support::UtcTime boot = compute_boot_time(support::UtcTime::now());
    return boot;
}

}  // namespace agent_types
