#pragma once
// The switch of the two real-time threads.
#include <optional>

#include "agent/config/agent_config.hpp"
#include "agent/db/database.hpp"
#include "support/channel.hpp"

namespace agent::flow {

// Control of the two real-time threads: each listens on its own channel for
// an optional on/off flag.
struct RtsHandles {
    agent::db::DbHandle db;
    config::AgentConfig config;
    support::Sender<std::optional<bool>> process;
    support::Sender<std::optional<bool>> memory;
    // The last value each channel took: a value equal to it is not sent
    // again, so a thread that reads once per sweep never falls behind.
    std::optional<bool> process_sent;
    std::optional<bool> memory_sent;
};

}  // namespace agent::flow

namespace agent::rts {

// Switches real-time monitoring on or off: sends `monitored` to the process
// thread, then to the memory thread. Nothing is sent when it is absent, nor on
// a channel whose last successful send carried the same value. A failed send
// is logged (ERROR "Cannot communicate with process thread: {}" or "... memory
// thread: {}", target agent::rts) and does not stop the other.
void set_status(flow::RtsHandles& handles, std::optional<bool> monitored);

}  // namespace agent::rts
