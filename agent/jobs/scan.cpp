// The scan thread: one survey of the host, then the upload hand-shake.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/jobs/execute.hpp"
#include "agent/jobs/log_targets.hpp"
#include "agent/jobs/main_channel.hpp"
#include "agent/survey/context.hpp"
#include "agent/survey/driver.hpp"
#include "agent_types/signals.hpp"
#include "support/log.hpp"

namespace agent::jobs::scan {

namespace {

using agent_types::signals::InspectionEvent;
using agent_types::signals::WorkerSignal;

constexpr std::string_view kNotBuilt = "Saving and uploading survey results is not built yet";

void send_or_log(const flow::NodeLink& link, InspectionEvent event) {
    if (auto sent = send_to_main(link, WorkerSignal::inspection(std::move(event))); !sent) {
        support::log::error(log_targets::kScan, "{}", sent.error().display());
    }
}

}  // namespace

void thread_main(ScanTask task) {
    const std::optional<flow::NodeLink> link(std::move(task.link));
    survey::SurveyContext context(task.config, task.db, flow::NodeLink::clone(link));
    context.survey.info.scanId = task.scan_id;
    // What was collected before a failure goes on to the hand-shake.
    if (auto surveyed = survey::run_inspections(context); !surveyed) {
        support::log::error(log_targets::kScan, "{}", surveyed.error().display());
    }

    if (!wait_for_upload_approval(link, false)) {
        support::log::error(log_targets::kScan, "Cannot wait for upload authorization");
        return;
    }

    // The temp tables stay, as after any survey that ends early.
    support::log::error(log_targets::kScan, "{}", kNotBuilt);
    send_or_log(*link, InspectionEvent::error(std::string(kNotBuilt)));
    send_or_log(*link, InspectionEvent::finished());
}

}  // namespace agent::jobs::scan
