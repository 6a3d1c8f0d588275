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

// Sets every signal that this process inherited as ignored to ignored again.
// On a native kernel this changes nothing. Under a user-mode emulator
// (qemu-i386 running the 32-bit build on a 64-bit host) the emulator keeps
// its own handlers in the kernel and only reports the inherited SIG_IGN to
// the program, so the programs the agent starts would lose it (a `nohup`'d
// agent's children would end on SIGHUP); an explicit SIG_IGN reaches the
// kernel and is inherited across exec as usual.
void keep_ignored_signals();

}  // namespace support
