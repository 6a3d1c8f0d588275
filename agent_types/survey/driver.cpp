#include "agent_types/survey/driver.hpp"

namespace agent_types::survey::driver {

void DriverEntry::emit(JsonSink& s) const {
    s.path("path", path);
    s.time("foundOn", foundOn);
    s.time("eventTime", eventTime);
    s.text("name", name);
}

void SurveyDriver::emit(JsonSink& s) const {
    s.text("itemId", itemId);
    s.text("instanceId", instanceId);
    entry.emit(s);
    emit_hashes(s, hashes);
    times.emit(s);
    s.boolean("signed", signed_);
    emit_signature(s, signature);
    s.boolean("managed", managed);
    emit_package(s, package);
}

AGENT_TYPES_DEFINE_JSON_FORMS(SurveyDriver)

DriverEntry new_driver_record() {
    DriverEntry entry;
    entry.foundOn = support::UtcTime::now();
    return entry;
}

}  // namespace agent_types::survey::driver
