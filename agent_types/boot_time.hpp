#pragma once
// The time the host booted: now minus the whole seconds of uptime.
#include "support/host.hpp"
#include "support/time.hpp"

namespace agent_types {

// `now` minus the whole part of the first number of <root>/proc/uptime. An
// unreadable file, a whole part that is not a decimal number, does not fit
// 64 bits or exceeds the seconds since 1970 counts as 0 seconds.
[[nodiscard]] support::UtcTime compute_boot_time(support::UtcTime now,
                                                 const support::HostRoot& root = support::HostRoot::real());

// The host's boot time, computed once on first use (concurrent first calls
// compute it once) and fixed for the life of the process.
[[nodiscard]] const support::UtcTime& BOOT_TIME();

}  // namespace agent_types
