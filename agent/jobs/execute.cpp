#include "agent/jobs/execute.hpp"

namespace agent::jobs {

std::expected<void, std::string> execute(AgentJob, config::AgentConfig, flow::NodeLink, SharedApiPtr,
                                         std::optional<DbHandle>, ActivityPtr) {
    return {};
}

bool wait_for_upload_approval(const std::optional<flow::NodeLink>&, bool) { return false; }

}  // namespace agent::jobs
