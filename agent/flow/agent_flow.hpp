#pragma once
// The service loop: its state, the start, one pass, and the job-activity
// record shared with the job threads.
//
// `run` keeps the main thread: it starts (database, State row, configuration
// revision) and then repeats a pass every 100 ms. A pass is a fixed list of
// steps, each a function of the loop state, ending with the drain of the
// workers' signals and the sleep. Time and sleeping go through the clock of
// support/time.hpp, so tests drive `start` and `pass` without waiting.
//
// Locks: the `SharedApi` mutex is held for one whole client operation; the
// `JobActivity` lock only for single reads or writes. When both are needed the
// `SharedApi` mutex is taken first, never the reverse, and the `JobActivity`
// lock is never held across a server call.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/api/api_client.hpp"
#include "agent/config/agent_config.hpp"
#include "agent/db/database.hpp"
#include "agent/flow/job_activity.hpp"
#include "agent/flow/nodes.hpp"
#include "agent/flow/rts_handles.hpp"
#include "agent/rts/memory.hpp"
#include "agent/rts/process.hpp"
#include "support/channel.hpp"
#include "support/time.hpp"

namespace agent::flow {

// The state of the current survey as the progress reports give it: the survey
// and the real-time variant of each state.
enum class SurveyStatus {
    StartingUp,
    StartingUpRts,
    Running,
    RunningRts,
    ReadyToSend,
    ReadyToSendRts,
    Waiting,
    WaitingRts,
};

// "Starting Up", "Running", "Ready to Send Results", "Waiting" (one per pair).
std::string_view survey_status_text(SurveyStatus status);

// The REST client shared by the loop and the job threads; hold `mutex` for one
// whole client operation.
struct SharedApi {
    std::mutex mutex;
    api::ApiClient client;

    explicit SharedApi(api::ApiClient c) : client(std::move(c)) {}
};

// The loop's state; only the main thread touches it.
struct AgentFlow {
    // A new hub, `config.file_retrieval_jobs()` free slots, started now.
    AgentFlow(config::AgentConfig config, std::shared_ptr<SharedApi> api, std::string hostname);

    std::shared_ptr<SharedApi> api;
    // The loop's own copy; the start may raise its interval.
    config::AgentConfig config;
    // Sent in the first status report of a survey ("Unknown" when absent).
    std::string hostname;
    // Due times are instants of the monotonic clock (support/time.hpp), so a
    // wall clock that is set back or forward moves none of them.
    support::MonotonicTime started;
    // Receives every worker signal.
    NodeHub hub;
    // (step number, step name) reports waiting for the next batch report.
    std::deque<std::pair<std::uint32_t, std::string>> step_updates;
    std::shared_ptr<JobActivity> activity;
    // The current survey: when it was dispatched, its scan id, step, last
    // step number reported, number of steps and authenticator.
    std::optional<support::MonotonicTime> scan_started;
    std::optional<std::string> scan_id;
    std::optional<std::string> step;
    std::optional<std::uint32_t> completed;
    std::optional<std::uint32_t> total;
    std::optional<std::string> authenticator;
    SurveyStatus status = SurveyStatus::StartingUp;
    std::optional<RtsHandles> rts;
    // Until then the heartbeat compares no agent version.
    std::optional<support::MonotonicTime> evergreen_delay_until;
    // Absent: no daily maintenance in this process.
    std::optional<support::MonotonicTime> next_maintenance;
    // The wait after a failed daily maintenance: 0 after a success, then
    // 60 s doubling up to an hour.
    std::chrono::seconds maintenance_backoff{0};
    // When the last rotation began (absent: the first pass rotates).
    std::optional<support::MonotonicTime> last_log_rotation;
    // A self-update job has been dispatched and has not given up.
    bool updating = false;
    // The end of the last heartbeat step plus its jitter; the next heartbeat
    // is due `interval` seconds later. Absent: due at once.
    std::optional<support::MonotonicTime> last_heartbeat;
    // The number the next dispatched job gets (0 is no job), and the numbers
    // of the latest survey (full or incremental) and response job: signals of
    // older ones are dropped by the drain.
    JobNumber next_job = 1;
    JobNumber survey_job = 0;
    JobNumber response_job = 0;
    // Absent when the start could not open it; every step that needs it is
    // skipped then.
    std::optional<agent::db::Database> db;
};

// Some file retrieval, scan or response job is running.
bool is_busy(const AgentFlow& flow);

// The start: "Agent has started", the database, the real-time threads, the
// configuration revision, the first maintenance.
void start(AgentFlow& flow);
// One pass of the loop, its 100 ms sleep included.
void pass(AgentFlow& flow);
// Handles the worker signals queued now (later ones wait for the next pass).
void drain_signals(AgentFlow& flow);
// The start, then passes for ever: it never returns (the time to live ends
// the process).
void run(AgentFlow flow);

// The bodies the start runs on "rts-process" and "rts-memscan".
struct RtsThreadBodies {
    std::function<void(rts::process::ControlReceiver, config::AgentConfig, agent::db::DbHandle)> process;
    std::function<void(agent::db::DbHandle, rts::memory::ControlReceiver)> memory;
};

// Test seam: while set, the start runs these bodies on the two real-time
// threads in place of the real ones (which watch the whole host). Nothing:
// the real bodies.
void override_rts_thread_bodies(std::optional<RtsThreadBodies> bodies);
// Test seam: while set, both real-time threads fail to start with this error,
// as when the system has no resources left for a thread. Nothing: real starts.
void override_rts_thread_start_failure(std::optional<std::errc> error);

}  // namespace agent::flow
