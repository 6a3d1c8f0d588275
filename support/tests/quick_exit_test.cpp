#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/fatal.hpp"
#include "support/testing/test_support.hpp"

using support::testing::TempDir;

namespace {

// Set in the child only: where the static object's destructor would write.
int g_cleanup_fd = -1;

void note_cleanup(const std::string& what) {
    if (g_cleanup_fd >= 0 && ::write(g_cleanup_fd, what.data(), what.size()) < 0) g_cleanup_fd = -1;
}

struct WritesOnDestruction {
    ~WritesOnDestruction() { note_cleanup("destructor\n"); }
};

}  // namespace

// The child's standard output is a file, fully buffered, so only a flush
// before the exit gets the text there; a static object and an atexit handler
// would write to the same file if they ran.
TEST(QuickExit, FlushesStdioKeepsTheStatusAndRunsNoCleanup) {
    TempDir dir;
    const auto out = dir / "out";
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) ::_exit(99);
        g_cleanup_fd = fd;
        static char buffer[BUFSIZ];
        std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
        static WritesOnDestruction object;
        std::atexit([] { note_cleanup("atexit\n"); });
        std::printf("buffered text");
        support::quick_exit(42);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 42);
    EXPECT_EQ(support::testing::slurp(out), "buffered text");
}
