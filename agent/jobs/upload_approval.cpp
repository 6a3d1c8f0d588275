// The worker's half of the upload hand-shake with the service loop, shared by
// the full and the incremental scan.
#include <chrono>
#include <string_view>

#include "agent/jobs/execute.hpp"
#include "agent/jobs/log_targets.hpp"
#include "agent/jobs/main_channel.hpp"
#include "agent_types/signals.hpp"
#include "support/log.hpp"
#include "support/time.hpp"

namespace agent::jobs {

namespace {

using agent_types::signals::InspectionEvent;
using agent_types::signals::WorkerSignal;

// An approval is noticed at most about this long after it arrives, since the loop sleeps only when
// the channel is empty.
constexpr std::chrono::milliseconds kPollInterval{50};
// Counts failed reads over the whole wait, because a good read does not reset it: the first two
// failures warn with 2 and 1 remaining, the third gives up.
constexpr int kReceiveRetries = 3;

}  // namespace

// Without a link there is nobody to ask, so the upload goes ahead. There is no time limit: the
// call blocks until an approval, a stop or the last failed read.
bool wait_for_upload_approval(const std::optional<flow::NodeLink>& link, bool rts) {
    if (!link) return true;

    support::log::info(log_targets::kJobs, "Informing main thread the results are ready");
    const auto ready = rts ? InspectionEvent::ready_to_upload_rts() : InspectionEvent::ready_to_upload();
    if (auto sent = send_to_main(*link, WorkerSignal::inspection(ready)); !sent) {
        support::log::error(log_targets::kJobs, "{}", sent.error().display());
    }

    support::log::info(log_targets::kJobs, "Waiting for remote API to approve upload");
    int retries_left = kReceiveRetries;
    while (true) {
        // Two layers: the outer one fails when the channel cannot be read, the inner one is empty
        // when no signal is waiting.
        auto received = try_receive_from_main(*link);
        if (!received) {
            if (--retries_left > 0) {
                support::log::warn(log_targets::kJobs, "Could not read signal from main thread, {} retries remain",
                                   retries_left);
                continue;
            }
            support::log::error(log_targets::kJobs, "Max number of retries reached while trying to read signal");
            return false;
        }
        if (!*received) {
            support::sleep_for(kPollInterval);
            continue;
        }
        switch ((*received)->tag()) {
            case WorkerSignal::Tag::PerformUpload:
                return true;
            case WorkerSignal::Tag::Stop:
                support::log::warn(log_targets::kJobs, "Received the stop signal, aborting scan");
                if (auto sent = send_to_main(*link, WorkerSignal::inspection(InspectionEvent::finished())); !sent) {
                    support::log::error(log_targets::kJobs, "{}", sent.error().display());
                }
                return false;
            // The signal is already taken from the channel and is dropped here; the next read
            // follows without a pause.
            default:
                // Meant for the survey (an extension list, ...): nothing to do here.
                break;
        }
    }
}

}  // namespace agent::jobs
