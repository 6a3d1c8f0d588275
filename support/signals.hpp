#pragma once
// Process-wide signal set-up.

namespace support {

// Catches SIGPIPE with a handler that does nothing (SA_RESTART). A write to a
// pipe or socket whose reader is gone then fails with EPIPE in the thread that
// made it instead of ending the process, while every program this process
// execs starts with SIGPIPE at its default action: exec resets caught signals
// but keeps ignored ones, and a pipeline whose reader exits early must end.
// Installs the handler again on every call (after someone set SIG_IGN, say).
void catch_sigpipe();

}  // namespace support
