/*
 * Gives three signals one disposition each (caught, ignored, default), calls the function under
 * test once and checks that none of the three has changed.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include "support/signals.hpp"

namespace {

void signals_test_handler(int) {}

struct SavedAction {
    int signal;
    struct sigaction old {};
    explicit SavedAction(int s) : signal(s) { ::sigaction(s, nullptr, &old); }
    ~SavedAction() { ::sigaction(signal, &old, nullptr); }
};

sighandler_t handler_of(int signal) {
    struct sigaction current {};
    ::sigaction(signal, nullptr, &current);
    return current.sa_handler;
}

// Ignored signals stay ignored; caught and default ones keep what they had.
TEST(KeepIgnoredSignals, ChangesNoDispositionOnANativeKernel) {
    // Saved before the first change: the destructors put the process's own actions back on every
    // way out, a failed check included.
    SavedAction usr1(SIGUSR1), usr2(SIGUSR2), hup(SIGHUP);
    ::signal(SIGUSR1, signals_test_handler);
    ::signal(SIGUSR2, SIG_IGN);
    ::signal(SIGHUP, SIG_DFL);
    support::keep_ignored_signals();
    EXPECT_EQ(handler_of(SIGUSR1), &signals_test_handler);
    EXPECT_EQ(handler_of(SIGUSR2), SIG_IGN);
    EXPECT_EQ(handler_of(SIGHUP), SIG_DFL);
}

}  // namespace
