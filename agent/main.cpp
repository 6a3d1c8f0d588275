// The agent's process entry.
#include <csignal>

#include "agent/startup.hpp"

int main() {
    // Before anything is opened: a closed standard descriptor would be taken
    // by the first file the agent writes.
    agent::open_missing_standard_descriptors();
    std::signal(SIGPIPE, SIG_IGN);
    if (auto r = agent::main(); !r) {
        agent::print_failure(r.error());
        return 1;
    }
    return 0;
}
