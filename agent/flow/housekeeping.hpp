#pragma once
// The service loop's housekeeping: the store's maintenance at start and once
// a day, the daily log rotation, and the time to live of a temporary run.
#include <chrono>
#include <cstdint>
#include <functional>

#include "agent/flow/agent_flow.hpp"

namespace agent::flow {

// The last start step (with a store): retentions and VACUUM when the State
// row holds no `lastVacuum`, then the first due time of the daily maintenance.
void first_maintenance(AgentFlow& flow);

// Pass step 4: when not busy, due and with a store: real-time monitoring off,
// VACUUM, `lastVacuum` now; a failure waits 60 s, doubling up to an hour.
void run_maintenance(AgentFlow& flow);

// Pass step 1: a temporary run whose time is up (and that is not busy)
// deletes its files and ends with status 0.
void check_time_to_live(AgentFlow& flow);

namespace log_rotation {
// Pass step 5: in the first pass and then every 24 hours, removes the dated
// log files older than the configured log retention.
void rotate_logs(AgentFlow& flow);
}  // namespace log_rotation

}  // namespace agent::flow
