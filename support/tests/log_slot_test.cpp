// The log facade's sink slot outlives the process's static destructors:
// threads that nobody joins may still log while the process ends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "support/log.hpp"
#include "support/testing/test_support.hpp"

namespace {

// Set in the child only: the file the sink writes its lines and its end to.
int g_slot_test_fd = -1;

void slot_test_write(std::string_view text) {
    if (g_slot_test_fd >= 0 && ::write(g_slot_test_fd, text.data(), text.size()) < 0) g_slot_test_fd = -1;
}

class FileLineSink : public support::log::Sink {
public:
    ~FileLineSink() override { slot_test_write("sink destroyed\n"); }
    bool enabled(support::log::Level, std::string_view) const override { return true; }
    void write(const support::log::Record& record) override {
        slot_test_write(std::string(record.message) + "\n");
    }
};

}  // namespace

TEST(LogSinkSlot, AnOrdinaryExitLeavesTheSinkInPlaceForLateLines) {
    support::testing::TempDir dir;
    const auto out = dir / "out";
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        g_slot_test_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (g_slot_test_fd < 0) ::_exit(99);
        // Registered before the sink goes in: runs after anything the slot
        // itself registered for the exit.
        std::atexit([] { support::log::info("test", "logged while the process ends"); });
        support::log::replace_sink(std::make_shared<FileLineSink>());
        support::log::info("test", "before the exit");
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(support::testing::slurp(out), "before the exit\nlogged while the process ends\n");
}
