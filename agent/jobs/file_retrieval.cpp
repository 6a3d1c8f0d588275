// PLACEHOLDER (owner: helper F): the interim body, until the file retrieval is built.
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

namespace agent::jobs::file_retrieval {

using agent_types::signals::WorkerSignal;

std::expected<void, support::BoxedError> fail_job(std::string_view id, std::string_view text, flow::SharedApi& api) {
    std::lock_guard lock(api.mutex);
    auto reply = api.client.fail_job(id, nlohmann::ordered_json{{"message", std::string(text)}});
    if (!reply) return std::unexpected(std::move(reply.error()));
    return {};
}

std::expected<void, std::string> run(const FileRetrievalJob& job, const flow::NodeLink& link, flow::SharedApi& api) {
    const std::string text = "Job type file-retrieval is not built yet";
    support::log::error(log_targets::kFileRetrieval, "{}", text);
    auto reported = fail_job(job.id, text, api);
    // The slot goes back whatever the report did.
    if (auto sent = send_to_main(link, WorkerSignal::file_retrieval(agent_types::signals::FileRetrievalEvent::Complete));
        !sent) {
        support::log::error(log_targets::kFileRetrieval, "Could not signal main thread: {}", sent.error().display());
    }
    if (!reported) return std::unexpected(reported.error().display());
    return {};
}

}  // namespace agent::jobs::file_retrieval
