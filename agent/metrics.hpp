#pragma once
// Query-time metrics and the heartbeat's "metrics" object.
#include <cstdint>
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "agent_types/db/metrics.hpp"
#include "platforms/linux/system_usage.hpp"

namespace agent::metrics {

// Times database work into the handle's query-time table.
using QueryTimer = agent_types::db::QueryTimer;

// The host's resource sample that each heartbeat carries.
struct AgentMetrics : linux_survey::AgentMetrics {
    AgentMetrics() = default;
    AgentMetrics(const linux_survey::AgentMetrics& m) : linux_survey::AgentMetrics(m) {}  // NOLINT: a view of the same record

    // The metrics value: an object with its members sorted by key
    // ("cpuCores", "cpuLoad", "ramUsage", "totalRam", "updating", "usedRam");
    // an absent record gives null.
    static nlohmann::json serialize(const std::optional<linux_survey::AgentMetrics>& record);
};

// The heartbeat's "metrics" object, keys in byte order: "dbSize",
// "dudizInfo" (our process's "cpuLoad" and "ramUsage", or null when the
// sampler has no entry for it), "logDirSize", "queryTimes" and
// "systemInfo" (the given host sample's metrics value). Refreshes the
// sampler first.
nlohmann::json collect_metrics(const agent_types::db::SharedMetrics& metrics, const linux_survey::AgentMetrics& sample);
// The same with the "systemInfo" value given as it is.
nlohmann::json collect_metrics(const agent_types::db::SharedMetrics& metrics, const nlohmann::json& system_info);

// The sum of the lstat sizes of the entries directly inside `dir`,
// directories counting 0; 0 when the directory or any entry cannot be read.
std::uint64_t directory_size(const std::filesystem::path& dir);
// The lstat size of a file; 0 when it cannot be read.
std::uint64_t file_size(const std::filesystem::path& path);
// Truncation toward zero that saturates: NaN and negatives give 0, values
// past the range the largest value.
using linux_survey::saturating_u64;

}  // namespace agent::metrics
