/*
 * Writes an extension's result and its output lines to a JSON sink, member by member.
 * ExtensionResult::emit drives the rest: it calls OutputEntry::emit for each line and
 * emit_threat_status for the status, and the order of its calls is the order of the keys.
 */
#include "agent_types/extensions/addition.hpp"

namespace agent_types::extensions::addition {

using survey::JsonSink;

void OutputEntry::emit(JsonSink& s) const {
    // Lines are elements of the output array, so the object is opened without a key.
    s.begin_object({});
    s.time("timestamp", timestamp);
    s.text("entry", std::string_view(entry));
    s.end_object();
}

void push_output(OutputEntries& output, std::string text) {
    output.push_back(OutputEntry{support::UtcTime::now(), std::move(text)});
}

void emit_threat_status(JsonSink& s, const survey::ThreatStatus& status) {
    if (status.is_custom()) {
        s.begin_object("threatStatus");
        s.text("Custom", std::string_view(status.custom_text));
        s.end_object();
    } else {
        s.text("threatStatus", status.name());
    }
}

// Writes members without opening an object, so the sink must already be inside one.
void ExtensionResult::emit(JsonSink& s) const {
    s.text("id", id);
    s.text("body", body);
    s.text("hash", hash);
    s.text("name", name);
    if (type) {
        s.text("type", survey::to_json_text(*type));
    } else {
        s.null("type");
    }
    s.begin_array("output");
    for (const OutputEntry& e : output) e.emit(s);
    s.end_array();
    emit_threat_status(s, threatStatus);
    s.boolean("success", success);
    s.time("startedOn", startedOn);
    s.time("endedOn", endedOn);
    s.text("executionSummary", executionSummary);
    s.time("eventTime", eventTime);
}

AGENT_TYPES_DEFINE_JSON_FORMS(ExtensionResult)

}  // namespace agent_types::extensions::addition
