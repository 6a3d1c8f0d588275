/*
 * Writes one network connection and its owning process as a flat list of JSON members, with the
 * ids last instead of first as in the other items.
 */
#include "agent_types/survey/connection.hpp"

namespace agent_types::survey::connection {

void ConnectionItem::emit(JsonSink& s) const {
    s.text("localAddr", std::string_view(localAddr));
    s.uint("localPort", localPort);
    s.text("remoteAddr", std::string_view(remoteAddr));
    s.uint("remotePort", remotePort);
    s.text("state", std::string_view(state));
    s.text("proto", std::string_view(proto));
    // The pid is a plain number that starts at 0, so an unset one goes out as 0, whereas the
    // process fields below are optional and can be absent.
    s.uint("pid", pid);
    s.path("path", path);
    s.text("processName", processName);
    s.text("processSha1", processSha1);
    s.text("processId", processId);
    s.text("commandLine", commandLine);
    s.text("parentProcessName", parentProcessName);
    s.text("grandParentProcessName", grandParentProcessName);
    s.time("foundOn", foundOn);
    s.time("eventTime", eventTime);
    s.text("itemId", itemId);
    s.text("instanceId", instanceId);
}

AGENT_TYPES_DEFINE_JSON_FORMS(ConnectionItem)

}  // namespace agent_types::survey::connection
