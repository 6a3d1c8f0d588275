#pragma once
// The self-update: the new executable put in place of the running one, and
// the hand-over to it. The thread body, `evergreen::thread_main`, is declared
// with the other job kinds in agent/jobs/execute.hpp.
#include <expected>
#include <string>
#include <string_view>

#include "agent/config/agent_config.hpp"
#include "support/host.hpp"

namespace agent::jobs::evergreen {

// Whether the unpacked package may replace the running executable: its
// lower-case hexadecimal SHA-256 must equal `announced` (compared lower-cased)
// and differ from `running` (this executable's version). The failure is the
// whole text to log ("Could not verify new agent: ...").
[[nodiscard]] std::expected<void, std::string> verify_package(std::string_view bytes, std::string_view announced,
                                                              std::string_view running);

// Puts `bytes` in place of the running executable (atomically, beside it) and
// hands over: as a service, restarts it through the service manager and
// returns success once the restart command has ended; otherwise starts the new
// executable with this run's arguments (without "--auth") and ends the process
// with status 0. A failure is its text, and the old executable stays. The
// service manager's commands are found and run through `root`.
[[nodiscard]] std::expected<void, std::string> replace_executable(
    const config::AgentConfig& config, std::string_view bytes,
    const support::HostRoot& root = support::HostRoot::real());

}  // namespace agent::jobs::evergreen
