/*
 * Changes signal dispositions through sigaction: one function installs an empty SIGPIPE handler,
 * the other writes back the actions that already read as ignored.
 */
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

void keep_ignored_signals() {
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal == SIGKILL || signal == SIGSTOP) continue;
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) != 0) continue;
        // With SA_SIGINFO set the handler is held in sa_sigaction, so sa_handler counts only
        // without it.
        if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN) ::sigaction(signal, &current, nullptr);
    }
}

}  // namespace support
