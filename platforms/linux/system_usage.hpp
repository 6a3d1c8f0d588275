#pragma once
// A sample of the host's memory and CPU load for the heartbeat.
#include <cstdint>

#include "support/host.hpp"

namespace linux_survey {

struct AgentMetrics {
    std::uint64_t totalRam = 0;   // MiB
    std::uint64_t usedRam = 0;    // MiB not free (MemTotal - MemFree)
    std::uint64_t ramUsage = 0;   // whole percentage of memory in use
    std::uint64_t cpuLoad = 0;    // one-minute load as a whole percentage of the processors, at most 100
    bool updating = false;
    std::uint8_t cpuCores = 0;    // online processors, at most 255

    friend bool operator==(const AgentMetrics&, const AgentMetrics&) = default;
};

// The operating system's count of processors currently online (-1 when unknown).
std::int64_t online_cpu_count();

// Samples <root>/proc/meminfo and <root>/proc/loadavg. Never fails: an
// unreadable or incomplete meminfo gives totalRam 1, usedRam 0, ramUsage 0;
// an unreadable loadavg gives cpuLoad 0. Fewer than one online processor
// counts as one. Logs nothing.
[[nodiscard]] AgentMetrics system_usage(std::int64_t online_cpus = online_cpu_count(),
                                        const support::HostRoot& root = support::HostRoot::real());

// A floating value as an unsigned 64-bit integer, truncated toward zero;
// NaN and negatives give 0, values beyond the range the largest value.
std::uint64_t saturating_u64(double value);

}  // namespace linux_survey
