// PLACEHOLDER (owner: helper U2): the interim body, until the self-update is built.
#include "agent/jobs/evergreen.hpp"

#include "agent/jobs/execute.hpp"
#include "agent/jobs/log_targets.hpp"
#include "support/log.hpp"

namespace agent::jobs::evergreen {

std::expected<void, std::string> replace_executable(const config::AgentConfig&, std::string_view) {
    return std::unexpected(std::string("PLACEHOLDER: replace_executable is not built yet"));
}

void thread_main(config::AgentConfig, SharedApiPtr, std::string version, ActivityPtr activity) {
    support::log::error(log_targets::kEvergreen, "Job type update is not built yet; version {} was not installed", version);
    // No new executable took over: the loop lets later updates through again.
    activity->notice_update_ended();
}

}  // namespace agent::jobs::evergreen
