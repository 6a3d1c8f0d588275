// The agent's process entry.
#include <cstdio>

#include "agent/config/command_line.hpp"
#include "agent/host_plugins.hpp"
#include "agent/startup.hpp"
#include "support/fatal.hpp"
#include "support/signals.hpp"

int main(int argc, char** argv) {
    // First of all, before any other library call or thread: no OpenSSL
    // configuration or provider, and no name-service module, from the host.
    if (auto shut = agent::shut_out_host_plugins(); !shut) {
        std::fprintf(stderr, "%s\n", shut.error().c_str());
        support::quick_exit(1);
    }
    // The arguments as the kernel (or an emulator) gave them to main: the
    // command line is parsed from these, never read back from /proc.
    agent::config::command_line::set_process_arguments(argc, argv);
    // Before anything is opened: a closed standard descriptor would be taken
    // by the first file the agent writes.
    agent::open_missing_standard_descriptors();
    // Signals the agent was started with ignored (nohup's SIGHUP) stay
    // ignored for the programs it starts, under an emulator too.
    support::keep_ignored_signals();
    // A write to a closed reader fails with EPIPE instead of ending the
    // process; the programs the agent starts still get the default action.
    support::catch_sigpipe();
    // Threads that nobody joins may still run (the real-time threads, job
    // threads, an abandoned extension): the process ends without running
    // static destructors under them.
    if (auto r = agent::main(); !r) {
        agent::print_failure(r.error());
        support::quick_exit(1);
    }
    support::quick_exit(0);
}
