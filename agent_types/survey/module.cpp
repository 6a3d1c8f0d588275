#include "agent_types/survey/module.hpp"

namespace agent_types::survey::module {

void ModuleEntry::emit(JsonSink& s) const {
    s.path("path", path);
    s.time("foundOn", foundOn);
    s.time("eventTime", eventTime);
    s.text("name", name);
}

void SurveyModule::emit(JsonSink& s) const {
    s.text("itemId", itemId);
    s.text("instanceId", instanceId);
    entry.emit(s);
    emit_hashes(s, hashes);
    times.emit(s);
    s.begin_array("pids");
    for (std::uint32_t pid : pids) s.uint({}, pid);
    s.end_array();
    s.boolean("signed", signed_);
    emit_signature(s, signature);
    s.boolean("managed", managed);
    emit_package(s, package);
}

AGENT_TYPES_DEFINE_JSON_FORMS(SurveyModule)

}  // namespace agent_types::survey::module

namespace agent_types::survey {

module::ModuleEntry new_record_with_time() {
    module::ModuleEntry entry;
    entry.foundOn = support::UtcTime::now();
    return entry;
}

}  // namespace agent_types::survey
