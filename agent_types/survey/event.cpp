/*
 * Hands an event item's fields to a JSON sink under their own names; the order of the calls is the
 * order of the keys, so a new field's place matters.
 */
#include "agent_types/survey/event.hpp"

namespace agent_types::survey::event {

void EventItem::emit(JsonSink& s) const {
    s.text("eventType", to_json_text(eventType));
    s.text("recordId", recordId);
    s.time("eventTime", eventTime);
    s.text("description", description);
    s.text("userName", userName);
    s.text("userId", userId);
    s.text("eventId", eventId);
    s.text("remoteHost", remoteHost);
    s.text("logonType", logonType);
    s.text("accountId", accountId);
    s.time("foundOn", foundOn);
    s.text("instanceId", instanceId);
}

AGENT_TYPES_DEFINE_JSON_FORMS(EventItem)

}  // namespace agent_types::survey::event
