#pragma once
// The JSON body of the registration and of the heartbeat.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/json_error.hpp"
#include "agent_types/host_info.hpp"

namespace agent::api {

// Fields are named as their JSON keys and written in this order.
struct ApiRequest {
    std::optional<agent_types::HostInfo> hostInfo;  // null when absent
    std::optional<std::string> token;               // null when absent
    std::optional<std::string> serverKey;           // left out when absent
    std::optional<std::string> platform;            // "linux64" / "linux32"; null when absent
    std::optional<std::uint32_t> acceptFileJobs;    // null when absent
    std::optional<std::string> currentJob;          // null when absent
    std::optional<std::string> friendlyName;        // null when absent
    std::optional<std::string> authenticator;       // left out when absent
    bool isInstalled = false;
    std::optional<std::string> error;               // left out when absent
    std::optional<nlohmann::json> metrics;          // written unchanged; left out when absent

    // Compact JSON text (no spaces or line breaks). Fails only on text that is
    // not UTF-8.
    [[nodiscard]] std::expected<std::string, JsonError> serialize() const;
};

}  // namespace agent::api
