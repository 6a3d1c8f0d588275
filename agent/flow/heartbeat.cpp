/*
 * Asks the server for work when a heartbeat is due and dispatches the jobs of the reply.
 * heartbeat_step drives this: fetch_jobs sends the request and parses the answer under the client
 * lock, run_jobs walks the list, and execute_job records each job in the loop state before handing
 * it over. The client lock is released before dispatch, because execute_job takes the same mutex
 * for its completion report. How the batch ends decides what follows: authenticator and retention
 * work after a success, or a pause in version checks after a failure that involved an update.
 */
#include "agent/flow/heartbeat.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "agent/api/local_ip.hpp"
#include "agent/flow/due_time.hpp"
#include "agent/api/request.hpp"
#include "agent/host_statics.hpp"
#include "agent/jobs/agent_version.hpp"
#include "agent/jobs/execute.hpp"
#include "agent/metrics.hpp"
#include "agent_types/db/client.hpp"
#include "platforms/linux/os_description.hpp"
#include "platforms/linux/system_usage.hpp"
#include "support/log.hpp"
#include "support/time.hpp"

namespace agent::flow {

namespace {

constexpr std::string_view HEARTBEAT_FLOW_TARGET = "agent::flow";
constexpr std::string_view EXECUTE_JOBS_TARGET = "agent::flow::execute_jobs";
// How long a failed batch that held a self-update keeps the version check off.
constexpr std::uint64_t EVERGREEN_DELAY_SECONDS = 24 * 60 * 60;
constexpr std::uint32_t MAX_JITTER_SECONDS = 4;

using agent::jobs::AgentJob;
using Kind = agent::jobs::AgentJob::Kind;

// ---- jitter ----

std::mt19937& jitter_generator() {
    // Seeded once per thread, on first use, so a draw needs no lock.
    thread_local std::mt19937 generator{std::random_device{}()};
    return generator;
}

// Guards the override below, which all threads share, unlike the generator.
std::mutex jitter_override_mutex;
std::function<std::uint32_t()> jitter_override;

// ---- the request ----

api::ApiRequest heartbeat_request(const api::ApiClient& client, std::uint32_t free_slots,
                                  std::optional<std::string> current_job, std::optional<nlohmann::json> metrics) {
    agent_types::HostInfo host = linux_survey::os_description();
    host.set_fqdn_hostname();
    api::local_ip_for_url(client.config().api_url().value_or(""), host);

    api::ApiRequest request;
    request.hostInfo = std::move(host);
    request.token = client.config().agent_id;
    request.platform = agent::platform_name();
    request.acceptFileJobs = free_slots;
    request.currentJob = std::move(current_job);
    request.friendlyName = client.config().friendly_name();
    request.metrics = std::move(metrics);
    return request;
}

// Steps 1-9: the request, its tries and the reading of the reply, the client
// lock held from before the versioning test to the end of the reading.
std::expected<agent::jobs::JobsReply, std::string> fetch_jobs(AgentFlow& flow) {
    std::optional<nlohmann::json> metrics;
    // Gathered before the client lock is taken, so this work does not keep job threads waiting for
    // the client. Without a database the request carries no metrics.
    if (flow.db) metrics = agent::metrics::collect_metrics(flow.db->metrics, linux_survey::system_usage());

    std::lock_guard lock(flow.api->mutex);
    const bool versioning_allowed =
        flow.config.versioning_enabled() &&
        (!flow.evergreen_delay_until || *flow.evergreen_delay_until < support::monotonic_now());
    const std::uint32_t free_slots = flow.activity->free_slots();
    std::optional<std::string> current_job = flow.activity->current_job();

    api::ApiClient& client = flow.api->client;
    const api::ApiRequest request = heartbeat_request(client, free_slots, std::move(current_job), std::move(metrics));
    // The flag sent here follows the configuration alone. A running evergreen delay affects only
    // how the reply is read, through versioning_allowed.
    auto reply = client.heartbeat(request, !flow.config.versioning_enabled());
    if (!reply) return std::unexpected(reply.error().display());
    auto jobs = agent::jobs::jobs_from_reply(reply->status, reply->body, versioning_allowed,
                                             agent::jobs::agent_version());
    if (!jobs) return std::unexpected(jobs.error().display());
    return std::move(*jobs);
}

// After a batch that ran to its end: the authenticator of a registration is
// used up, and the store is trimmed as the batch's scans ask.
void after_successful_batch(AgentFlow& flow, const execute_jobs::BatchFlags& flags) {
    if (flow.config.authenticator()) {
        flow.config.clear_authenticator();
        // A failed save is logged and nothing more: retention still runs, and the loop's copy goes
        // on without the authenticator.
        if (auto saved = flow.config.save(); !saved) {
            support::log::error(EXECUTE_JOBS_TARGET, "{}", saved.error().display());
        }
    }
    if (!flow.db) return;
    support::log::trace(EXECUTE_JOBS_TARGET, "Applying database retention policy");
    const auto handle = flow.db->handle();
    const std::uint32_t hours = flow.config.retention_hours();
    // The two policies are independent: a batch with both kinds of scan runs both, and a failure
    // of the first does not stop the second.
    if (flags.had_incremental_scan) {
        if (auto r = agent_types::db::client::apply_rts_retention_policy(handle, hours); !r) {
            support::log::error(EXECUTE_JOBS_TARGET, "Unable to apply RTS retention: {}", r.error().display());
        }
    }
    if (flags.had_full_scan) {
        if (auto r = agent_types::db::client::apply_retention_policy(handle, hours); !r) {
            support::log::error(EXECUTE_JOBS_TARGET, "Unable to apply retention: {}", r.error().display());
        }
    }
    support::log::trace(EXECUTE_JOBS_TARGET, "Database retention policy applied");
}

// ---- bookkeeping of one dispatched job ----

template <class Survey>
void begin_survey(AgentFlow& flow, const Survey& job, SurveyStatus status, JobNumber number) {
    flow.activity->begin_job(job.authenticator);
    flow.status = status;
    flow.scan_started = support::monotonic_now();
    flow.authenticator = job.authenticator;
    flow.scan_id = job.scan_id;
    // What an earlier survey left must not be reported under this one.
    flow.step.reset();
    flow.step_updates.clear();
    flow.survey_job = number;
}

// Runs before the job is handed over, so the loop state already carries the job's number and
// status when its first signal is drained. Kinds in the last group change nothing here.
void record_dispatch(AgentFlow& flow, const AgentJob& job, JobNumber number) {
    switch (job.kind()) {
        case Kind::FullScan:
            begin_survey(flow, job.as<agent::jobs::ScanJob>(), SurveyStatus::StartingUp, number);
            break;
        case Kind::IncrementalScan:
            begin_survey(flow, job.as<agent::jobs::IncrementalScanJob>(), SurveyStatus::StartingUpRts, number);
            break;
        case Kind::FileRetrieval:
            // None free: the job runs all the same and gives back a slot it
            // never took, which the drain caps at the configured number.
            (void)flow.activity->take_slot();
            break;
        case Kind::Update:
            flow.updating = true;
            break;
        case Kind::Response:
            flow.activity->begin_job(job.as<agent::jobs::ResponseJob>().authenticator);
            flow.response_job = number;
            break;
        case Kind::Registration:
        case Kind::Uninstall:
        case Kind::Install:
        case Kind::FetchLogs:
            break;
    }
}

// Kinds whose completion is reported to the server at dispatch, before their outcome is known. The
// switch lists every kind without a default, so compilers can warn when a new one is left out.
bool reported_before_run(Kind kind) {
    switch (kind) {
        case Kind::FullScan:
        case Kind::IncrementalScan:
        case Kind::Uninstall:
        case Kind::Install:
        case Kind::FetchLogs:
            return true;
        case Kind::Registration:
        case Kind::FileRetrieval:
        case Kind::Update:
        case Kind::Response:
            return false;
    }
    return false;
}

}  // namespace

void delay_version_check(AgentFlow& flow, std::string_view target) {
    support::log::debug(target, "Delaying evergreen check for 24 hours");
    flow.evergreen_delay_until = later_by(support::monotonic_now(), EVERGREEN_DELAY_SECONDS);
}

bool heartbeat_due(const AgentFlow& flow) {
    if (!flow.last_heartbeat) return true;
    return support::monotonic_now() >= later_by(*flow.last_heartbeat, flow.config.interval());
}

std::uint32_t heartbeat_jitter_seconds() {
    {
        std::lock_guard lock(jitter_override_mutex);
        // Called with the mutex held, so an installed draw must not call this function or
        // set_jitter_override itself.
        if (jitter_override) return jitter_override();
    }
    std::uniform_int_distribution<std::uint32_t> seconds(0, MAX_JITTER_SECONDS);
    return seconds(jitter_generator());
}

void set_jitter_override(std::function<std::uint32_t()> draw) {
    std::lock_guard lock(jitter_override_mutex);
    jitter_override = std::move(draw);
}

void seed_jitter(std::uint32_t seed) { jitter_generator().seed(seed); }

void heartbeat_step(AgentFlow& flow) {
    if (!heartbeat_due(flow)) return;
    // A failed fetch still reaches the new due time below, so an unreachable server is tried again
    // after the interval, not on the next pass.
    if (auto reply = fetch_jobs(flow); !reply) {
        support::log::error(HEARTBEAT_FLOW_TARGET, "Could not fetch jobs: {}", reply.error());
    } else {
        if (flow.rts) agent::rts::set_status(*flow.rts, reply->monitored);
        execute_jobs::run_jobs(std::move(reply->jobs), flow);
    }
    // Counted from the end of the dispatch, so a slow batch pushes the next heartbeat back. With
    // an end at 100 s, a jitter of 3 and an interval of 60, the stored instant is 103 s and the
    // next heartbeat is due at 163 s.
    flow.last_heartbeat = later_by(support::monotonic_now(), heartbeat_jitter_seconds());
}

namespace execute_jobs {

void run_jobs(std::vector<agent::jobs::AgentJob> jobs, AgentFlow& flow) {
    // An empty list is not a successful batch: it neither clears the authenticator nor applies
    // retention.
    if (jobs.empty()) return;
    support::log::debug(EXECUTE_JOBS_TARGET, "Running {} jobs", jobs.size());
    BatchFlags flags;
    // A snapshot from before the first dispatch. If the agent was idle then, an update listed
    // after a scan in the same batch is still dispatched, although the scan has made it busy.
    flags.busy = is_busy(flow);
    flags.updating = flow.updating;
    std::expected<void, std::string> result;
    for (auto& job : jobs) {
        result = execute_job(std::move(job), flags, flow);
        // Later jobs of the list are dropped, while those already dispatched are left alone.
        if (!result) break;
    }
    if (result) {
        after_successful_batch(flow, flags);
        return;
    }
    support::log::error(EXECUTE_JOBS_TARGET, "Failed to execute all jobs: {}", result.error());
    // Only updates reached before the stop count. For the list update, scan with a failing scan
    // the delay starts; for scan, update with a failing scan it does not.
    if (flags.update_seen) {
        delay_version_check(flow, EXECUTE_JOBS_TARGET);
    }
}

std::expected<void, std::string> execute_job(agent::jobs::AgentJob job, BatchFlags& flags, AgentFlow& flow) {
    const Kind kind = job.kind();
    if (kind == Kind::Update) {
        flags.update_seen = true;
        if (flags.updating) {
            support::log::warn(EXECUTE_JOBS_TARGET,
                               "Received an update job while updating, could mean there is a problem");
        }
        // A skipped update counts as a success, so the batch goes on. It takes no job number and
        // leaves the loop state unchanged.
        if (flags.busy || flags.updating) return {};
    }
    if (kind == Kind::IncrementalScan) flags.had_incremental_scan = true;
    if (kind == Kind::FullScan) flags.had_full_scan = true;

    support::log::info(EXECUTE_JOBS_TARGET, "Executing {}", job.display_name());
    const JobNumber number = flow.next_job++;
    record_dispatch(flow, job, number);

    if (reported_before_run(kind)) {
        const std::string id = job.id();
        // Held for this block only, so the mutex is free again when the job is handed over with
        // the same shared client.
        std::lock_guard lock(flow.api->mutex);
        // A report that fails is logged and the job is still executed.
        if (auto done = flow.api->client.complete_job(id); !done) {
            support::log::error(EXECUTE_JOBS_TARGET, "Unable to complete API job {}: {}", id, done.error().display());
        }
    }

    // The link carries the number just recorded, by which the drain tells signals of the latest
    // survey or response from those of older ones.
    NodeLink link = new_link(flow.hub.registry(), number);
    std::optional<agent_types::db::DbHandle> db;
    if (flow.db) db = flow.db->handle();
    return agent::jobs::execute(std::move(job), flow.config, std::move(link), flow.api, std::move(db), flow.activity);
}

}  // namespace execute_jobs

}  // namespace agent::flow
