#pragma once
// The real-time memory thread "rts-memscan": while switched on, sweeps every
// process for injected ELF images and stores each new finding in rts_memscan,
// with an rts_process row for the process that carries it.
#include <optional>

#include "agent_types/db/handle.hpp"
#include "support/channel.hpp"

namespace agent::rts::memory {

using ControlReceiver = support::Receiver<std::optional<bool>>;

// The body of "rts-memscan". Never returns.
void thread_main(agent_types::db::DbHandle db, ControlReceiver control);

}  // namespace agent::rts::memory
