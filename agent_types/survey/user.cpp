/*
 * Builds account records with their defaults and passes their members to a JSON sink under fixed
 * key names.
 */
#include "agent_types/survey/user.hpp"

namespace agent_types::survey::user {

UserItem UserItem::create() {
    UserItem u;
    u.comment = std::string();
    u.scriptPath = std::string();
    u.fullName = std::string();
    u.logonServer = std::string();
    u.domain = std::string();
    u.logonType = std::string("Local Account");
    u.foundOn = support::UtcTime::now();
    // A second clock read, so eventTime may be slightly later than foundOn; do not rely on them
    // being equal.
    u.eventTime = support::UtcTime::now();
    return u;
}

// The order of these calls is the key order of the line. name is the one text that cannot be
// absent, hence the explicit view; the other texts go in as optionals.
void UserItem::emit(JsonSink& s) const {
    s.text("name", std::string_view(name));
    s.uint("priv", priv);
    s.uint("passwordAge", passwordAge);
    s.text("comment", comment);
    s.text("scriptPath", scriptPath);
    s.text("fullName", fullName);
    s.uint("numLogon", numLogon);
    s.uint("badPasswordCount", badPasswordCount);
    s.text("logonServer", logonServer);
    s.text("domain", domain);
    s.text("logonType", logonType);
    s.text("uid", uid);
    s.text("accountId", accountId);
    s.time("foundOn", foundOn);
    s.time("eventTime", eventTime);
    s.text("itemId", itemId);
    s.text("instanceId", instanceId);
}

AGENT_TYPES_DEFINE_JSON_FORMS(UserItem)

}  // namespace agent_types::survey::user
