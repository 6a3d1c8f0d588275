#pragma once
// The real-time process thread "rts-process": while switched on, one row of
// rts_process per program start (executable, command line, owner, parents,
// digests, package), at most once an hour per executable, path and command
// line.
#include <optional>

#include "agent/config/agent_config.hpp"
#include "agent_types/db/handle.hpp"
#include "support/channel.hpp"

namespace agent::rts::process {

// On/off messages from the service loop; an absent value changes nothing.
using ControlReceiver = support::Receiver<std::optional<bool>>;

// The body of "rts-process". Never returns (except when the exec listener
// cannot be started).
void thread_main(ControlReceiver control, config::AgentConfig config, agent_types::db::DbHandle db);

}  // namespace agent::rts::process
