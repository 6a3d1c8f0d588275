#pragma once
// Account items: one local account.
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

namespace agent_types::survey::user {

struct UserItem {
    std::string name;
    std::uint32_t priv = 0;
    std::uint32_t passwordAge = 0;
    std::optional<std::string> comment;
    std::optional<std::string> scriptPath;
    std::optional<std::string> fullName;
    std::uint32_t numLogon = 0;
    std::uint32_t badPasswordCount = 0;
    std::optional<std::string> logonServer;
    std::optional<std::string> domain;
    std::optional<std::string> logonType;
    std::optional<std::string> uid;
    std::optional<std::string> accountId;
    std::optional<support::UtcTime> foundOn;
    std::optional<support::UtcTime> eventTime;
    std::optional<std::string> itemId;
    std::optional<std::string> instanceId;

    // A fresh record: empty name, numbers 0, comment, scriptPath, fullName,
    // logonServer and domain empty texts (not absent), logonType "Local
    // Account", foundOn now and eventTime now read from the clock again.
    static UserItem create();

    // accountId, then itemId, then instanceId.
    void compute_ids();

    // Members in line order; itemId and instanceId come last.
    void emit(JsonSink& sink) const;
    // The compact JSON line, or the writer's error (no partial line).
    [[nodiscard]] std::expected<std::string, support::JsonWriteError> write_json() const;
    // Writes the object into a writer that expects a value.
    void write_to(support::JsonWriter& writer) const;
    // The same keys and values as an object (keys sorted).
    nlohmann::json to_value() const;

    friend bool operator==(const UserItem&, const UserItem&) = default;
};

}  // namespace agent_types::survey::user
