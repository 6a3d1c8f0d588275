// The Network Connections step: the host's TCP connections, each tied to the
// surveyed process that owns its socket.
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent/survey/steps.hpp"
#include "agent_types/survey/ids.hpp"
#include "platforms/linux/connections.hpp"

namespace agent::survey {

void collect_connections(SurveyContext& context) {
    namespace ids = agent_types::survey::ids;
    using agent_types::survey::process::SurveyProcess;
    // The first surveyed process of each pid.
    std::unordered_map<std::uint32_t, const SurveyProcess*> by_pid;
    for (const auto& process : context.survey.processes) by_pid.emplace(process.process.pid, &process);
    std::vector<agent_types::survey::connection::ConnectionItem> kept;
    // IPv4 first, then IPv6; a socket whose owner was not surveyed (it
    // started later, or it is the agent itself) is dropped.
    for (auto& connection : linux_survey::connections::collect_connections(context.root)) {
        const auto found = by_pid.find(connection.pid);
        if (found == by_pid.end()) continue;
        const SurveyProcess* owner = found->second;
        connection.path = owner->process.path;
        connection.processSha1 = owner->hashes.sha1;
        connection.eventTime = owner->process.started;
        connection.processId = ids::connection_process_id(connection);
        ids::compute_connection_ids(connection);
        kept.push_back(std::move(connection));
    }
    context.survey.connections = std::move(kept);
}

}  // namespace agent::survey
