// The job kinds whose work comes later. Each answers honestly that it is not
// built yet: the text is logged, the server gets it as the job's failure
// (for a job with an id), and the job gives back to the service loop what its
// dispatch took. Nothing here writes to disk or ends the process.
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/jobs/execute.hpp"
#include "agent/jobs/log_targets.hpp"
#include "agent/jobs/main_channel.hpp"
#include "agent_types/signals.hpp"
#include "support/log.hpp"

namespace agent::jobs {

namespace {

using agent_types::signals::WorkerSignal;


// Logs that the kind `type` ("install", ...) is not built yet and
// returns that text.
std::string not_built(std::string_view target, std::string_view type) {
    std::string text = fmt::format("Job type {} is not built yet", type);
    support::log::error(target, "{}", text);
    return text;
}

// Reports the job failed with `text`; a report that fails is logged.
void report_failed(std::string_view target, std::string_view id, std::string_view text, flow::SharedApi& api) {
    if (auto reported = file_retrieval::fail_job(id, text, api); !reported) {
        support::log::error(target, "{}", reported.error().display());
    }
}

}  // namespace

namespace file_retrieval {

std::expected<void, support::BoxedError> fail_job(std::string_view id, std::string_view text, flow::SharedApi& api) {
    std::lock_guard lock(api.mutex);
    auto reply = api.client.fail_job(id, nlohmann::ordered_json{{"message", std::string(text)}});
    if (!reply) return std::unexpected(std::move(reply.error()));
    return {};
}

std::expected<void, std::string> run(const FileRetrievalJob& job, const flow::NodeLink& link, flow::SharedApi& api) {
    const std::string text = not_built(log_targets::kFileRetrieval, "file-retrieval");
    auto reported = fail_job(job.id, text, api);
    // The slot goes back whatever the report did.
    if (auto sent = send_to_main(link, WorkerSignal::file_retrieval(agent_types::signals::FileRetrievalEvent::Complete));
        !sent) {
        support::log::error(log_targets::kFileRetrieval, "Could not signal main thread: {}", sent.error().display());
    }
    if (!reported) return std::unexpected(reported.error().display());
    return {};
}

}  // namespace file_retrieval

namespace install {

std::expected<void, std::string> run(const InstallJob& job, const config::AgentConfig&, flow::SharedApi& api) {
    report_failed(log_targets::kInstall, job.id, not_built(log_targets::kInstall, "install"), api);
    return {};
}

}  // namespace install

namespace fetch_logs {

void run(const FetchLogsJob& job, const config::AgentConfig&, flow::SharedApi& api) {
    report_failed(log_targets::kFetchLogs, job.id, not_built(log_targets::kFetchLogs, "fetch-logs"), api);
}

}  // namespace fetch_logs

namespace evergreen {

void thread_main(config::AgentConfig, SharedApiPtr, std::string version, ActivityPtr activity) {
    support::log::error(log_targets::kEvergreen, "Job type update is not built yet; version {} was not installed", version);
    // No new executable took over: the loop lets later updates through again.
    activity->notice_update_ended();
}

}  // namespace evergreen

}  // namespace agent::jobs
