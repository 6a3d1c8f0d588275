/*
 * Routes each job by its kind to the code that carries it out, either directly on the caller's
 * thread or on a detached one. For the threaded kinds a helper gathers what the thread needs into
 * a task or closure that owns it, so the thread refers to nothing on the caller's stack once
 * execute has returned. A thread that fails to start is logged and reported through the activity
 * object, not through the return value. The thread starts share one atomic, which tests set to
 * force that failure path.
 */
#include "agent/jobs/execute.hpp"

#include <atomic>
#include <string_view>
#include <utility>

#include "agent/jobs/detached_thread.hpp"
#include "agent/jobs/log_targets.hpp"
#include "support/log.hpp"

namespace agent::jobs {

namespace {

// 0: threads start for real; otherwise the errno every start fails with.
std::atomic<int> g_start_failure{0};

// The name is kept as a bare pointer and read on the new thread, so it must outlive the call; the
// callers pass string literals or nullptr.
template <class Body>
std::expected<void, std::string> start_job_thread(const char* name, Body body) {
    // Read afresh at each start, so a changed override affects later starts and leaves running
    // threads alone.
    return jobs::start_detached(name, std::move(body), g_start_failure.load());
}

// A job thread that could not start: logged under the kind's target, and the
// job ends here.
void start_failed(std::string_view target, const std::string& text, flow::JobActivity& activity) {
    // The text goes in as an argument and not as the format string, so braces in it are harmless.
    support::log::error(target, "{}", text);
    // The thread body never ran, so the end of the job has to be signalled from here.
    activity.end_job();
}

std::expected<void, std::string> execute_scan(const ScanJob& job, config::AgentConfig config, flow::NodeLink link,
                                              SharedApiPtr api, std::optional<DbHandle> db,
                                              flow::JobActivity& activity) {
    // Has to happen before config is moved into the task, because the thread reads the survey
    // options from there.
    config.options.survey = survey_options_from_scan(job);
    // The optional texts are only written out when the line is.
    if (support::log::enabled(support::log::Level::Debug, log_targets::kScan)) {
        support::log::debug(log_targets::kScan, "Executing {} for id {} using authenticator {}",
                            job.differential.value_or(false) ? "differential scan" : "scan",
                            support::debug_optional(job.scan_id), support::debug_optional(job.authenticator));
    }
    scan::ScanTask task{
        .config = std::move(config),
        .link = std::move(link),
        .authenticator = job.authenticator,
        .scan_id = job.scan_id,
        .differential = job.differential.value_or(true),
        .db = std::move(db),
        .api = std::move(api),
    };
    // The closure is mutable so that the thread can move the task on into thread_main, which takes
    // it by value. If the start fails, the task is destroyed along with the closure.
    if (auto started = start_job_thread("scan", [task = std::move(task)]() mutable { scan::thread_main(std::move(task)); });
        !started) {
        start_failed(log_targets::kScan, started.error(), activity);
    }
    // Success even when the thread did not start: that failure is already logged and the job
    // ended.
    return {};
}

std::expected<void, std::string> execute_incremental(const IncrementalScanJob& job, const config::AgentConfig& config,
                                                     flow::NodeLink link, SharedApiPtr api,
                                                     std::optional<DbHandle> db, flow::JobActivity& activity) {
    // The task holds a plain handle, not an optional one, so without a database the job is ended
    // at once and counts as success.
    if (!db) {
        activity.end_job();
        return {};
    }
    if (job.authenticator && job.scan_id) {
        support::log::trace(log_targets::kIncrementalScan, "Using authenticator {}, scanId {}", *job.authenticator, *job.scan_id);
    }
    incremental_scan::IncrementalTask task{
        .id = job.id,
        .api_url = config.api_url(),
        .authenticator = job.authenticator,
        .scan_id = job.scan_id,
        .link = std::move(link),
        .api = std::move(api),
        .db = std::move(*db),
    };
    if (auto started = start_job_thread("incremental",
                                      [task = std::move(task)]() mutable { incremental_scan::thread_main(std::move(task)); });
        !started) {
        start_failed(log_targets::kIncrementalScan, started.error(), activity);
    }
    return {};
}

std::expected<void, std::string> execute_response(const ResponseJob& job, config::AgentConfig config,
                                                  flow::NodeLink link, SharedApiPtr api, std::optional<DbHandle> db,
                                                  flow::JobActivity& activity) {
    // The job is copied whole, since the thread can outlive the caller's object behind the
    // reference.
    response::ResponseTask task{
        .job = job,
        .config = std::move(config),
        .link = std::move(link),
        .api = std::move(api),
        .db = std::move(db),
    };
    if (auto started =
            start_job_thread("response", [task = std::move(task)]() mutable { response::thread_main(std::move(task)); });
        !started) {
        start_failed(log_targets::kResponse, started.error(), activity);
    }
    return {};
}

// Takes the shared pointer instead of a plain reference because the thread needs its own share of
// the activity to leave the end notice after execute has returned.
std::expected<void, std::string> execute_update(const UpdateJob& job, config::AgentConfig config, SharedApiPtr api,
                                                const ActivityPtr& activity) {
    // The closure copies activity, so the failure branch below can still use it.
    auto started = start_job_thread(nullptr, [config = std::move(config), api = std::move(api), version = job.version,
                                            activity]() mutable {
        evergreen::thread_main(std::move(config), std::move(api), std::move(version), std::move(activity));
    });
    if (!started) {
        // The update ended without handing over, like any failed update.
        support::log::error(log_targets::kEvergreen, "{}", started.error());
        activity->notice_update_ended();
    }
    return {};
}

}  // namespace

// The enumerators of std::errc have errno values, so resource_unavailable_try_again is stored as
// EAGAIN and start_detached throws with that code. The setting stays until the next call; an empty
// optional stores 0, which brings back real starts.
void override_thread_start_failure(std::optional<std::errc> error) {
    g_start_failure.store(error ? static_cast<int>(*error) : 0);
}

std::expected<void, std::string> execute(AgentJob job, config::AgentConfig config, flow::NodeLink link,
                                         SharedApiPtr api, std::optional<DbHandle> db, ActivityPtr activity) {
    // Arguments are moved only within the one branch that runs. The kinds carried out on this
    // thread get references instead, which stay valid until they return.
    switch (job.kind()) {
        case AgentJob::Kind::FullScan:
            return execute_scan(job.as<ScanJob>(), std::move(config), std::move(link), std::move(api), std::move(db),
                                *activity);
        case AgentJob::Kind::IncrementalScan:
            return execute_incremental(job.as<IncrementalScanJob>(), config, std::move(link), std::move(api),
                                       std::move(db), *activity);
        case AgentJob::Kind::Registration:
            return register_job::run(config, *api);
        case AgentJob::Kind::FileRetrieval:
            return file_retrieval::run(job.as<FileRetrievalJob>(), link, *api);
        case AgentJob::Kind::Uninstall:
            return uninstall::run(job.as<UninstallJob>(), config);
        case AgentJob::Kind::Install:
            return install::run(job.as<InstallJob>(), config, *api);
        case AgentJob::Kind::Update:
            return execute_update(job.as<UpdateJob>(), std::move(config), std::move(api), activity);
        case AgentJob::Kind::FetchLogs:
            fetch_logs::run(job.as<FetchLogsJob>(), config, *api);
            return {};
        case AgentJob::Kind::Response:
            return execute_response(job.as<ResponseJob>(), std::move(config), std::move(link), std::move(api),
                                    std::move(db), *activity);
    }
    // A kind with no case above would end up here and count as success.
    return {};
}

}  // namespace agent::jobs
