// PLACEHOLDER (owner: helper I): the interim body, until the install job is built.
#include <string>

#include "agent/jobs/execute.hpp"
#include "agent/jobs/log_targets.hpp"
#include "support/log.hpp"

namespace agent::jobs::install {

std::expected<void, std::string> run(const InstallJob& job, const config::AgentConfig&, flow::SharedApi& api) {
    const std::string text = "Job type install is not built yet";
    support::log::error(log_targets::kInstall, "{}", text);
    if (auto reported = file_retrieval::fail_job(job.id, text, api); !reported) {
        support::log::error(log_targets::kInstall, "{}", reported.error().display());
    }
    return {};
}

}  // namespace agent::jobs::install
