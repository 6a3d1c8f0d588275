#pragma once
// Records of the results stream: the file-reputation record derived from file
// items, and the survey-information block of the upload manifest.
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

namespace agent_types::survey::results {

// One record per distinct SHA-1 text met while items are streamed. The first
// seven values are copied unchanged from the source item's object form
// (null when the item lacks the key); "type" is the source label.
struct FileRepItem {
    nlohmann::json md5;
    nlohmann::json sha1;
    nlohmann::json sha256;
    nlohmann::json ssdeep;
    nlohmann::json signature;
    nlohmann::json package;
    nlohmann::json size;
    std::string type;  // "file", "memscan" or "script"

    // From an item's object form (see the items' `to_value`).
    static FileRepItem from_value(const nlohmann::json& item, std::string type);

    // All members in line order.
    void emit(JsonSink& sink) const;
    // The compact JSON line, or the writer's error (no partial line).
    [[nodiscard]] std::expected<std::string, support::JsonWriteError> write_json() const;
    // Writes the object into a writer that expects a value.
    void write_to(support::JsonWriter& writer) const;
    // The same keys and values as an object (keys sorted).
    nlohmann::json to_value() const;

    friend bool operator==(const FileRepItem&, const FileRepItem&) = default;
};

struct SurveyInfo {
    std::optional<std::string> authenticator;
    support::UtcTime startTime;
    std::optional<support::UtcTime> endTime;
    std::optional<std::string> scanId;
    std::string surveyVersion;
    std::optional<std::uint64_t> filesCreated;
    std::optional<std::uint64_t> filesUploaded;

    // startTime now (UTC), surveyVersion "0.1.0", everything else absent.
    static SurveyInfo create();

    friend bool operator==(const SurveyInfo&, const SurveyInfo&) = default;
};

}  // namespace agent_types::survey::results
