#pragma once
// Connection items: one TCP connection and the process that owns it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "agent_types/survey/blocks.hpp"
#include "agent_types/survey/json.hpp"
#include "support/json_writer.hpp"
#include "support/time.hpp"

namespace agent_types::survey::connection {

struct ConnectionItem {
    std::string localAddr;
    std::uint16_t localPort = 0;
    std::string remoteAddr;
    std::uint16_t remotePort = 0;
    std::string state;
    std::string proto;
    std::uint32_t pid = 0;
    std::optional<std::filesystem::path> path;
    std::optional<std::string> processName;
    std::optional<std::string> processSha1;
    std::optional<std::string> processId;
    std::optional<std::string> commandLine;
    std::optional<std::string> parentProcessName;
    std::optional<std::string> grandParentProcessName;
    std::optional<support::UtcTime> foundOn;
    std::optional<support::UtcTime> eventTime;
    std::optional<std::string> itemId;
    std::optional<std::string> instanceId;

    // Members in line order; itemId and instanceId come last.
    void emit(JsonSink& sink) const;
    // The compact JSON line, or the writer's error (no partial line).
    [[nodiscard]] std::expected<std::string, support::JsonWriteError> write_json() const;
    // Writes the object into a writer that expects a value.
    void write_to(support::JsonWriter& writer) const;
    // The same keys and values as an object (keys sorted).
    nlohmann::json to_value() const;

    friend bool operator==(const ConnectionItem&, const ConnectionItem&) = default;
};

}  // namespace agent_types::survey::connection
