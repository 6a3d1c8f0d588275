#pragma once
// Script items: script text found in a command line or a script file.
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

namespace agent_types::survey::script {

struct ScriptItem {
    std::optional<std::string> itemId;
    std::optional<std::string> md5;
    std::optional<std::string> sha1;
    std::optional<std::string> sha256;
    std::optional<std::string> ssdeep;
    std::optional<std::string> content;
    std::uint64_t size = 0;  // byte length of content
    std::optional<std::filesystem::path> path;
    std::optional<std::string> name;
    std::optional<std::string> type;
    std::uint32_t pid = 0;
    std::uint32_t ppid = 0;
    std::optional<std::string> commandLine;
    std::optional<std::string> processSha1;
    std::optional<std::string> owner;
    std::optional<support::UtcTime> started;
    std::optional<std::string> processId;
    bool realTime = false;

    // All members in line order.
    void emit(JsonSink& sink) const;
    // The compact JSON line, or the writer's error (no partial line).
    [[nodiscard]] std::expected<std::string, support::JsonWriteError> write_json() const;
    // Writes the object into a writer that expects a value.
    void write_to(support::JsonWriter& writer) const;
    // The same keys and values as an object (keys sorted).
    nlohmann::json to_value() const;

    friend bool operator==(const ScriptItem&, const ScriptItem&) = default;
};

}  // namespace agent_types::survey::script
