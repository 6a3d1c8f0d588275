#pragma once
// The self-update: the new executable put in place of the running one, and
// the hand-over to it. The thread body, `evergreen::thread_main`, is declared
// with the other job kinds in agent/jobs/execute.hpp.
#include <expected>
#include <string>
#include <string_view>

#include "agent/config/agent_config.hpp"

namespace agent::jobs::evergreen {

// Puts `bytes` in place of the running executable (atomically, beside it) and
// hands over: as a service, restarts it through the service manager and
// returns success once the restart command has ended; otherwise starts the new
// executable with this run's arguments and ends the process with status 0.
// A failure is its text, and the old executable stays.
[[nodiscard]] std::expected<void, std::string> replace_executable(const config::AgentConfig& config,
                                                                  std::string_view bytes);

}  // namespace agent::jobs::evergreen
