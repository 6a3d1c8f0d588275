#pragma once
// Records of the results stream: the file-reputation record derived from file
// items, and the survey-information block of the upload manifest.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_types/extensions/addition.hpp"
#include "agent_types/host_info.hpp"
#include "agent_types/survey/application.hpp"
#include "agent_types/survey/artifact.hpp"
#include "agent_types/survey/autostart.hpp"
#include "agent_types/survey/blocks.hpp"
#include "agent_types/survey/connection.hpp"
#include "agent_types/survey/driver.hpp"
#include "agent_types/survey/json.hpp"
#include "agent_types/survey/module.hpp"
#include "agent_types/survey/process.hpp"
#include "agent_types/survey/script.hpp"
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

// The findings of one survey: its information block, the host, and the item
// lists the survey fills (accounts, events and memory findings go to the temp
// tables instead). The results stream borrows it; the manifest reads its head.
struct SurveyOutput {
    SurveyInfo info;
    agent_types::HostInfo host;
    std::vector<process::SurveyProcess> processes;
    std::vector<driver::SurveyDriver> drivers;
    std::vector<application::ApplicationItem> applications;
    std::vector<autostart::SurveyAutoStart> autostarts;
    std::vector<artifact::SurveyArtifact> artifacts;
    std::vector<module::SurveyModule> modules;
    std::vector<connection::ConnectionItem> connections;
    std::vector<agent_types::extensions::addition::ExtensionResult> extension_results;
    std::vector<script::ScriptItem> scripts;

    // A fresh `SurveyInfo` (startTime now), the host as `HostInfo::create`
    // reads it under `root`, and empty lists.
    static SurveyOutput create(const support::HostRoot& root = support::HostRoot::real());
};

}  // namespace agent_types::survey::results

// The stream over these records.
#include "agent_types/survey/results_stream.hpp"  // IWYU pragma: export
