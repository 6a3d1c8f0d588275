#pragma once
// Helpers for tests: a per-test temporary directory, a capturing log sink,
// fake commands written into a directory placed first on a search path, a
// child process killed and reaped when the test ends.
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/log.hpp"
#include "support/time.hpp"

namespace support::testing {

// Sets the process's file mode mask for a scope and puts the old one back.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t old_;
};

// A fresh directory under $TMPDIR, removed (recursively) on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }
    // Writes `bytes` to `relative` (creating parent directories); returns the full path.
    std::filesystem::path write(const std::filesystem::path& relative, std::string_view bytes,
                                unsigned mode = 0644) const;

private:
    std::filesystem::path path_;
};

// Writes an executable /bin/sh script named `name` into `dir`.
std::filesystem::path write_script(const std::filesystem::path& dir, const std::string& name,
                                   const std::string& body);

struct CapturedRecord {
    log::Level level;
    std::string target;
    std::string message;
};

// Installs itself as the process's sink for its lifetime. It passes records of
// every target up to its level (absent: none), by default every level. The
// hook, when given, sees each record after it was kept (outside the sink's
// lock): a test's way to act at a given point of the code under test.
class CaptureLog {
public:
    using Hook = std::function<void(const CapturedRecord&)>;
    explicit CaptureLog(std::optional<log::Level> level = log::Level::Trace);
    explicit CaptureLog(Hook hook, std::optional<log::Level> level = log::Level::Trace);
    ~CaptureLog();
    CaptureLog(const CaptureLog&) = delete;
    CaptureLog& operator=(const CaptureLog&) = delete;
    // Changes the level from now on (absent: off).
    void set_level(std::optional<log::Level> level);
    std::vector<CapturedRecord> records() const;
    bool contains(log::Level level, std::string_view message) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// How a `Child` starts: `extra_env` entries ("NAME=value") replace inherited
// variables of that name; with `pipes`, its standard input and output are
// pipes to the test (else it inherits ours).
struct ChildOptions {
    std::vector<std::string> extra_env;
    bool pipes = false;
};

// A lock shared between test processes over something the whole host holds,
// such as the memory regions every real-host survey scans: ctest runs test
// binaries side by side, and one test's children are another's findings. A
// file /tmp/zorv-test-<name>.lock, flocked shared or exclusive for the life of
// the object; blocks until granted.
class HostTestLock {
public:
    enum class Mode { shared, exclusive };
    HostTestLock(std::string_view name, Mode mode);
    ~HostTestLock();
    HostTestLock(const HostTestLock&) = delete;
    HostTestLock& operator=(const HostTestLock&) = delete;

private:
    int fd_ = -1;
};

// A child process the test starts (posix_spawn, argv[0] from `argv`) with this
// process's environment plus the options' entries. Killed with SIGKILL and
// reaped on destruction. pid() is -1 when the start failed.
class Child {
public:
    Child(const std::string& program, std::vector<std::string> argv, const std::vector<std::string>& extra_env = {});
    Child(const std::string& program, std::vector<std::string> argv, const ChildOptions& options);
    // Takes over a child the test forked itself.
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();
    pid_t pid() const { return pid_; }
    bool started() const { return pid_ > 0; }

    // With pipes: the next line of its output (without the line feed), or
    // nothing at the deadline or at the end of its output.
    std::optional<std::string> next_line(std::chrono::steady_clock::time_point deadline);
    // With pipes: writes to its input (false when that fails).
    bool write_stdin(std::string_view bytes);
    // With pipes: closes its input (the child sees end of file).
    void close_stdin();
    // SIGKILL, then reaps it; true when the kill ended it.
    bool kill_and_wait();
    // Reaps it once it has ended: its wait status, or nothing when it still
    // runs at the deadline.
    std::optional<int> wait_for_exit(std::chrono::steady_clock::time_point deadline);

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int in_fd_ = -1;
    std::string buffer_;
    bool eof_ = false;
};

// Waits (up to 2.5 s) until /proc/<pid>/maps names `text`.
bool wait_for_mapping(pid_t pid, const std::string& text);

// Reads a whole file (test side, no checks).
std::string slurp(const std::filesystem::path& path);

// A signal mask line of a /proc/<pid>/status text ("SigBlk", "SigIgn",
// "SigCgt", ...) as its bits (bit N-1 for signal N); nothing when absent.
std::optional<std::uint64_t> status_signal_mask(std::string_view status_text, std::string_view field);

// Gives a signal a disposition (SIG_IGN, SIG_DFL or a handler) for the life of
// the object and puts the previous one back.
class ScopedSignalAction {
public:
    ScopedSignalAction(int signal, void (*handler)(int));
    ~ScopedSignalAction();
    ScopedSignalAction(const ScopedSignalAction&) = delete;
    ScopedSignalAction& operator=(const ScopedSignalAction&) = delete;

private:
    int signal_;
    struct sigaction previous_ {};
};

// Blocks signals in the calling thread for the life of the object and puts the
// thread's previous mask back.
class ScopedSignalBlock {
public:
    explicit ScopedSignalBlock(std::initializer_list<int> signals);
    ~ScopedSignalBlock();
    ScopedSignalBlock(const ScopedSignalBlock&) = delete;
    ScopedSignalBlock& operator=(const ScopedSignalBlock&) = delete;

private:
    sigset_t previous_{};
};

// Fixes `support::UtcTime::now()` for the life of the object: every read
// gives `start` plus `step` times the number of earlier reads.
class FixedNow {
public:
    explicit FixedNow(UtcTime start, std::int64_t step_nanos = 0) {
        UtcTime::set_now_override([start, step_nanos, reads = std::int64_t{0}]() mutable {
            const std::int64_t total = static_cast<std::int64_t>(start.nanos) + step_nanos * reads++;
            return UtcTime{start.seconds + total / 1'000'000'000, static_cast<std::uint32_t>(total % 1'000'000'000)};
        });
    }
    ~FixedNow() { UtcTime::set_now_override({}); }
    FixedNow(const FixedNow&) = delete;
    FixedNow& operator=(const FixedNow&) = delete;
};

// Installs itself as the process's clock for the life of the object and makes
// `UtcTime::now()` follow it: a sleep advances the monotonic and the UTC
// reading together and returns at once. The hook, when set, runs after each
// sleep's advance (outside the clock's lock), e.g. to send what a worker would
// send meanwhile, or to end a loop that never returns by throwing. One at a
// time: the system clock is back when it goes.
class FakeClock final : public Clock {
public:
    explicit FakeClock(UtcTime start = UtcTime::from_unix(1'700'000'000));
    ~FakeClock() override;
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    MonotonicTime monotonic_now() override;
    void sleep_for(std::chrono::nanoseconds duration) override;

    // Moves both readings on without counting a sleep.
    void advance(std::chrono::nanoseconds duration);
    // The sleeps so far, in order.
    std::vector<std::chrono::nanoseconds> sleeps() const;
    void set_on_sleep(std::function<void(std::chrono::nanoseconds)> hook);

private:
    UtcTime utc_now() const;

    mutable std::mutex mutex_;
    const UtcTime start_;
    std::chrono::nanoseconds elapsed_{0};
    std::vector<std::chrono::nanoseconds> sleeps_;
    std::function<void(std::chrono::nanoseconds)> on_sleep_;
    Clock* previous_ = nullptr;
};

}  // namespace support::testing
