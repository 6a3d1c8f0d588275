#pragma once
// Event items: account events (logins, lockouts, cleared logs, ...).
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
#include "agent_types/survey/enums.hpp"

namespace agent_types::survey::event {

struct EventItem {
    EventType eventType = EventType::Unknown;
    std::optional<std::string> recordId;
    std::optional<support::UtcTime> eventTime;
    std::optional<std::string> description;
    std::optional<std::string> userName;
    std::optional<std::string> userId;
    std::optional<std::string> eventId;
    std::optional<std::string> remoteHost;
    std::optional<std::string> logonType;
    std::optional<std::string> accountId;
    std::optional<support::UtcTime> foundOn;
    std::optional<std::string> instanceId;

    // Members in line order: eventType first, no itemId, 12 keys.
    void emit(JsonSink& sink) const;
    // The compact JSON line, or the writer's error (no partial line).
    [[nodiscard]] std::expected<std::string, support::JsonWriteError> write_json() const;
    // Writes the object into a writer that expects a value.
    void write_to(support::JsonWriter& writer) const;
    // The same keys and values as an object (keys sorted).
    nlohmann::json to_value() const;

    friend bool operator==(const EventItem&, const EventItem&) = default;
};

}  // namespace agent_types::survey::event
