#pragma once
// Module items: a shared object mapped by one or more processes.
#include <set>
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

namespace agent_types::survey::module {

// What the module collector finds; the leading block of the module item.
// `pid` is the process in whose memory map the module was seen: held for the
// identifiers, never written.
struct ModuleEntry {
    std::optional<std::filesystem::path> path;
    std::uint32_t pid = 0;
    std::optional<support::UtcTime> foundOn;
    std::optional<support::UtcTime> eventTime;
    std::optional<std::string> name;

    void emit(JsonSink& sink) const;
    friend bool operator==(const ModuleEntry&, const ModuleEntry&) = default;
};

}  // namespace agent_types::survey::module

namespace agent_types::survey {
// A fresh module entry: pid 0, foundOn = now, everything else absent.
module::ModuleEntry new_record_with_time();
}  // namespace agent_types::survey

namespace agent_types::survey::module {

struct SurveyModule {
    std::optional<std::string> itemId;
    std::optional<std::string> instanceId;
    ModuleEntry entry;
    FileTimes times;
    FileHashes hashes;
    std::set<std::uint32_t> pids;  // written ascending, [] when empty
    std::optional<Signature> signature;
    std::optional<Package> package;
    std::optional<bool> signed_;  // JSON "signed"
    std::optional<bool> managed;

    // All members in line order.
    void emit(JsonSink& sink) const;
    // The compact JSON line, or the writer's error (no partial line).
    [[nodiscard]] std::expected<std::string, support::JsonWriteError> write_json() const;
    // Writes the object into a writer that expects a value.
    void write_to(support::JsonWriter& writer) const;
    // The same keys and values as an object (keys sorted).
    nlohmann::json to_value() const;

    friend bool operator==(const SurveyModule&, const SurveyModule&) = default;
};

}  // namespace agent_types::survey::module
