// The shared standard-output line writer and the SIGPIPE set-up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/log.hpp"
#include "support/signals.hpp"
#include "support/testing/test_support.hpp"

namespace {

using support::testing::slurp;
using support::testing::TempDir;

// Puts `fd` on standard output until destroyed.
class StdoutRedirect {
public:
    // A negative `fd` closes descriptor 1 instead, so that writes to standard output fail with
    // EBADF.
    explicit StdoutRedirect(int fd) {
        // Text that stdio still holds belongs to the old output; without the flush it could end up
        // in the redirected one.
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        if (fd >= 0)
            ::dup2(fd, STDOUT_FILENO);
        else
            ::close(STDOUT_FILENO);
    }
    // dup2 puts the saved descriptor back on number 1 whether that number is in use or was closed
    // by the constructor.
    ~StdoutRedirect() {
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }
    StdoutRedirect(const StdoutRedirect&) = delete;
    StdoutRedirect& operator=(const StdoutRedirect&) = delete;

private:
    int saved_ = -1;
};

// A file standing in for standard output.
struct StdoutFile {
    // `path` is built from `tmp`, and members are initialised in the order they are declared, so
    // `tmp` has to stay declared ahead of `path`.
    StdoutFile() : path(tmp / "stdout.txt") {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }
    ~StdoutFile() { ::close(fd); }
    std::string text() const { return slurp(path); }
    TempDir tmp;
    std::filesystem::path path;
    int fd = -1;
};

// The SIGPIPE action as it was, put back when the test ends.
class SigpipeRestore {
public:
    SigpipeRestore() { ::sigaction(SIGPIPE, nullptr, &saved_); }
    ~SigpipeRestore() { ::sigaction(SIGPIPE, &saved_, nullptr); }

private:
    struct sigaction saved_ {};
};

TEST(StdoutLine, WritesTextAndLineFeedWithNoSinkInstalled) {
    support::log::replace_sink(nullptr);
    StdoutFile out;
    {
        StdoutRedirect redirect(out.fd);
        support::write_stdout_line(std::string_view("a\0b", 3));
        support::write_stdout_line("");
        support::write_stdout_line("\xff last");
    }
    // The length is given because of the NUL: 4 bytes for the first line, 1 for the empty one and
    // 7 for the last make 12.
    EXPECT_EQ(out.text(), std::string("a\0b\n\n\xff last\n", 12));
}

TEST(StdoutLine, WaitsForTheProcessWideLock) {
    StdoutFile out;
    StdoutRedirect redirect(out.fd);
    std::unique_lock held(support::stdout_lock());
    std::thread writer([] { support::write_stdout_line("after the lock"); });
    // Time for the writer to reach the lock. A thread that starts later than this cannot fail the
    // check below; it only makes it prove less.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(out.text(), "");
    held.unlock();
    writer.join();
    EXPECT_EQ(out.text(), "after the lock\n");
}

TEST(StdoutLine, LongLinesOfManyThreadsStayWholeThroughAPipe) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::string got;
    // The reader has to run beside the writers: one line is more than the pipe holds, so without
    // it the first write would block for ever.
    std::thread reader([&] {
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
    });
    constexpr int THREADS = 6;
    constexpr int LINES = 8;
    constexpr std::size_t LENGTH = 300'000;  // several times a pipe's capacity
    {
        // Descriptor 1 becomes a copy of the write end, so the original can be closed at once.
        // When the redirect ends, the last write end goes with it, and only then does the reader
        // see the end of the data. The writers must therefore be joined inside this block.
        StdoutRedirect redirect(fds[1]);
        ::close(fds[1]);
        std::vector<std::thread> writers;
        for (int t = 0; t < THREADS; ++t) {
            writers.emplace_back([t] {
                const std::string line(LENGTH, static_cast<char>('a' + t));
                for (int i = 0; i < LINES; ++i) support::write_stdout_line(line);
            });
        }
        for (auto& w : writers) w.join();
    }
    reader.join();
    ::close(fds[0]);
    // 6 threads times 8 lines times 300,001 bytes: 14,400,048 bytes in all.
    ASSERT_EQ(got.size(), THREADS * LINES * (LENGTH + 1));
    std::vector<int> per_thread(THREADS, 0);
    for (std::size_t at = 0; at < got.size(); at += LENGTH + 1) {
        const char c = got[at];
        ASSERT_TRUE(c >= 'a' && c < 'a' + THREADS) << "line at " << at;
        // The first byte that differs from the line's letter must be its line feed. A piece of
        // another thread's line in between would be found earlier.
        ASSERT_EQ(got.find_first_not_of(c, at), at + LENGTH) << "line at " << at;
        ASSERT_EQ(got[at + LENGTH], '\n');
        ++per_thread[c - 'a'];
    }
    EXPECT_EQ(per_thread, std::vector<int>(THREADS, LINES));
}

TEST(StdoutLine, FailedWritesAreIgnoredAndKeepErrno) {
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    for (int fd : {full, -1}) {  // ENOSPC, then EBADF (fd 1 closed)
        {
            StdoutRedirect redirect(fd);
            // A value that neither failure sets, so an ENOSPC or EBADF left behind by the write
            // would show.
            errno = EAGAIN;
            support::write_stdout_line("lost");
            EXPECT_EQ(errno, EAGAIN) << fd;
        }
    }
    ::close(full);
}

// Runs `body` in a forked child; its wait status.
template <class F>
int in_child(F body) {
    // Leaves the stdio buffers empty, so the child inherits no pending text that it could write a
    // second time.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    // The body's return value becomes the exit status. _exit runs no atexit handlers or static
    // destructors, which are the parent's to run.
    if (pid == 0) ::_exit(body());
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

TEST(CatchSigpipe, WriterToAClosedPipeGetsEpipeAndLives) {
    // Done in a child because the default action, if it were still in force, would kill the whole
    // test program. The statuses 10 and 11 tell a failed set-up from a wrong write result.
    const int status = in_child([] {
        ::signal(SIGPIPE, SIG_DFL);
        support::catch_sigpipe();
        support::catch_sigpipe();  // a second call changes nothing
        int fds[2];
        if (::pipe(fds) != 0) return 10;
        ::close(fds[0]);
        if (::write(fds[1], "x", 1) != -1 || errno != EPIPE) return 11;
        // The line writer on such a pipe: the error is dropped, the process goes on.
        ::dup2(fds[1], STDOUT_FILENO);
        support::write_stdout_line("nobody reads this");
        return 0;
    });
    ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(CatchSigpipe, ReplacesAnIgnoreWithARestartingHandler) {
    SigpipeRestore restore;
    ::signal(SIGPIPE, SIG_IGN);
    support::catch_sigpipe();
    struct sigaction now {};
    ::sigaction(SIGPIPE, nullptr, &now);
    EXPECT_NE(now.sa_handler, SIG_IGN);
    EXPECT_NE(now.sa_handler, SIG_DFL);
    EXPECT_NE(now.sa_flags & SA_RESTART, 0);
}

// SIGPIPE's bit in the masks of /proc/<pid>/status ("SigIgn", "SigCgt") of a
// program started the plain way (posix_spawn with no signal reset, as
// system() and popen() start one).
std::pair<bool, bool> sigpipe_ignored_and_caught_in_exec_child() {
    support::testing::Child child("/bin/sh", {"sh", "-c", "grep -E '^Sig(Ign|Cgt):' /proc/self/status"},
                                  support::testing::ChildOptions{{}, true});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Both start as true, and the callers expect `caught` to be false, so output without a SigCgt
    // line fails the check.
    bool ignored = true;
    bool caught = true;
    while (auto line = child.next_line(deadline)) {
        const auto tab = line->find('\t');
        const std::uint64_t mask = std::stoull(line->substr(tab + 1), nullptr, 16);
        // Signal n is bit n - 1 of the mask: SIGPIPE is 13 on Linux, so the bit is 0x1000.
        const bool bit = (mask & (std::uint64_t{1} << (SIGPIPE - 1))) != 0;
        if (line->starts_with("SigIgn:")) ignored = bit;
        if (line->starts_with("SigCgt:")) caught = bit;
    }
    return {ignored, caught};
}

TEST(CatchSigpipe, ExecdProgramsStartWithTheDefaultAction) {
    SigpipeRestore restore;
    ::signal(SIGPIPE, SIG_IGN);
    // An ignored SIGPIPE is inherited across exec: the check sees it.
    EXPECT_EQ(sigpipe_ignored_and_caught_in_exec_child(), std::make_pair(true, false));
    // Exec resets a caught signal to its default action, since the handler does not exist in the
    // new program, while an ignored one stays ignored. That is why a handler here changes what the
    // child starts with.
    support::catch_sigpipe();
    EXPECT_EQ(sigpipe_ignored_and_caught_in_exec_child(), std::make_pair(false, false));
}

}  // namespace
