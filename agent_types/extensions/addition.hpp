#pragma once
// The result of one extension run, its output lines and the survey items the
// run added.
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_types/survey/artifact.hpp"
#include "agent_types/survey/autostart.hpp"
#include "agent_types/survey/enums.hpp"
#include "agent_types/survey/json.hpp"
#include "support/json_writer.hpp"
#include "support/time.hpp"

namespace agent_types::extensions::addition {

// One timestamped line of an extension's output: {"timestamp", "entry"}.
struct OutputEntry {
    std::optional<support::UtcTime> timestamp;
    std::string entry;

    void emit(survey::JsonSink& sink) const;
    friend bool operator==(const OutputEntry&, const OutputEntry&) = default;
};

// A run's output lines. A script can write millions of them; a deque grows
// without moving the lines already kept.
using OutputEntries = std::deque<OutputEntry>;

// Appends {now (UTC), text} to the end of `output`.
void push_output(OutputEntries& output, std::string text);

// A survey item added by a run (artifact or autostart).
using SurveyAddition = std::variant<survey::artifact::SurveyArtifact, survey::autostart::SurveyAutoStart>;

struct ExtensionResult {
    std::optional<std::string> id;
    std::optional<std::string> body;
    std::optional<std::string> hash;
    std::optional<std::string> name;
    std::optional<survey::ExtensionType> type;  // null when absent
    OutputEntries output;
    survey::ThreatStatus threatStatus;
    bool success = false;
    std::optional<support::UtcTime> startedOn;
    std::optional<support::UtcTime> endedOn;
    std::optional<std::string> executionSummary;
    std::optional<support::UtcTime> eventTime;
    std::vector<SurveyAddition> additions;  // never written

    // All written members in line order.
    void emit(survey::JsonSink& sink) const;
    // The compact JSON line, or the writer's error (no partial line).
    [[nodiscard]] std::expected<std::string, support::JsonWriteError> write_json() const;
    // Writes the object into a writer that expects a value.
    void write_to(support::JsonWriter& writer) const;
    // The same keys and values as an object (keys sorted).
    nlohmann::json to_value() const;

    friend bool operator==(const ExtensionResult&, const ExtensionResult&) = default;
};

// "threatStatus" followed by the bare text or {"Custom": text}.
void emit_threat_status(survey::JsonSink& sink, const survey::ThreatStatus& status);

}  // namespace agent_types::extensions::addition
