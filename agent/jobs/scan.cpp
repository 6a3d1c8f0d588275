// The scan thread: one survey of the host, the upload hand-shake, then the
// save, the upload and the record of what the server got.
//
// Nothing is recorded as known before the server has it: the rows of the
// saved items are written, and the temp tables merged, only after the upload
// sequence succeeded, leaving out the kinds whose parts failed and the memory
// findings whose image did not arrive. A failure or a kill before then costs
// a re-send, never an item the server lacks.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/jobs/execute.hpp"
#include "agent/jobs/log_targets.hpp"
#include "agent/jobs/main_channel.hpp"
#include "agent/jobs/full_scans.hpp"
#include "agent/jobs/scan_upload.hpp"
#include "agent/jobs/upload.hpp"
#include "agent/survey/context.hpp"
#include "agent/survey/driver.hpp"
#include "agent/survey/save_to_db.hpp"
#include "agent_types/db/handle.hpp"
#include "agent_types/signals.hpp"
#include "agent_types/survey/results.hpp"
#include "agent_types/survey/temp_rows.hpp"
#include "support/log.hpp"

namespace agent::jobs::scan {

namespace {

using agent_types::db::DbHandle;
using agent_types::db::StoreResult;
using agent_types::signals::InspectionEvent;
using agent_types::signals::WorkerSignal;
using agent_types::survey::SurveyItemKind;
namespace results = agent_types::survey::results;

constexpr std::string_view kResultsTarget = "agent_types::survey::results";
constexpr std::string_view kNoDatabase = "Cannot save or upload survey results: no local database";

void send_or_log(const std::optional<flow::NodeLink>& link, InspectionEvent event) {
    if (!link) return;
    if (auto sent = send_to_main(*link, WorkerSignal::inspection(std::move(event))); !sent) {
        support::log::error(log_targets::kScan, "{}", sent.error().display());
    }
}

// Folds the temp tables into the permanent ones, leaving out what the server
// did not get: the events or memory findings of a kind with a failed part,
// and the findings whose image was asked for and not delivered. Stops at the
// first failure.
StoreResult<void> merge_delivered(const DbHandle& db, const DeliveryReport& report) {
    namespace memscan = agent_types::survey::memscan;
    support::log::debug(kResultsTarget, "Merging temporary data");
    if (!report.failed_kinds.contains(SurveyItemKind::Event)) {
        if (auto merged = agent_types::survey::event::merge_temp_events(db); !merged) return merged;
    }
    if (auto merged = agent_types::survey::user::merge_temp_users(db); !merged) return merged;
    if (auto deleted = memscan::delete_unreadable_temp_memscans(db); !deleted) return deleted;
    auto dropped = report.image_addresses_failed ? memscan::delete_all_temp_memscans(db)
                                                 : memscan::delete_temp_memscans(db, report.undelivered_images);
    if (!dropped) return dropped;
    if (report.failed_kinds.contains(SurveyItemKind::Memscan)) return {};
    return memscan::merge_temp_memscans(db);
}

// Uploads the saved findings and records what arrived. The error text of a
// failed sequence, or nothing.
std::optional<std::string> upload_saved(survey::save_to_db::SavedResults saved, const DbHandle& db,
                                        const UploadJob& job) {
    support::log::info(log_targets::kJobs, "Sending results to server");
    auto& info = saved.data.info;
    info.authenticator = job.authenticator;
    info.scanId = job.scan_id;
    info.filesCreated = 0;
    info.filesUploaded = 0;

    results::SurveyResults stream(saved.data, db);
    if (auto kinds = stream.set_kinds(upload_part_kinds()); !kinds) return kinds.error().display();
    if (job.differential) {
        if (auto pruned = stream.prune(); !pruned) {
            support::log::error(log_targets::kJobs, "Cannot prune differential records: {}", pruned.error().display());
        }
    }

    auto outcome = upload_survey_results(UploadRequest{
        .parts = parts_of(stream),
        .images = temp_image_queries(),
        .authenticator = job.authenticator,
        .scan_id = job.scan_id,
        .output = &saved.data,
        .api = job.api.get(),
        .db = db,
        .look_ahead = job.look_ahead,
    });
    if (!outcome.result) return outcome.result.error().display();

    if (!job.differential) {
        if (auto pruned = stream.prune(); !pruned) {
            support::log::error(log_targets::kJobs, "Could not prune temp records: {}", pruned.error().display());
        }
    }
    survey::save_to_db::write_saved_rows(db, saved.rows, outcome.report.failed_kinds);
    if (auto merged = merge_delivered(db, outcome.report); !merged) {
        support::log::error(log_targets::kJobs, "Could not merge temp records: {}", merged.error().display());
    }
    stream.remove_temp_tables();
    support::log::info(log_targets::kJobs, "Results sent, scan is complete");
    return std::nullopt;
}

}  // namespace

void upload_and_record(survey::SurveyContext context, const UploadJob& job, const std::optional<flow::NodeLink>& link) {
    support::log::info(log_targets::kScan, "Saving survey results");
    const std::optional<DbHandle> db = context.db;
    if (!db) {
        support::log::info(log_targets::kScan, "Uploading survey");
        support::log::error(log_targets::kScan, "{}", kNoDatabase);
        send_or_log(link, InspectionEvent::error(std::string(kNoDatabase)));
        send_or_log(link, InspectionEvent::finished());
        return;
    }
    auto saved = survey::save_to_db::save_results(std::move(context), job.differential);
    support::log::info(log_targets::kScan, "Uploading survey");
    const auto failure = saved ? upload_saved(std::move(*saved), *db, job) : std::optional(saved.error().display());
    if (failure) {
        support::log::error(log_targets::kScan, "Unable to upload scan results: {}", *failure);
        send_or_log(link, InspectionEvent::error("Unable to upload scan results: " + *failure));
    }
    send_or_log(link, InspectionEvent::finished());
}

void thread_main(ScanTask task) {
    // Counted from its start to its end, so an incremental scan beside it
    // leaves the temp tables to it.
    const FullScanRunning running;
    const std::optional<flow::NodeLink> link(std::move(task.link));
    survey::SurveyContext context(std::move(task.config), task.db, flow::NodeLink::clone(link));
    context.survey.info.authenticator = task.authenticator;
    context.survey.info.scanId = task.scan_id;
    // What was collected before a failure goes on to the hand-shake. A Stop
    // that ended the survey was queued on this thread's link as well, so the
    // hand-shake reads it and refuses.
    if (auto surveyed = survey::run_inspections(context); !surveyed) {
        support::log::error(log_targets::kScan, "{}", surveyed.error().display());
    }

    if (!wait_for_upload_approval(link, false)) {
        support::log::error(log_targets::kScan, "Cannot wait for upload authorization");
        return;
    }
    upload_and_record(std::move(context),
                      UploadJob{.authenticator = std::move(task.authenticator),
                                .scan_id = std::move(task.scan_id),
                                .differential = task.differential,
                                .api = std::move(task.api)},
                      link);
}

}  // namespace agent::jobs::scan
