#pragma once
// The real-time process thread "rts-process": while switched on, one row of
// rts_process per program start (executable, command line, owner, parents,
// digests, package), at most once an hour per executable, path and command
// line.
//
// The thread body is a thin loop over `ProcessMonitor`: it takes each exec
// event from its channel and hands it to `handle_event`, which reads at most
// one control message and judges the event. When the listener reports that
// the kernel dropped events while monitoring was on, `resync` walks /proc and
// judges the programs that started since shortly before the loss.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/config/agent_config.hpp"
#include "agent_types/db/handle.hpp"
#include "agent_types/survey/hash_cache.hpp"
#include "agent_types/survey/package_lookup.hpp"
#include "agent_types/survey/process.hpp"
#include "platforms/linux/processes/exec_listener.hpp"
#include "support/channel.hpp"
#include "support/host.hpp"
#include "support/time.hpp"
#include "user_resolver/user_resolver.hpp"

namespace agent::rts::process {

// On/off messages from the service loop; an absent value changes nothing.
using ControlReceiver = support::Receiver<std::optional<bool>>;
using linux_survey::processes::ExecEvent;

// What became of one event.
enum class Outcome {
    SwitchedOff,      // monitoring was off
    OwnChild,         // the agent itself started the program
    NoPath,           // no executable path (the program had usually ended)
    Recorded,         // a new row
    AlreadyRecorded,  // an equal row from the last hour
    CheckFailed,      // the existence check failed; the item was dropped
    SaveFailed,       // the insert failed
};
std::string_view outcome_name(Outcome outcome);

// Time since boot, suspended time included (CLOCK_BOOTTIME).
using BootClock = std::function<std::chrono::nanoseconds()>;
std::chrono::nanoseconds boot_clock_now();

// How long after a resync the next may run, however often events are lost.
inline constexpr std::chrono::seconds RESYNC_MIN_INTERVAL{10};
// A resync also judges programs that started this long before its window.
inline constexpr std::chrono::seconds RESYNC_MARGIN{2};
// Queued events handed to the package verifier as one hint.
inline constexpr std::size_t PREFETCH_BATCH = 256;
// The pause when no event is waiting.
inline constexpr std::chrono::milliseconds IDLE_SLEEP{100};

// Everything the monitor reads from outside, replaceable by tests.
struct MonitorOptions {
    support::HostRoot root = support::HostRoot::real();
    // Absent: getpid().
    std::optional<std::uint32_t> own_pid;
    // Empty: `boot_clock_now`.
    BootClock boot_clock;
    // The wall-clock time of boot; absent: `agent_types::BOOT_TIME()`.
    std::optional<support::UtcTime> boot_time;
    // Clock ticks per second of /proc/<pid>/stat; 0: sysconf(_SC_CLK_TCK).
    long clock_ticks = 0;
    // The listener's lost-event count; null: the process-wide one.
    std::atomic<std::uint64_t>* overflows = nullptr;
    // The verifier; empty: `detect_package_manager` with the real-time bound.
    std::function<std::unique_ptr<agent_types::survey::PackageLookup>()> make_verifier;
    // Told each judged event's outcome (resynchronised ones too).
    std::function<void(const ExecEvent&, Outcome)> observer;
};

// The state of "rts-process" and the judgement of each event.
class ProcessMonitor {
public:
    ProcessMonitor(ControlReceiver control, config::AgentConfig config, agent_types::db::DbHandle db,
                   MonitorOptions options = {});

    // One taken event: reads at most one control message (a switch applies to
    // this event), then judges the event unless monitoring is off. `taken_at`
    // is the boot-clock instant the event left its channel (absent: now).
    Outcome handle_event(ExecEvent event, std::optional<std::chrono::nanoseconds> taken_at = std::nullopt);

    // Compares the overflow counter with the last value seen and runs a
    // pending resynchronisation when it is due. Called at every turn.
    void resync();

    bool enabled() const { return enabled_; }
    // Hands paths about to be judged to the verifier as a hint (only while
    // on and when package lookups are made at all).
    void prefetch(std::span<const std::string> paths);

private:
    // Judges an event without reading a control message.
    Outcome judge(const ExecEvent& event);
    Outcome judge_and_tell(const ExecEvent& event);
    agent_types::survey::process::SurveyProcess build_item(const ExecEvent& event);
    void run_window(std::chrono::nanoseconds window_start);
    std::chrono::nanoseconds boot_now() const;

    ControlReceiver control_;
    config::AgentConfig config_;
    agent_types::db::DbHandle db_;
    MonitorOptions options_;
    std::uint32_t own_pid_;
    user_resolver::UserResolverState resolver_;
    agent_types::survey::HashCache cache_;
    std::unique_ptr<agent_types::survey::PackageLookup> verifier_;
    bool enabled_ = false;

    // Boot-clock instants: the newest taken event and the last switch-on.
    std::chrono::nanoseconds newest_take_{0};
    std::chrono::nanoseconds last_switch_on_{0};
    std::uint64_t overflows_seen_ = 0;
    std::optional<std::chrono::nanoseconds> pending_start_;
    std::optional<support::MonotonicTime> last_resync_;
};

// Starts the event source: by default a detached thread running
// `exec_listener_thread`. An error text when it cannot be started.
using ListenerStart = std::function<std::optional<std::string>()>;

struct ThreadOptions {
    MonitorOptions monitor;
    // Empty: the real listener on a detached thread.
    ListenerStart start_listener;
    // Null: `process_event_sender()` and `exec_queue_count()`.
    const linux_survey::processes::ExecEventSlot* slot = nullptr;
    linux_survey::processes::ExecQueueCount* queue_count = nullptr;
};

// The thread body with its seams: returns when the listener cannot be
// started or when `stop` is requested (checked once a turn).
void run(ControlReceiver control, config::AgentConfig config, agent_types::db::DbHandle db, ThreadOptions options,
         std::stop_token stop = {});

// The body of "rts-process". Never returns (except when the exec listener
// cannot be started).
void thread_main(ControlReceiver control, config::AgentConfig config, agent_types::db::DbHandle db);

}  // namespace agent::rts::process
