// The agent's process entry.
#include <csignal>

#include "agent/config/command_line.hpp"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // Help, version and rejections end the process inside the parser.
    [[maybe_unused]] const auto options = agent::config::command_line::parse(argc, argv);
    return 0;
}
