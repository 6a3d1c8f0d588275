/*
 * Sweeps the memory of the host's processes for injected images and stores the findings that are
 * not in the database yet. run holds the switch and the pauses, sweep walks the processes under a
 * budget, and record_inject completes and stores one finding. They share one RtsMemoryState, whose
 * recorded_injects set carries knowledge from one sweep to the next. Its keys begin with the
 * process key, which lets sweep drop the entries of processes that have ended.
 */
#include "agent/rts/memory.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include <sqlite3.h>

#include "agent/survey/memscan_step.hpp"
#include "agent_types/rts/memscan.hpp"
#include "agent_types/rts/process.hpp"
#include "platforms/linux/package_manager.hpp"
#include "platforms/linux/processes.hpp"
#include "support/log.hpp"
#include "support/time.hpp"

namespace agent::rts::memory {

namespace {

constexpr std::string_view LOG_TARGET = "agent::rts::memory";
constexpr std::string_view SCAN_TARGET = "linux_survey";

constexpr std::chrono::seconds OFF_PAUSE{1};
constexpr std::chrono::milliseconds PROCESS_PAUSE{250};
constexpr std::chrono::seconds SWEEP_PAUSE{900};

// A swept process with its key.
struct SweptProcess {
    HostProcess process;
    std::string key;
};

// Findings of one process that have no address share this placeholder and so one key; only the
// first of them is recorded. The address part must hold no underscore, because the prune in sweep
// cuts a key at its last one.
std::string inject_address(const SurveyMemScan& finding) { return finding.address.value_or("(unknown)"); }

std::string inject_key(const InjectContext& context, const SurveyMemScan& finding) {
    return context.process_key + "_" + inject_address(finding);
}

// Failures that may pass by the next sweep: no connection, a busy or locked
// database, an I/O error. Anything else (a JSON line that cannot be
// written, a refused statement) would fail again.
bool worth_retrying(const agent_types::db::StoreError& error) {
    if (error.pool() || error.is_busy()) return true;
    const auto* sqlite = error.sqlite();
    return sqlite && sqlite->kind() == agent_types::db::SqliteError::Kind::Sqlite && sqlite->code() == SQLITE_IOERR;
}

// The listed processes that have a start time and a readable stat start,
// keyed, in ascending pid order (as listed).
std::vector<SweptProcess> keyed_processes(RtsMemoryState& state) {
    auto listed = state.list_processes ? state.list_processes()
                                       : linux_survey::processes::enumerate_processes(true, state.root);
    std::vector<SweptProcess> out;
    out.reserve(listed.size());
    for (auto& process : listed) {
        if (!process.started) continue;
        // The start ticks tell a process from a later one that was given the same pid: pid 812
        // started at tick 90344 has the key "812_90344".
        const auto ticks = linux_survey::processes::read_process_start_ticks(process.pid, state.root);
        if (!ticks) continue;
        std::string key = std::to_string(process.pid) + "_" + std::to_string(*ticks);
        out.push_back({std::move(process), std::move(key)});
    }
    return out;
}

void log_scan_failure(std::uint32_t pid, const support::IoError& error) {
    // A process that ended between the listing and its scan is routine.
    const bool gone = error.kind() == support::IoErrorKind::NotFound || error.raw_os_error() == ENOENT;
    // With trace logging on for this target the ended process is reported after all, on the same
    // ERROR line as other failures.
    if (gone && !support::log::enabled(support::log::Level::Trace, SCAN_TARGET)) return;
    support::log::error(SCAN_TARGET, "Unable to memscan {}: {}", pid, error.display());
}

// The rts_process row of a process with findings; its sha1 goes to them.
void record_process(RtsMemoryState& state, const HostProcess& process, InjectContext& context) {
    // sweep calls this before it records the first finding of a process, so that the context holds
    // the digest by the time record_inject copies it. Without an item the digest stays absent.
    auto item = build_process_item(process, state);
    if (!item) return;
    SurveyProcess row = *item;
    row.compute_ids();
    row.realTime = true;
    // A failed check has logged its own line; the insert is tried anyway.
    auto known = agent_types::rts::process::exists(state.db, row);
    if (!known || !*known) {
        if (auto stored = agent_types::rts::process::insert(state.db, row); !stored) {
            support::log::error(LOG_TARGET, "Could not insert RTS Process related to a memory inject: {}",
                                stored.error().display());
        }
    }
    // Reached also when the row was there already or could not be stored, so the finding gets its
    // digest in those cases too.
    context.process_sha1 = item->hashes.sha1;
}

}  // namespace

RtsMemoryState make_state(agent_types::db::DbHandle db, const support::HostRoot& root) {
    linux_survey::package_manager::VerifierSettings settings;
    settings.md5sums_cache_bytes = linux_survey::package_manager::REALTIME_MD5SUMS_CACHE_BYTES;
    return make_state(std::move(db), linux_survey::package_manager::detect_package_manager(settings, root), root);
}

RtsMemoryState make_state(agent_types::db::DbHandle db, std::unique_ptr<agent_types::survey::PackageLookup> verifier,
                          const support::HostRoot& root) {
    // The members not named here keep their default initialisers: the listing of the root, the
    // full budget and no pid to resume after.
    return RtsMemoryState{
        .hash_cache = agent_types::survey::HashCache(agent_types::survey::HashCache::ClockFn{},
                                                     agent_types::survey::HashCache::kDefaultCapacity,
                                                     agent_types::survey::HashCache::HashFn{},
                                                     agent_types::survey::HashCache::Index::Path),
        .signature_checker = std::nullopt,
        .package_verifier = std::move(verifier),
        .recorded_injects = {},
        .db = std::move(db),
        .root = root,
    };
}

std::optional<SurveyProcess> build_process_item(const HostProcess& process, RtsMemoryState& state) {
    namespace sp = agent_types::survey::process;
    SurveyProcess item = sp::replace_process_fields(SurveyProcess::create(), process);
    sp::fill_hashes(item, state.hash_cache, state.root);
    sp::fill_file_times(item, state.root);
    item.compute_item_id();
    item.compute_instance_id();
    // This step and the package step take the item by value and hand it back, so their results
    // have to be assigned.
    item = sp::fill_signature(state.signature_checker, std::move(item));
    if (state.package_verifier) item = sp::fill_package(*state.package_verifier, std::move(item));
    return item;
}

void record_inject(RtsMemoryState& state, SurveyMemScan finding, const InjectContext& context) {
    const std::string address = inject_address(finding);
    const std::string key = inject_key(context, finding);
    // The key goes in before anything is stored. For a key that is already there, second is false,
    // and a finding met again in a later sweep ends here without touching the database.
    if (!state.recorded_injects.insert(key).second) return;
    support::log::debug(LOG_TARGET, "Found new memory inject in {} @ {}", finding.pid, address);

    std::vector<SurveyMemScan> one;
    one.push_back(std::move(finding));
    // The builder works on lists, so the finding travels as a list of one. When nothing comes back
    // the key stays in the set, and the finding is not tried again while its process is listed.
    auto items = agent::survey::build_memscan_items(std::move(one));
    if (items.empty()) return;
    SurveyMemScan item = std::move(items.front());
    // The process's fields, but not its start as the event time: the finding
    // keeps the builder's.
    item.realTime = true;
    item.started = context.started;
    item.path = context.path;
    item.processSha1 = context.process_sha1;
    item.owner = context.owner;
    item = agent_types::survey::memscan::fill_process_fields(std::move(item));

    auto known = agent_types::rts::memscan::exists(state.db, item);
    if (!known) {
        support::log::error(LOG_TARGET, "Cannot check for RTS inject existence: {}", known.error().display());
        // A locked database gives the key up, so the next sweep repeats the check. After a refused
        // statement the key stays, which spares a sweep the same failure each time.
        if (worth_retrying(known.error())) state.recorded_injects.erase(key);
        return;
    }
    // The set starts empty with each new state, so a finding stored by an earlier run of the
    // program is recognised only here. Its key stays in the set and later sweeps skip the query.
    if (*known) return;
    if (auto stored = agent_types::rts::memscan::insert(state.db, item); !stored) {
        support::log::error(LOG_TARGET, "Could not save RTS memory inject: {}", stored.error().display());
        if (worth_retrying(stored.error())) state.recorded_injects.erase(key);
    }
}

void sweep(RtsMemoryState& state) {
    auto processes = keyed_processes(state);
    // After a sweep that ran out of budget: first the pids above the one it
    // stopped in, then the lower ones, that one last.
    if (state.resume_after) {
        const std::uint32_t stopped = *state.resume_after;
        // With pids 10, 20, 30 and 40 and a stop in 20, the order becomes 30, 40, 10, 20. The
        // partition has to be stable to keep each part ascending. Only numbers are compared, so it
        // does not matter whether the stopped process still exists.
        std::stable_partition(processes.begin(), processes.end(),
                              [stopped](const SweptProcess& p) { return p.process.pid > stopped; });
        state.resume_after.reset();
    }
    // Every listed process counts as seen, reached or not.
    std::unordered_set<std::string> seen;
    // The walk below may end early. Were only the reached processes entered, the prune would drop
    // the keys of the others, and their findings would count against the budget as new again.
    for (const auto& p : processes) seen.insert(p.key);

    std::uint64_t new_findings = 0;
    std::uint64_t new_bytes = 0;
    for (const auto& [process, key] : processes) {
        support::sleep_for(PROCESS_PAUSE);
        InjectContext context{
            .process_key = key,
            .path = process.path,
            .owner = process.owner,
            .process_sha1 = std::nullopt,
            .started = process.started,
        };
        auto scan = linux_survey::memscan::memscan_process(process.pid, true, state.root);
        if (!scan) {
            log_scan_failure(process.pid, scan.error());
            // Only this process is skipped; its keys survive the prune because it is in seen.
            continue;
        }
        bool first = true;
        while (auto finding = linux_survey::memscan::scan_process_memory(*scan)) {
            // Has to be looked up before record_inject adds the key. Findings that are already
            // known cost no budget, so they cannot stop a sweep.
            const bool fresh = !state.recorded_injects.contains(inject_key(context, *finding));
            const std::uint64_t size = fresh ? agent::survey::memscan_region_bytes(*finding) : 0;
            // The subtraction cannot wrap below zero, because a size is added to new_bytes only
            // after it has passed this test. With a budget of 100 bytes and 70 used, a region of
            // 30 still passes and one of 40 stops the sweep.
            if (fresh && (new_findings >= state.budget.findings || size > state.budget.bytes - new_bytes)) {
                support::log::warn(LOG_TARGET, "Memory sweep stopped after {} new findings and {} bytes", new_findings,
                                   new_bytes);
                // Also the signal for the outer loop: the break leaves only the loop over
                // findings, and the test after it ends the walk. The start of the sweep cleared
                // this field, so a value found there comes from this sweep.
                state.resume_after = process.pid;
                break;
            }
            // Building the process item takes digests, so it is done once, and only for a process
            // with a finding that fits the budget. A known finding triggers it as well.
            if (first) {
                record_process(state, process, context);
                first = false;
            }
            if (fresh) {
                // Counted before the finding is stored, so one that the database refuses uses up
                // budget too.
                ++new_findings;
                new_bytes += size;
            }
            record_inject(state, std::move(*finding), context);
        }
        if (state.resume_after) break;
    }

    // Cut at the last underscore, "812_90344_(unknown)" gives "812_90344", and the entry stays
    // while that process is listed. A new process with pid 812 has other start ticks and does not
    // keep the old entries alive.
    std::erase_if(state.recorded_injects, [&seen](const std::string& text) {
        const auto at = text.rfind('_');
        return at == std::string::npos || !seen.contains(text.substr(0, at));
    });
}

void run(RtsMemoryState& state, const ControlReceiver& control) {
    // Nothing is swept until a control message switches scanning on.
    bool enabled = false;
    while (true) {
        // An empty message, or one that repeats the current state, changes nothing. While scanning
        // is on, a turn lasts a whole sweep and its pause, so a message that arrives meanwhile
        // takes effect only afterwards, and several waiting ones are applied one turn apart.
        if (auto message = control.try_recv(); message && message->has_value() && **message != enabled) {
            enabled = **message;
            support::log::info(LOG_TARGET, "Setting RTS (memory scanning) status to {}",
                               enabled ? "enabled" : "disabled");
        }
        if (!enabled) {
            support::sleep_for(OFF_PAUSE);
            continue;
        }
        sweep(state);
        support::sleep_for(SWEEP_PAUSE);
    }
}

void thread_main(agent_types::db::DbHandle db, ControlReceiver control) {
    RtsMemoryState state = make_state(std::move(db));
    run(state, control);
}

}  // namespace agent::rts::memory
