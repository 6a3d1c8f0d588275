#pragma once
// The real-time memory thread "rts-memscan": while switched on, sweeps every
// process for injected ELF images and stores each new finding in rts_memscan,
// with an rts_process row for the process that carries it.
//
// Pace: 250 ms before each process, 900 s after each sweep. Budget: one sweep
// records at most 64 new findings carrying at most 256 MiB of region bytes;
// a sweep that reaches it stops (one WARN), and the next one starts after the
// process it stopped in and comes back to that process last.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "agent_types/db/handle.hpp"
#include "agent_types/survey/hash_cache.hpp"
#include "agent_types/survey/memscan.hpp"
#include "agent_types/survey/package_lookup.hpp"
#include "agent_types/survey/process.hpp"
#include "platforms/linux/memscan.hpp"
#include "support/channel.hpp"
#include "support/host.hpp"

namespace agent::rts::memory {

using agent_types::survey::memscan::SurveyMemScan;
using agent_types::survey::process::HostProcess;
using agent_types::survey::process::SurveyProcess;
using ControlReceiver = support::Receiver<std::optional<bool>>;

// What one sweep may record before it stops.
struct SweepBudget {
    std::uint64_t findings = linux_survey::memscan::MEMSCAN_MAX_FINDINGS;
    std::uint64_t bytes = linux_survey::memscan::MEMSCAN_MAX_SCAN_BYTES;  // region bytes in all
};

// The thread's own state, kept until the process ends.
struct RtsMemoryState {
    // Executable digests by path.
    agent_types::survey::HashCache hash_cache;
    // No signature checker exists on this platform.
    std::optional<std::monostate> signature_checker;
    std::unique_ptr<agent_types::survey::PackageLookup> package_verifier;
    // "{pid}_{start ticks}_{address}" per finding recorded while its process
    // was listed; pruned after every sweep.
    std::unordered_set<std::string> recorded_injects;
    agent_types::db::DbHandle db;

    support::HostRoot root = support::HostRoot::real();
    // The processes of one sweep, in ascending pid order; by default the
    // quiet listing of `root`.
    std::function<std::vector<HostProcess>()> list_processes;
    SweepBudget budget;
    // The pid the last sweep stopped in when it ran out of budget.
    std::optional<std::uint32_t> resume_after;
};

// What a finding borrows from its process.
struct InjectContext {
    std::string process_key;  // "{pid}_{start ticks}"
    std::optional<std::filesystem::path> path;
    std::optional<std::string> owner;
    std::optional<std::string> process_sha1;  // absent until the process item is built
    std::optional<support::UtcTime> started;
};

// A fresh state over `db`: empty digest cache and set, the host's package
// verifier (with the small md5sums bound of the real-time threads).
RtsMemoryState make_state(agent_types::db::DbHandle db, const support::HostRoot& root = support::HostRoot::real());
// The same with the package verifier given.
RtsMemoryState make_state(agent_types::db::DbHandle db, std::unique_ptr<agent_types::survey::PackageLookup> verifier,
                          const support::HostRoot& root);

// The process item of a swept process: fields, digests (always taken), file
// times, identifiers, signature and package. Absent when it cannot be built.
std::optional<SurveyProcess> build_process_item(const HostProcess& process, RtsMemoryState& state);

// Records the finding unless its key is in the set: one DEBUG line, the
// item, the existence check and the insert. A database failure (no
// connection, busy or locked, I/O) takes the key out of the set again, so
// the next sweep tries once more.
void record_inject(RtsMemoryState& state, SurveyMemScan finding, const InjectContext& context);

// One sweep over every listed process (sleeping 250 ms before each), then
// the prune of the set. Does not pause afterwards.
void sweep(RtsMemoryState& state);

// The loop: one control message per turn; while off, 1 s pauses; while on,
// a sweep and a 900 s pause. Never returns.
void run(RtsMemoryState& state, const ControlReceiver& control);

// The body of "rts-memscan". Never returns.
void thread_main(agent_types::db::DbHandle db, ControlReceiver control);

}  // namespace agent::rts::memory
