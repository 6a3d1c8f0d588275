// PLACEHOLDER (owner: helper L): the interim body, until the fetch-logs job is built.
#include <string>

#include <nlohmann/json.hpp>

#include "agent/jobs/execute.hpp"
#include "agent/jobs/log_targets.hpp"
#include "support/log.hpp"

namespace agent::jobs::fetch_logs {

void run(const FetchLogsJob& job, const config::AgentConfig&, flow::SharedApi& api) {
    const std::string text = "Job type fetch-logs is not built yet";
    support::log::error(log_targets::kFetchLogs, "{}", text);
    if (auto reported = file_retrieval::fail_job(job.id, text, api); !reported) {
        support::log::error(log_targets::kFetchLogs, "{}", reported.error().display());
    }
}

}  // namespace agent::jobs::fetch_logs
