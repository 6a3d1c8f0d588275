/*
 * Turns exec events into stored process rows and looks through the running processes when events
 * were lost. run takes events from the listener's queue in batches, hints their paths to the
 * package verifier, and passes them singly to handle_event, with a call of resync after each.
 * handle_event applies the on/off switch, and judge decides whether a row is stored. When the
 * overflow counter has moved, resync opens a time window, and run_window sends the processes
 * started in it through the same judgement. The window and the process starts are both measured
 * from boot, which makes them comparable.
 */
#include "agent/rts/process.hpp"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "agent_types/boot_time.hpp"
#include "agent_types/rts/process.hpp"
#include "platforms/linux/package_manager.hpp"
#include "platforms/linux/processes.hpp"
#include "support/log.hpp"

namespace agent::rts::process {

namespace {

constexpr std::string_view LOG_TARGET = "agent::rts::process";

namespace lp = linux_survey::processes;
namespace sp = agent_types::survey::process;
using std::chrono::nanoseconds;

std::unique_ptr<agent_types::survey::PackageLookup> real_verifier(const support::HostRoot& root) {
    linux_survey::package_manager::VerifierSettings settings;
    settings.md5sums_cache_bytes = linux_survey::package_manager::REALTIME_MD5SUMS_CACHE_BYTES;
    return linux_survey::package_manager::detect_package_manager(std::move(settings), root);
}

std::optional<std::string> owner_of(const user_resolver::UserResolverState& resolver, const std::string& uid) {
    // The names are refreshed for each lookup; when that fails the owner stays absent, and names
    // read earlier are not used.
    if (!user_resolver::refresh(resolver)) return std::nullopt;
    return resolver.name_by_uid.with([&](const user_resolver::NameByUid& names) -> std::optional<std::string> {
        const auto found = names.find(uid);
        if (found == names.end()) return std::nullopt;
        return found->second;
    });
}

std::optional<std::string> name_of(const std::optional<std::filesystem::path>& path) {
    if (!path) return std::nullopt;
    return lp::file_name_text(*path);
}

std::optional<std::string> raw_cmdline(std::uint32_t pid, const support::HostRoot& root) {
    // A process that has ended gives no text, which is_unexeced_fork takes as no match.
    auto bytes = support::read_host_file(root.path("/proc/" + std::to_string(pid) + "/cmdline"));
    if (!bytes) return std::nullopt;
    return lp::decode_cmdline(*bytes);
}

// `base` moved forward by `offset` (never negative).
support::UtcTime after(support::UtcTime base, nanoseconds offset) {
    constexpr std::int64_t NANOS = 1'000'000'000;
    // The parts below a second are added separately and carry over: a base with 700,000,000 ns
    // moved by 2.6 s gives 1,300,000,000 here, so the result gains 2 + 1 seconds and keeps
    // 300,000,000 ns.
    const std::int64_t nanos = static_cast<std::int64_t>(base.nanos) + offset.count() % NANOS;
    return support::UtcTime::from_unix(base.seconds + offset.count() / NANOS + nanos / NANOS,
                                       static_cast<std::uint32_t>(nanos % NANOS));
}

// A fork that did not exec: its executable and command line are its parent's.
bool is_unexeced_fork(const ExecEvent& event, const support::HostRoot& root) {
    // Whatever cannot be read or is missing answers false, so a doubtful process is analysed and
    // not skipped.
    if (!event.ppid || !event.exe_path || !event.command_line) return false;
    const auto parent_exe = lp::read_process_exe_text(*event.ppid, root);
    if (!parent_exe || *parent_exe != *event.exe_path) return false;
    const auto parent_cmdline = raw_cmdline(*event.ppid, root);
    return parent_cmdline && *parent_cmdline == *event.command_line;
}

}  // namespace

std::string_view outcome_name(Outcome outcome) {
    switch (outcome) {
        case Outcome::SwitchedOff: return "switched off";
        case Outcome::OwnChild: return "own child";
        case Outcome::NoPath: return "no path";
        case Outcome::Recorded: return "recorded";
        case Outcome::AlreadyRecorded: return "already recorded";
        case Outcome::CheckFailed: return "check failed";
        case Outcome::SaveFailed: return "save failed";
    }
    return "unknown";
}

nanoseconds boot_clock_now() {
    // This clock starts at boot and goes on during suspend, like the start ticks the kernel
    // reports for a process, so run_window can compare the two. The zeroed struct makes a failed
    // call read as zero.
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return std::chrono::seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec);
}

ProcessMonitor::ProcessMonitor(ControlReceiver control, config::AgentConfig config, agent_types::db::DbHandle db,
                               MonitorOptions options)
    : control_(std::move(control)),
      config_(std::move(config)),
      db_(std::move(db)),
      options_(std::move(options)),
      own_pid_(options_.own_pid.value_or(static_cast<std::uint32_t>(::getpid()))),
      resolver_(options_.root),
      cache_(agent_types::survey::HashCache::ClockFn{}, agent_types::survey::HashCache::kDefaultCapacity,
             agent_types::survey::HashCache::HashFn{}, agent_types::survey::HashCache::Index::Path),
      verifier_(options_.make_verifier ? options_.make_verifier() : real_verifier(options_.root)) {
    // The fallbacks are written into options_ so that later code can use them unchecked.
    // run_window divides by clock_ticks, which therefore has to end up above zero even when
    // sysconf gives no usable value.
    if (options_.overflows == nullptr) options_.overflows = &lp::exec_overflow_counter();
    if (options_.clock_ticks <= 0) options_.clock_ticks = ::sysconf(_SC_CLK_TCK);
    if (options_.clock_ticks <= 0) options_.clock_ticks = 100;
    // Only overflows after this point count as a loss; the counter may already stand above zero.
    overflows_seen_ = options_.overflows->load();
    // Gives resync a window start for a loss that is noticed before the first event was handled.
    newest_take_ = boot_now();
}

nanoseconds ProcessMonitor::boot_now() const {
    return options_.boot_clock ? options_.boot_clock() : boot_clock_now();
}

Outcome ProcessMonitor::handle_event(ExecEvent event, std::optional<nanoseconds> taken_at) {
    // Kept up to date while monitoring is off as well. resync starts a loss window at this time,
    // unless the last switch-on was later.
    newest_take_ = taken_at.value_or(boot_now());
    // At most one message is taken for each event, and that event is already judged under the new
    // state: the event that brings the switch-on is itself recorded. An empty message or a
    // repeated state changes nothing.
    if (auto message = control_.try_recv(); message && message->has_value() && **message != enabled_) {
        enabled_ = **message;
        support::log::info(LOG_TARGET, "Setting RTS status to {}", enabled_ ? "enabled" : "disabled");
        if (enabled_) {
            // The lower bound for the window start that resync picks, so that it does not reach
            // back to events taken before monitoring was on.
            last_switch_on_ = boot_now();
        } else {
            // A window still waiting would otherwise run after the next switch-on, with a start
            // from before the pause.
            pending_start_.reset();
        }
    }
    if (!enabled_) {
        if (options_.observer) options_.observer(event, Outcome::SwitchedOff);
        return Outcome::SwitchedOff;
    }
    return judge_and_tell(event);
}

Outcome ProcessMonitor::judge_and_tell(const ExecEvent& event) {
    // Live events and those made up by run_window both pass here, so the observer hears of either
    // kind, after the row was stored or refused.
    const Outcome outcome = judge(event);
    if (options_.observer) options_.observer(event, outcome);
    return outcome;
}

sp::SurveyProcess ProcessMonitor::build_item(const ExecEvent& event) {
    const auto& root = options_.root;
    sp::HostProcess record = sp::new_process_fields();
    record.path = event.exe_path;
    record.pid = event.pid.value_or(0);
    record.ppid = event.ppid.value_or(0);
    record.commandLine = event.command_line;
    record.uid = event.owner_uid;
    record.started = event.time;
    record.eventTime = event.time;
    if (record.uid) record.owner = owner_of(resolver_, *record.uid);
    // Read from the host at this moment and not from the event, so a parent that has ended
    // meanwhile may leave its path and name absent.
    record.parentPath = lp::read_process_exe_text(record.ppid, root);

    sp::SurveyProcess item = sp::replace_process_fields(sp::SurveyProcess::create(), std::move(record));
    item.process.parentProcessName = name_of(item.process.parentPath);
    const std::uint32_t grandparent = lp::read_process_ppid(item.process.ppid, root);
    item.process.grandParentProcessName = name_of(lp::read_process_exe_text(grandparent, root));
    // With no_intense_io the row carries no digests, file times, signature or package from these
    // steps; prefetch follows the same option.
    if (!config_.options.no_intense_io) {
        sp::fill_hashes(item, cache_, root);
        sp::fill_file_times(item, root);
        item = sp::fill_signature(std::nullopt, std::move(item));
        item = sp::fill_package(*verifier_, std::move(item));
    }
    if (!item.process.processName) item.process.processName = name_of(item.process.path);
    // Comes after the name fallback, and the identifiers follow, so that both work on the fields
    // filled above.
    item.process = sp::from_process_record(std::move(item.process));
    item.compute_ids();
    item.realTime = true;
    return item;
}

Outcome ProcessMonitor::judge(const ExecEvent& event) {
    // Tested first, so that the agent's own helpers cost no file reads or queries. Only direct
    // children match; what such a child starts is judged like other processes.
    if (event.ppid && *event.ppid == own_pid_) return Outcome::OwnChild;
    if (!event.exe_path) return Outcome::NoPath;
    const auto item = build_item(event);
    auto found = agent_types::rts::process::exists(db_, item);
    // A check without an answer is not taken as "absent": nothing is inserted, and the outcome
    // tells this case from a failed save.
    if (!found) {
        support::log::error(LOG_TARGET, "Cannot check RTS data: {}", found.error().display());
        return Outcome::CheckFailed;
    }
    if (*found) return Outcome::AlreadyRecorded;
    if (auto saved = agent_types::rts::process::insert(db_, item); !saved) {
        support::log::error(LOG_TARGET, "Cannot save RTS data: {}", saved.error().display());
        return Outcome::SaveFailed;
    }
    return Outcome::Recorded;
}

void ProcessMonitor::prefetch(std::span<const std::string> paths) {
    // In the other cases the hint would serve nothing, because the events are not judged or
    // build_item leaves the package step out.
    if (enabled_ && !config_.options.no_intense_io && !paths.empty()) verifier_->prefetch(paths);
}

void ProcessMonitor::resync() {
    const std::uint64_t overflows = options_.overflows->load();
    // Compared for any change and not counted: a move from 3 to 8 opens one window, not five.
    if (overflows != overflows_seen_) {
        overflows_seen_ = overflows;
        // A loss while off is only noted; one while a window is pending
        // keeps that window's start.
        if (enabled_ && !pending_start_) pending_start_ = std::max(newest_take_, last_switch_on_);
    }
    if (!enabled_ || !pending_start_) return;
    const auto now = support::monotonic_now();
    // The window stays pending when the last run was too recent. A later call picks it up, and
    // losses noticed until then fall into it.
    if (last_resync_ && now - *last_resync_ < RESYNC_MIN_INTERVAL) return;
    last_resync_ = now;
    const nanoseconds start = *pending_start_;
    // Cleared before the walk, which may take long. Overflows during the walk show up at the next
    // call as a change of the counter and open a window of their own.
    pending_start_.reset();
    run_window(start);
}

void ProcessMonitor::run_window(nanoseconds window_start) {
    const auto& root = options_.root;
    auto [sender, receiver] = support::channel<lp::by_proc::ProcMessage>();
    lp::by_proc::walk_proc_entries(std::move(sender), root);
    const std::vector<std::uint32_t> pids = lp::by_proc::receive_pids(receiver);

    const support::UtcTime boot_time = options_.boot_time.value_or(agent_types::BOOT_TIME());
    // The margin reaches back before the window, so processes whose events did arrive can turn up
    // again; they meet the existence check in judge before any insert.
    const nanoseconds earliest = window_start - RESYNC_MARGIN;
    const auto ticks_per_second = static_cast<std::uint64_t>(options_.clock_ticks);
    std::uint64_t analysed = 0;
    std::uint64_t recorded = 0;
    for (const std::uint32_t pid : pids) {
        // The pids were all collected beforehand, so a process may have ended by now; it then has
        // no start ticks and is passed over.
        const auto ticks = lp::read_process_start_ticks(pid, root);
        if (!ticks) continue;
        // At 100 ticks a second, 12345 ticks are 123 s and 45 ticks, that is 450,000,000 ns. Only
        // the remainder is multiplied, because a whole count above about 18 billion ticks would
        // overflow 64 bits.
        const nanoseconds started = std::chrono::seconds(*ticks / ticks_per_second) +
                                    nanoseconds((*ticks % ticks_per_second) * 1'000'000'000ull / ticks_per_second);
        if (started < earliest) continue;
        ExecEvent event = lp::read_exec_event(pid, root);
        // The walk finds running processes and not execs, so forks that still run their parent's
        // program have to be sorted out here; they raised no exec event that could have been lost.
        if (is_unexeced_fork(event, root)) continue;
        // The row is to tell when the process started, not when the walk came across it.
        event.time = after(boot_time, started);
        ++analysed;
        if (judge_and_tell(event) == Outcome::Recorded) ++recorded;
    }
    // Close to boot the margin can push the start below zero, which the helper does not accept, so
    // the logged time is not earlier than the boot.
    const support::UtcTime since = after(boot_time, std::max(earliest, nanoseconds{0}));
    support::log::info(LOG_TARGET, "Resynchronised after lost exec events: {} processes started since {} analysed, {} recorded",
                       analysed, support::format_utc_text(since), recorded);
}

void run(ControlReceiver control, config::AgentConfig config, agent_types::db::DbHandle db, ThreadOptions options,
         std::stop_token stop) {
    const lp::ExecEventSlot& slot = options.slot != nullptr ? *options.slot : lp::process_event_sender();
    lp::ExecQueueCount& count = options.queue_count != nullptr ? *options.queue_count : lp::exec_queue_count();

    auto [events_tx, events] = support::channel<ExecEvent>();
    // The sender is in place before the listener starts, so its first event already finds a queue.
    // The count is reset within the same access, because it now belongs to this new, empty queue.
    slot.with([&](std::optional<support::Sender<ExecEvent>>& sender) {
        sender = std::move(events_tx);
        count.reset();
    });
    if (options.start_listener) {
        // The hook hands back a text when it failed and nothing when the listener runs.
        if (auto failed = options.start_listener()) {
            support::log::error(LOG_TARGET, "Cannot start the exec listener: {}", *failed);
            return;
        }
    } else {
        try {
            // Nobody joins this thread: a stop request ends the loop below, not the listener.
            std::thread(lp::exec_listener_thread).detach();
        } catch (const std::system_error& e) {
            support::log::error(LOG_TARGET, "Cannot start the exec listener: {}", e.what());
            return;
        }
    }
    // Copied here because options.monitor is moved away on the next line.
    const BootClock boot_clock = options.monitor.boot_clock ? options.monitor.boot_clock : BootClock(boot_clock_now);
    ProcessMonitor monitor(std::move(control), std::move(config), std::move(db), std::move(options.monitor));

    auto take = [&]() -> std::optional<ExecEvent> {
        auto event = events.try_recv();
        if (!event) return std::nullopt;
        // Gives the event's bytes back to the queue's count. They are measured while the event is
        // still whole, before it is moved out.
        count.release(lp::exec_event_bytes(*event));
        return std::move(*event);
    };
    std::deque<std::pair<ExecEvent, nanoseconds>> queued;
    bool hinted = false;
    std::vector<std::string> paths;
    while (!stop.stop_requested()) {
        if (queued.empty()) {
            auto first = take();
            if (!first) {
                // Also called when idle, so that a loss is followed up, or a waiting window run,
                // even if no further event comes.
                monitor.resync();
                support::sleep_for(IDLE_SLEEP);
                continue;
            }
            // One time, read before the rest of the batch is taken, serves all of it. For those
            // later events it is rather too early than too late, so a loss window is not started
            // too late on their account.
            const nanoseconds taken_at = boot_clock();
            queued.emplace_back(std::move(*first), taken_at);
            while (queued.size() < PREFETCH_BATCH) {
                auto next = take();
                if (!next) break;
                queued.emplace_back(std::move(*next), taken_at);
            }
            hinted = false;
        }
        // What is already waiting goes to the verifier as one hint, so that
        // a burst of new paths costs one package lookup. The first event of
        // a burst may be the one that switches monitoring on.
        if (!hinted && queued.size() > 1 && monitor.enabled()) {
            // One hint for each batch. If the first of three events switches monitoring on, the
            // test fails on that turn and passes on the next, and the hint covers the two that are
            // left.
            hinted = true;
            paths.clear();
            for (const auto& [event, at] : queued) {
                if (!event.exe_path) continue;
                const std::string& text = event.exe_path->native();
                // Each path is passed once, in order of arrival. The plain search is enough
                // because a batch holds at most PREFETCH_BATCH events.
                if (std::find(paths.begin(), paths.end(), text) == paths.end()) paths.push_back(text);
            }
            monitor.prefetch(paths);
        }
        // Moved out first, since pop_front destroys the element.
        auto [event, taken_at] = std::move(queued.front());
        queued.pop_front();
        monitor.handle_event(std::move(event), taken_at);
        // Called after each event and not after each batch, so a loss is noticed while a burst is
        // still being worked off; RESYNC_MIN_INTERVAL limits how often that leads to a walk.
        monitor.resync();
    }
}

void thread_main(ControlReceiver control, config::AgentConfig config, agent_types::db::DbHandle db) {
    // Empty options select the shared event slot, the shared queue count and the detached listener
    // thread.
    run(std::move(control), std::move(config), std::move(db), ThreadOptions{});
}

}  // namespace agent::rts::process
