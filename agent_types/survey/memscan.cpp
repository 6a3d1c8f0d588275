/*
 * Creates memory-scan records, fills in the values derived from other fields, and hands the record
 * to a JSON sink in a fixed key order. A record starts from new_memscan_record, and
 * fill_process_fields comes after the path and the process digest have been set.
 */
#include "agent_types/survey/memscan.hpp"

#include "agent_types/survey/ids.hpp"
#include "agent_types/survey/traits.hpp"

namespace agent_types::survey::memscan {

void SurveyMemScan::emit(JsonSink& s) const {
    s.text("itemId", itemId);
    s.text("instanceId", instanceId);
    s.path("path", path);
    s.uint("pid", pid);
    s.text_or_omit("bytes", bytes);
    s.text("protection", protection);
    s.text("address", address);
    s.text("method", to_json_text(method));
    s.text("owner", owner);
    s.text("processSha1", processSha1);
    s.text("processId", processId);
    s.time("foundOn", foundOn);
    s.time("eventTime", eventTime);
    s.text("name", name);
    emit_hashes(s, hashes);
    s.time("started", started);
    s.boolean("realTime", realTime);
}

AGENT_TYPES_DEFINE_JSON_FORMS(SurveyMemScan)

SurveyMemScan new_memscan_record() {
    SurveyMemScan m;
    m.foundOn = support::UtcTime::now();
    return m;
}

SurveyMemScan new_memscan_core() { return new_memscan_record(); }

SurveyMemScan fill_process_fields(SurveyMemScan m) {
    // The identifier is built from processSha1 and path, so both must be set before this call;
    // changing either afterwards leaves processId stale.
    m.processId = ids::memscan_process_id(m);
    m.name = traits::file_name_text(m.path);
    return m;
}

void write_method(support::JsonWriter& writer, MemscanMethod method) {
    writer.key("method").string(to_json_text(method));
}

}  // namespace agent_types::survey::memscan
