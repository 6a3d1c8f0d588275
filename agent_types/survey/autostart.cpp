#include "agent_types/survey/autostart.hpp"

namespace agent_types::survey::autostart {

void AutostartEntry::emit(JsonSink& s) const {
    s.text("place", place);
    s.path("path", path);
    s.text("params", params);
    s.text("kind", kind);
    s.text("raw", raw);
    s.text_or_omit("decodedPayload", decodedPayload);
    s.time("foundOn", foundOn);
    s.time("eventTime", eventTime);
    s.text("commandLine", commandLine);
    s.text("name", name);
}

void SurveyAutoStart::emit(JsonSink& s) const {
    s.text("itemId", itemId);
    s.text("instanceId", instanceId);
    entry.emit(s);
    emit_hashes(s, hashes);
    times.emit(s);
    s.boolean("managed", managed);
    emit_package(s, package);
    s.boolean("signed", signed_);
    emit_signature(s, signature);
}

AGENT_TYPES_DEFINE_JSON_FORMS(SurveyAutoStart)

AutostartEntry new_autostart_record() {
    AutostartEntry entry;
    entry.foundOn = support::UtcTime::now();
    return entry;
}

}  // namespace agent_types::survey::autostart
