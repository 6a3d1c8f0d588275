#pragma once
// The metrics value of a host-resource sample, as the heartbeat carries it.
#include <optional>

#include <nlohmann/json.hpp>

#include "platforms/linux/system_usage.hpp"

namespace agent::metrics {

struct AgentMetrics : linux_survey::AgentMetrics {
    AgentMetrics() = default;
    AgentMetrics(const linux_survey::AgentMetrics& sample)  // NOLINT: a sample is a record
        : linux_survey::AgentMetrics(sample) {}

    // A JSON object (members sorted by key when written): "cpuCores",
    // "cpuLoad", "ramUsage", "totalRam", "updating", "usedRam"; all numbers
    // but "updating". An absent record gives null.
    static nlohmann::json serialize(const std::optional<AgentMetrics>& record);
};

}  // namespace agent::metrics
