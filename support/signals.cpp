#include "support/signals.hpp"

#include <signal.h>

namespace support {

namespace {
void on_sigpipe(int) {}
}  // namespace

void catch_sigpipe() {
    struct sigaction action {};
    action.sa_handler = on_sigpipe;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace support
