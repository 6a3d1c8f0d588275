#pragma once
// Lua's `os.execute` and `io.popen`, started without system(3) and popen(3).
//
// Those two hand the child the calling thread's signal mask and leave the
// caller's dispositions in place, so a command started from a thread that
// blocks SIGINT and SIGTERM (the survey's) could not be stopped with them.
// Ours start "/bin/sh", "-c", command with posix_spawn and the runner's
// signal state (`support::set_child_signal_attributes`: empty mask, defaults,
// ignored signals other than SIGPIPE kept) and give Lua 5.3's own results:
//   os.execute()          -> true (a shell is there)
//   os.execute(cmd)       -> true|nil, "exit"|"signal", code
//   io.popen(cmd [, "r"|"w"]) -> a file handle of Lua's io library; its
//                            close() waits for the shell and gives
//                            os.execute's results; a failed start gives
//                            nil, "cmd: message", errno; another mode
//                            raises "invalid mode".
#include <lua.hpp>

namespace response {

// Replaces `os.execute` and `io.popen` in the loaded `os` and `io` libraries
// (which must be open). Raises Lua's memory error: call it protected.
void install_shell_commands(lua_State* L);

}  // namespace response
