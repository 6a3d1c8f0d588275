#pragma once
// Stopping the program: on a broken invariant, or at once without cleanup.
#include <functional>
#include <string_view>

namespace support {

// The exit status of a stopped program.
inline constexpr int FATAL_STATUS = 70;

// Writes `message` and a line break to standard error and ends the process
// with status 70 (no abort, no core dump, no static destructors). Safe to
// call from any thread and from Lua's panic function.
[[noreturn]] void fatal_stop(std::string_view message);

// Ends the process with `status` without running static destructors or
// atexit handlers: C's output buffers are flushed first, then std::_Exit.
// For endings while a thread we cannot stop (a runaway script) still runs,
// which a normal exit would race.
[[noreturn]] void quick_exit(int status);

// Test seam: while set, `quick_exit` calls `hook` with the status instead of
// ending the process; the hook must not return (it throws, for instance).
// Empty: the real exit again.
void set_quick_exit_hook(std::function<void(int)> hook);

}  // namespace support
