#pragma once
// The heartbeat with its job dispatch, and the survey status reports.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "agent/flow/agent_flow.hpp"
#include "agent/jobs/agent_job.hpp"

namespace agent::flow {

// The heartbeat is due: never sent yet, or `interval` seconds have passed
// since `last_heartbeat` (on the monotonic clock; saturating).
bool heartbeat_due(const AgentFlow& flow);

// Pass step 3: when due, the heartbeat, its reply and the dispatch of its
// jobs, then the next due time with 0-4 s of jitter.
void heartbeat_step(AgentFlow& flow);

// Pass step 2: one survey status report when a job runs and a report is due.
void send_survey_status(AgentFlow& flow);

// Stops comparing agent versions for 24 hours, with DEBUG "Delaying evergreen
// check for 24 hours" under `target`: after a failed batch that held a
// self-update, and after a self-update that gave up.
void delay_version_check(AgentFlow& flow, std::string_view target);

// The jitter after each heartbeat: a whole number of seconds, 0 to 4, from a
// per-thread generator. Tests install their own draw (empty: the real one).
std::uint32_t heartbeat_jitter_seconds();
void set_jitter_override(std::function<std::uint32_t()> draw);
// Seeds the calling thread's generator, so a test can repeat its draws.
void seed_jitter(std::uint32_t seed);

namespace execute_jobs {

// Fresh for each non-empty job list.
struct BatchFlags {
    bool update_seen = false;
    bool had_full_scan = false;
    bool had_incremental_scan = false;
    bool busy = false;
    bool updating = false;
};

// Dispatches a job list in order ("Running {} jobs"), stopping at the first
// job that fails; then the evergreen delay after a failure with a
// self-update in it, or the authenticator and retention after a success.
void run_jobs(std::vector<agent::jobs::AgentJob> jobs, AgentFlow& flow);

// Dispatches one job: bookkeeping, the up-front completion report, a
// numbered link, then `agent::jobs::execute`; its failure text.
[[nodiscard]] std::expected<void, std::string> execute_job(agent::jobs::AgentJob job, BatchFlags& flags,
                                                           AgentFlow& flow);

}  // namespace execute_jobs

}  // namespace agent::flow
