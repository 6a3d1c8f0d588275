// The pseudo-terminal reader the interactive tests drive: it finds exact
// texts, types keys as a terminal would deliver them, reports how the child
// ended and which terminal modes it left.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "tests/rig/pty.hpp"

namespace {

using namespace std::chrono_literals;

// Writes `text` on the terminal.
void pty_say(std::string_view text) { (void)!::write(STDOUT_FILENO, text.data(), text.size()); }

// Reads one canonical line from the terminal (without its line feed); -1 at
// end of input, -2 on a read error.
int pty_read_line(std::string& line) {
    line.clear();
    char c = 0;
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n == 0) return -1;
        if (n < 0) {
            if (errno == EINTR) continue;
            return -2;
        }
        if (c == '\n') return 0;
        line.push_back(c);
    }
}

TEST(PtyRig, TypedLineReachesTheChildAndItsExitStatusComesBack) {
    rig::PtyChild child([] {
        pty_say("ready\n");
        std::string line;
        if (pty_read_line(line) != 0) return 9;
        pty_say("got:" + line + "\n");
        return 3;
    });
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.wait_for("ready", 5s)) << child.output();
    ASSERT_TRUE(child.write("hello"));
    ASSERT_TRUE(child.write(rig::ENTER));
    // The terminal echoes the typing, then the child answers.
    EXPECT_TRUE(child.wait_for("hello", 5s)) << child.output();
    EXPECT_TRUE(child.wait_for("got:hello", 5s)) << child.output();
    const auto status = child.wait_exit(5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, (rig::ExitStatus{3, std::nullopt}));
    EXPECT_TRUE(child.slave_modes_echo_icanon());
}

TEST(PtyRig, TimeOutKeepsWhatWasSeenAndTheReadPosition) {
    rig::PtyChild child([] {
        pty_say("first part\n");
        ::pause();
        return 0;
    });
    ASSERT_TRUE(child.started());
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(child.wait_for("never written", 300ms));
    EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);
    EXPECT_NE(child.output().find("first part"), std::string::npos) << child.output();
    // A failed wait leaves the read position where it was.
    EXPECT_TRUE(child.wait_for("first", 1s));
    // A found text is consumed: the same text again is not found twice.
    EXPECT_FALSE(child.wait_for("first", 200ms));
    EXPECT_FALSE(child.wait_exit(50ms).has_value());
}

TEST(PtyRig, RawModesLeftBehindAreSeenAfterTheChildEnded) {
    rig::PtyChild child([] {
        struct termios modes {};
        if (::tcgetattr(STDIN_FILENO, &modes) != 0) return 9;
        ::cfmakeraw(&modes);
        if (::tcsetattr(STDIN_FILENO, TCSANOW, &modes) != 0) return 9;
        return 0;
    });
    ASSERT_TRUE(child.started());
    const auto status = child.wait_exit(5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited_with(0));
    EXPECT_FALSE(child.slave_modes_echo_icanon());
}

TEST(PtyRig, CtrlCInterruptsAndCtrlDEndsInput) {
    rig::PtyChild interrupted([] {
        pty_say("waiting\n");
        std::string line;
        pty_read_line(line);
        return 0;
    });
    ASSERT_TRUE(interrupted.wait_for("waiting", 5s));
    interrupted.write(rig::CTRL_C);
    auto status = interrupted.wait_exit(5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->killed_by(SIGINT));

    rig::PtyChild ended([] {
        pty_say("waiting\n");
        std::string line;
        return pty_read_line(line) == -1 ? 4 : 5;
    });
    ASSERT_TRUE(ended.wait_for("waiting", 5s));
    ended.write(rig::CTRL_D);
    status = ended.wait_exit(5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited_with(4));
}

TEST(PtyRig, ClosedMasterHangsUpTheChildsTerminal) {
    // The hang-up signal ends a child that keeps its default.
    rig::PtyChild hung_up([] {
        pty_say("waiting\n");
        std::string line;
        pty_read_line(line);
        return 0;
    });
    ASSERT_TRUE(hung_up.wait_for("waiting", 5s));
    hung_up.close_master();
    auto ended = hung_up.wait_exit(5s);
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(ended->killed_by(SIGHUP));

    // One that ignores it sees its read fail (EIO), or end of input when
    // the read begins after the hang-up.
    rig::PtyChild child([] {
        ::signal(SIGHUP, SIG_IGN);
        pty_say("waiting\n");
        std::string line;
        const int r = pty_read_line(line);
        return (r == -2 && errno == EIO) || r == -1 ? 6 : 7;
    });
    ASSERT_TRUE(child.wait_for("waiting", 5s));
    child.close_master();
    const auto status = child.wait_exit(5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited_with(6));
}

TEST(PtyRig, ProgramRunsWithAFixedTerminalType) {
    rig::PtyChild child("/bin/sh", {"sh", "-c", "printf '<%s|%s>' \"$TERM\" \"$RIG_EXTRA\"; exit 2"},
                        {"TERM=dumb", "RIG_EXTRA=kept"});
    ASSERT_TRUE(child.started());
    EXPECT_TRUE(child.wait_for("<xterm|kept>", 5s)) << child.output();
    const auto status = child.wait_exit(5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited_with(2));
}

}  // namespace
