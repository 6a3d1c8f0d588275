#pragma once
// Extension runs: turning a definition into a run, running its script once
// in a fresh Lua state with the `zorv` API, and the run record's services.
//
// The run record and its services live in `response` (the Lua API below
// `agent` uses them); they are named here as the rest of the agent knows them.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>

#include "agent_types/extensions/addition.hpp"
#include "agent_types/extensions/definition.hpp"
#include "response/lua_state.hpp"
#include "response/run.hpp"
#include "support/channel.hpp"

namespace agent::extensions {

using response::api_host_name;
using response::append_output;
using response::ExtensionContext;
using response::ExtensionMessage;
using response::ExtensionRun;
using response::ExtensionRunHandle;
using response::lookup_value;
using response::merge_values;

using agent_types::extensions::ExtensionDefinition;
using agent_types::extensions::addition::ExtensionResult;

// A new run of `definition` in `context`. The body is Base64-decoded when it
// is strict Base64 (padded, no whitespace, zero trailing bits), else taken as
// it stands; a body that is not UTF-8 is dropped (nothing will run).
// `startedOn`, then `eventTime`, read the clock; `success` starts true.
ExtensionRun prepare_extension(const ExtensionContext& context, const ExtensionDefinition& definition,
                               std::optional<support::Sender<ExtensionMessage>> message_sender);

// How long a script may run when nothing sets a limit, in seconds.
inline constexpr std::uint64_t DEFAULT_MAX_RUN_TIME = 3600;

// A run-time limit in seconds as a duration. Anything beyond a century is
// the same as no limit and is held there, so the sum with a start time
// stays in range.
inline std::chrono::seconds run_time_limit(std::uint64_t seconds) {
    constexpr std::uint64_t longest = std::uint64_t{100} * 366 * 24 * 3600;
    return std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, longest)));
}

// What a run may use.
struct RunLimits {
    // A requested stop ends the script at its next hooked instruction; the
    // run then fails with "runtime error: extension stopped: maximum run time exceeded".
    std::stop_token stop;
    std::size_t memory_cap = response::DEFAULT_MEMORY_CAP;
    // Null: the process-wide budget.
    response::MemoryBudget* budget = nullptr;
    int hook_interval = response::DEFAULT_HOOK_INTERVAL;
    // What the script's API functions reach of the host (the real host unless
    // a test points it elsewhere).
    response::HostAccess host;
};

// Runs the script once in a fresh state with the `zorv` API, on this thread,
// and returns the result (moved out of the run). Never fails: a Lua error,
// a stop or a failed set-up gives `success` false, an ERROR record
// "Extension Error: {}" (target agent::extensions) and the same text, with
// bad UTF-8 replaced, as the last output entry. No body: nothing runs.
// `os.exit` raises "runtime error: os.exit is not available to extensions".
ExtensionResult run_extension(ExtensionRun run, const RunLimits& limits = {});

}  // namespace agent::extensions
