#include "agent_types/survey/script.hpp"

namespace agent_types::survey::script {

void ScriptItem::emit(JsonSink& s) const {
    s.text("itemId", itemId);
    s.text("md5", md5);
    s.text("sha1", sha1);
    s.text("sha256", sha256);
    s.text("ssdeep", ssdeep);
    s.text("content", content);
    s.uint("size", size);
    s.path("path", path);
    s.text("name", name);
    s.text("type", type);
    s.uint("pid", pid);
    s.uint("ppid", ppid);
    s.text("commandLine", commandLine);
    s.text("processSha1", processSha1);
    s.text("owner", owner);
    s.time("started", started);
    s.text("processId", processId);
    s.boolean("realTime", realTime);
}

AGENT_TYPES_DEFINE_JSON_FORMS(ScriptItem)

}  // namespace agent_types::survey::script
