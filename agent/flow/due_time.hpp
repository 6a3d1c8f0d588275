#pragma once
// Due times of the service loop: instants of the monotonic clock plus whole
// seconds, saturating, so an interval or a run time of 2^64-1 s means never.
#include <chrono>
#include <cstdint>
#include <limits>

#include "support/time.hpp"

namespace agent::flow {

// `t` plus `seconds`, the clock's last instant when the sum does not fit.
inline support::MonotonicTime later_by(support::MonotonicTime t, std::uint64_t seconds) {
    using Rep = support::MonotonicTime::duration::rep;
    constexpr auto per_second = std::chrono::duration_cast<support::MonotonicTime::duration>(std::chrono::seconds(1));
    const Rep now = t.time_since_epoch().count();
    const Rep top = std::numeric_limits<Rep>::max();
    // The room left to the last instant, in whole seconds (`now` may be negative).
    const std::uint64_t room = now >= 0 ? static_cast<std::uint64_t>(top - now)
                                        : static_cast<std::uint64_t>(top) + static_cast<std::uint64_t>(-(now + 1)) + 1;
    if (seconds > room / static_cast<std::uint64_t>(per_second.count())) return support::MonotonicTime::max();
    return t + std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds));
}

}  // namespace agent::flow
