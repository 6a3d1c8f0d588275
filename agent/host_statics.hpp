#pragma once
// Host values fixed for the life of the process: the platform text sent to
// the server and the operating-system description of log lines. Each is
// computed once on first use; concurrent first calls compute it once and
// every caller sees that one result.
#include <string>

#include "support/host.hpp"

namespace agent {

// "linux" followed by the machine word size, "64" or "32".
[[nodiscard]] const std::string& platform_name();
// The operating-system description, or "(unknown)".
[[nodiscard]] const std::string& OS_RELEASE();

// The computations behind them, for any host root.
[[nodiscard]] std::string compute_platform_name(const support::HostRoot& root = support::HostRoot::real());
[[nodiscard]] std::string compute_os_release(const support::HostRoot& root = support::HostRoot::real());

}  // namespace agent
