#pragma once
// Memory-scan items: an executable image found in a process's memory.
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

namespace agent_types::survey {

// The most bytes the memory scan reads from one region (10 MiB).
inline constexpr std::uint64_t MEMSCAN_MAX_READ = 10485760;

}  // namespace agent_types::survey

namespace agent_types::survey::memscan {

struct SurveyMemScan {
    std::optional<std::int64_t> id;  // row id when read back from the store; never written
    std::optional<std::string> itemId;
    std::optional<std::string> instanceId;
    std::optional<std::filesystem::path> path;
    std::uint32_t pid = 0;
    std::optional<std::string> bytes;  // Base64 of the region; key left out when absent
    std::optional<std::string> protection;
    std::optional<std::string> address;
    MemscanMethod method = MemscanMethod::Unknown;
    std::optional<std::string> owner;
    std::optional<std::string> processSha1;
    std::optional<std::string> processId;
    std::optional<support::UtcTime> foundOn;
    std::optional<support::UtcTime> eventTime;
    std::optional<std::string> name;
    FileHashes hashes;
    std::optional<support::UtcTime> started;
    bool realTime = false;

    // All members in line order.
    void emit(JsonSink& sink) const;
    // The compact JSON line, or the writer's error (no partial line).
    [[nodiscard]] std::expected<std::string, support::JsonWriteError> write_json() const;
    // Writes the object into a writer that expects a value.
    void write_to(support::JsonWriter& writer) const;
    // The same keys and values as an object (keys sorted).
    nlohmann::json to_value() const;

    friend bool operator==(const SurveyMemScan&, const SurveyMemScan&) = default;
};

// A fresh finding: foundOn = now, method Unknown, pid 0, realTime false,
// empty digests, everything else absent.
SurveyMemScan new_memscan_record();
// The same starting values (the scanner's name for the record it fills).
SurveyMemScan new_memscan_core();

// Sets processId ("process" + processSha1 + path), then name = the path's last
// component.
SurveyMemScan fill_process_fields(SurveyMemScan memscan);

// Appends the key "method" and the method's text.
void write_method(support::JsonWriter& writer, MemscanMethod method);

}  // namespace agent_types::survey::memscan
