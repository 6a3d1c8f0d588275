#include "agent/flow/agent_flow.hpp"

#include <atomic>
#include <limits>
#include <mutex>

#include "agent/flow/heartbeat.hpp"
#include "agent/flow/housekeeping.hpp"
#include "agent/jobs/detached_thread.hpp"
#include "agent_types/db/client.hpp"
#include "agent_types/signals.hpp"
#include "support/command.hpp"
#include "support/log.hpp"

namespace agent::flow {

namespace {

constexpr std::string_view LOG_TARGET = "agent::flow";
// The shortest heartbeat interval a configuration keeps after its first start.
constexpr std::uint64_t MIN_INTERVAL_SECONDS = 120;
constexpr auto PASS_SLEEP = std::chrono::milliseconds(100);

using agent_types::signals::InspectionEvent;

std::uint32_t saturate_u32(std::uint64_t value) {
    return value > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                             : static_cast<std::uint32_t>(value);
}

// ---- start ----

void open_store(AgentFlow& flow) {
    // The opener logs its own refusals; the loop goes on without a store.
    auto db = agent::db::open_database(flow.config);
    if (!db) return;
    flow.db = std::move(*db);
    if (auto cleared = agent_types::db::client::clear_leftover_temp_rows(flow.db->handle()); !cleared) {
        support::log::error(LOG_TARGET, "{}", cleared.error().display());
    }
}

// The real-time threads' seams: replaced bodies and a forced start failure
// (an errno, 0: none).
std::mutex& rts_seam_mutex() {
    static std::mutex m;
    return m;
}
std::optional<RtsThreadBodies>& rts_bodies_override() {
    static auto* bodies = new std::optional<RtsThreadBodies>();
    return *bodies;
}
std::atomic<int> g_rts_start_failure{0};

RtsThreadBodies rts_thread_bodies() {
    std::lock_guard lock(rts_seam_mutex());
    if (auto& bodies = rts_bodies_override()) return *bodies;
    return {.process = rts::process::thread_main, .memory = rts::memory::thread_main};
}

void start_rts(AgentFlow& flow) {
    if (flow.config.options.no_rts) return;
    if (!flow.db) {
        // The threads keep their findings in the store.
        support::log::error(LOG_TARGET, "Cannot enable RTS without a database");
        return;
    }
    support::log::info(LOG_TARGET, "Enabling RTS");
    const auto bodies = rts_thread_bodies();
    auto [process_tx, process_rx] = support::channel<std::optional<bool>>();
    auto [memory_tx, memory_rx] = support::channel<std::optional<bool>>();
    // Neither thread is ever joined: each owns what it uses (its receiver,
    // its own handle, the process thread its own configuration copy).
    auto process_started = jobs::start_detached(
        "rts-process",
        [body = bodies.process, rx = std::move(process_rx), config = flow.config.clone(),
         db = flow.db->handle()]() mutable { body(std::move(rx), std::move(config), std::move(db)); },
        g_rts_start_failure.load());
    if (!process_started) support::log::error("agent::rts::process", "{}", process_started.error());
    auto memory_started = jobs::start_detached(
        "rts-memscan",
        [body = bodies.memory, rx = std::move(memory_rx), db = flow.db->handle()]() mutable {
            body(std::move(db), std::move(rx));
        },
        g_rts_start_failure.load());
    if (!memory_started) support::log::error("agent::rts::memory", "{}", memory_started.error());
    // A thread that did not start leaves its sender here all the same; sends
    // to it fail and are logged by the switch.
    flow.rts = RtsHandles{
        .db = flow.db->handle(),
        .config = flow.config.clone(),
        .process = std::move(process_tx),
        .memory = std::move(memory_tx),
    };
    support::log::info(LOG_TARGET, "RTS Enabled");
}

// The first start of an installation's configuration: raise a short heartbeat
// interval, write the file again in the current form and remember that in the
// State row, so it happens once.
void update_config_revision(AgentFlow& flow) {
    if (!flow.db) return;
    const auto handle = flow.db->handle();
    auto state = agent_types::db::client::load_state(handle);
    if (!state) {
        support::log::error(LOG_TARGET, "Couldn't get state: {}", state.error().display());
        return;
    }
    if (state->config_file_revision.value_or(0) != 0) return;
    if (flow.config.interval() < MIN_INTERVAL_SECONDS) flow.config.options.interval = MIN_INTERVAL_SECONDS;
    if (auto saved = flow.config.save(); !saved) support::log::error(LOG_TARGET, "{}", saved.error().display());
    auto updated = agent_types::db::client::update_state(
        handle, [](agent_types::db::state::State& s) { s.config_file_revision = 1; });
    if (!updated) support::log::error(LOG_TARGET, "{}", updated.error().display());
}

void sleep_between_passes(AgentFlow&) { support::sleep_for(PASS_SLEEP); }

// ---- drain ----

void handle_inspection_event(AgentFlow& flow, const InspectionEvent& event) {
    using Tag = InspectionEvent::Tag;
    switch (event.tag()) {
        case Tag::UpdateStep: {
            const std::uint32_t number = saturate_u32(event.count());
            flow.step_updates.emplace_back(number, event.text());
            flow.step = event.text();
            flow.completed = number;
            break;
        }
        case Tag::UpdateStepName:
            flow.step = event.text();
            break;
        case Tag::UpdateTotalSteps:
            flow.total = saturate_u32(event.count());
            break;
        case Tag::ShortCircuit:
            break;
        case Tag::ReadyToUpload:
        case Tag::ReadyToUploadRTS:
            support::log::debug(LOG_TARGET, "Notifying API survey results are ready for upload");
            flow.status = SurveyStatus::ReadyToSend;
            // The next pass finds the heartbeat due and reports at once.
            flow.last_heartbeat.reset();
            break;
        case Tag::Finished:
            support::log::debug(LOG_TARGET, "Survey inspection complete");
            flow.activity->end_job();
            flow.step.reset();
            break;
        case Tag::Error:
            flow.activity->end_job();
            flow.step.reset();
            if (const auto& message = event.error_message()) {
                support::log::error(LOG_TARGET, "An error occurred and inspection ended: {}", *message);
            } else {
                support::log::error(LOG_TARGET, "An unknown error occurred and inspection ended");
            }
            break;
    }
}

void handle_signal(AgentFlow& flow, const WorkerSignal& signal) {
    using Tag = WorkerSignal::Tag;
    switch (signal.tag()) {
        case Tag::InspectionSignal:
            support::log::trace(LOG_TARGET, "Received signal from inspection worker: {}",
                                signal.inspection_event().debug());
            handle_inspection_event(flow, signal.inspection_event());
            break;
        case Tag::FileRetrievalSignal:
            flow.activity->give_slot(flow.config.file_retrieval_jobs());
            break;
        case Tag::ResponseSignal:
            support::log::debug(LOG_TARGET, "Response action complete");
            flow.activity->end_job();
            break;
        case Tag::LoadedExtensions:
        case Tag::Stop:
        case Tag::PerformUpload:
        case Tag::Dummy:
        case Tag::Error:
            break;
    }
}

// A survey's events and a response job's end count only from the latest job
// of that kind: a cancelled scan goes on until it reads its Stop, and its late
// events would steer the next one. File retrievals are counted whoever sends.
bool from_earlier_job(const AgentFlow& flow, JobNumber job, const WorkerSignal& signal) {
    switch (signal.tag()) {
        case WorkerSignal::Tag::InspectionSignal: return job != flow.survey_job;
        case WorkerSignal::Tag::ResponseSignal: return job != flow.response_job;
        default: return false;
    }
}

}  // namespace

std::string_view survey_status_text(SurveyStatus status) {
    switch (status) {
        case SurveyStatus::StartingUp:
        case SurveyStatus::StartingUpRts:
            return "Starting Up";
        case SurveyStatus::Running:
        case SurveyStatus::RunningRts:
            return "Running";
        case SurveyStatus::ReadyToSend:
        case SurveyStatus::ReadyToSendRts:
            return "Ready to Send Results";
        case SurveyStatus::Waiting:
        case SurveyStatus::WaitingRts:
            return "Waiting";
    }
    return "Waiting";
}

AgentFlow::AgentFlow(config::AgentConfig config_, std::shared_ptr<SharedApi> api_, std::string hostname_)
    : api(std::move(api_)),
      config(std::move(config_)),
      hostname(std::move(hostname_)),
      started(support::monotonic_now()),
      activity(std::make_shared<JobActivity>(config.file_retrieval_jobs())) {}

bool is_busy(const AgentFlow& flow) { return flow.activity->busy(flow.config.file_retrieval_jobs()); }

void start(AgentFlow& flow) {
    support::log::info(LOG_TARGET, "Agent has started");
    open_store(flow);
    start_rts(flow);
    update_config_revision(flow);
    first_maintenance(flow);
}

void drain_signals(AgentFlow& flow) {
    // A self-update that gave up lets later ones through, a day from now.
    if (flow.activity->take_update_ended()) {
        flow.updating = false;
        delay_version_check(flow, LOG_TARGET);
    }
    flow.hub.drain([&](JobNumber job, const WorkerSignal& signal) {
        if (from_earlier_job(flow, job, signal)) {
            support::log::debug(LOG_TARGET, "Ignoring signal of an earlier job: {}", signal.debug());
            return;
        }
        handle_signal(flow, signal);
    });
}

void pass(AgentFlow& flow) {
    check_time_to_live(flow);
    send_survey_status(flow);
    heartbeat_step(flow);
    run_maintenance(flow);
    log_rotation::rotate_logs(flow);
    drain_signals(flow);
    support::collect_detached();
    sleep_between_passes(flow);
}

void run(AgentFlow flow) {
    start(flow);
    for (;;) pass(flow);
}

void override_rts_thread_bodies(std::optional<RtsThreadBodies> bodies) {
    std::lock_guard lock(rts_seam_mutex());
    rts_bodies_override() = std::move(bodies);
}

void override_rts_thread_start_failure(std::optional<std::errc> error) {
    g_rts_start_failure.store(error ? static_cast<int>(*error) : 0);
}

}  // namespace agent::flow
