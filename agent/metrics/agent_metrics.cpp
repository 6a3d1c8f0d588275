#include "agent/metrics/agent_metrics.hpp"

#include <cstdint>

namespace agent::metrics {

nlohmann::json AgentMetrics::serialize(const std::optional<AgentMetrics>& record) {
    if (!record) return nullptr;
    nlohmann::json out = nlohmann::json::object();
    out["updating"] = record->updating;
    // Widened so the core count is always a number, never a character.
    out["cpuCores"] = static_cast<std::uint64_t>(record->cpuCores);
    out["totalRam"] = record->totalRam;
    out["usedRam"] = record->usedRam;
    out["ramUsage"] = record->ramUsage;
    out["cpuLoad"] = record->cpuLoad;
    return out;
}

}  // namespace agent::metrics
