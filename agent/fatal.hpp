#pragma once
// Stopping the program on a broken invariant.
#include <string_view>

namespace agent {

// The exit status of a stopped program.
inline constexpr int FATAL_STATUS = 70;

// Writes `message` and a line break to standard error and ends the process
// with status 70 (no abort, no core dump, no static destructors).
[[noreturn]] void fatal_stop(std::string_view message);

}  // namespace agent
