#include "agent/jobs/agent_job.hpp"

namespace agent::jobs {

std::string AgentJob::id() const { return {}; }
std::string AgentJob::display_name() const { return {}; }

std::expected<AgentJob, JobParseError> parse_job(const agent_types::json::Value&) {
    return std::unexpected(JobParseError::no_job_type());
}

std::expected<JobsReply, JobParseError> jobs_from_reply(std::uint32_t, std::string_view, bool, std::string_view) {
    return JobsReply{};
}

}  // namespace agent::jobs
