#include "support/command.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "support/text.hpp"

extern char** environ;

namespace support {

std::optional<int> CommandOutput::exit_code() const {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    return std::nullopt;
}

std::optional<int> CommandOutput::term_signal() const {
    if (WIFSIGNALED(wait_status)) return WTERMSIG(wait_status);
    return std::nullopt;
}

std::string default_search_path() {
    if (const char* path = std::getenv("PATH")) return path;
    const std::size_t n = ::confstr(_CS_PATH, nullptr, 0);
    if (n == 0) return "/bin:/usr/bin";
    std::string out(n, '\0');
    ::confstr(_CS_PATH, out.data(), n);
    out.resize(n - 1);
    return out;
}

bool is_acceptable_program(const std::string& path) {
    if (holds_nul(path)) return false;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> find_program(std::string_view name, std::string_view search_path) {
    if (name.empty() || holds_nul(name)) return std::nullopt;
    if (name.find('/') != std::string_view::npos) return std::string(name);
    std::size_t start = 0;
    while (start <= search_path.size()) {
        std::size_t end = search_path.find(':', start);
        if (end == std::string_view::npos) end = search_path.size();
        const std::string_view dir = search_path.substr(start, end - start);
        start = end + 1;
        // An empty or relative entry would name the working directory: never run from there.
        if (dir.empty() || dir.front() != '/') continue;
        std::string candidate(dir);
        if (candidate.back() != '/') candidate.push_back('/');
        candidate.append(name);
        if (is_acceptable_program(candidate)) return candidate;
    }
    return std::nullopt;
}

std::expected<void, IoError> set_child_signal_attributes(posix_spawnattr_t& attributes) {
    sigset_t none;
    sigemptyset(&none);
    sigset_t to_default;
    sigemptyset(&to_default);
    for (int number = 1; number < NSIG; ++number) {
        struct sigaction current {};
        // Numbers the C library keeps for itself fail here and are left alone.
        if (::sigaction(number, nullptr, &current) != 0) continue;
        if (current.sa_handler == SIG_IGN && number != SIGPIPE) continue;
        sigaddset(&to_default, number);
    }
    short flags = 0;
    if (const int rc = ::posix_spawnattr_getflags(&attributes, &flags); rc != 0)
        return std::unexpected(IoError::from_errno(rc));
    if (const int rc = ::posix_spawnattr_setsigmask(&attributes, &none); rc != 0)
        return std::unexpected(IoError::from_errno(rc));
    if (const int rc = ::posix_spawnattr_setsigdefault(&attributes, &to_default); rc != 0)
        return std::unexpected(IoError::from_errno(rc));
    flags = static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (const int rc = ::posix_spawnattr_setflags(&attributes, flags); rc != 0)
        return std::unexpected(IoError::from_errno(rc));
    return {};
}

namespace {

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
    Fd& operator=(Fd&&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

class SpawnSetup {
public:
    explicit SpawnSetup(ChildStdin stdin_mode = ChildStdin::DevNull) {
        ::posix_spawn_file_actions_init(&actions_);
        ::posix_spawnattr_init(&attr_);
        if (auto r = set_child_signal_attributes(attr_); !r) error_ = r.error();
        if (stdin_mode == ChildStdin::DevNull)
            ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions_);
        ::posix_spawnattr_destroy(&attr_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    void dup_to(int fd, int target) { ::posix_spawn_file_actions_adddup2(&actions_, fd, target); }

    // The child leads a new process group (its id is the child's pid), so a
    // signal sent to the group also reaches whatever the child starts.
    void own_process_group() {
        short flags = 0;
        ::posix_spawnattr_getflags(&attr_, &flags);
        ::posix_spawnattr_setpgroup(&attr_, 0);
        ::posix_spawnattr_setflags(&attr_, static_cast<short>(flags | POSIX_SPAWN_SETPGROUP));
    }

    [[nodiscard]] std::expected<pid_t, IoError> spawn(const std::vector<std::string>& argv, const std::string& search_path) {
        if (error_) return std::unexpected(*error_);
        if (argv.empty()) return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, "empty command"));
        // The system would cut a word at its first zero byte and run something
        // else than asked; the program's name counts too, before any search.
        for (const auto& word : argv) {
            if (holds_nul(word))
                return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, "argument contains a zero byte"));
        }
        // Every descriptor above the standard three is closed in the child.
        ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
        const auto program = find_program(argv.front(), search_path);
        if (!program) return std::unexpected(IoError::from_errno(ENOENT));
        std::vector<char*> args;
        args.reserve(argv.size() + 1);
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid_t pid = -1;
        const int rc = ::posix_spawn(&pid, program->c_str(), &actions_, &attr_, args.data(), environ);
        if (rc != 0) return std::unexpected(IoError::from_errno(rc));
        return pid;
    }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
    std::optional<IoError> error_;
};

int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) break;
    }
    return status;
}

// Whether the child has ended, leaving it unreaped: while it is a zombie its
// pid, and so its process group's id, cannot be given to another process.
bool has_exited(pid_t pid) {
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid;
        // Anything but an interruption means there is nothing left to wait for.
        if (errno != EINTR) return true;
    }
}

using SteadyClock = std::chrono::steady_clock;

// How long the output is still read after SIGKILL: only a process that left
// the child's group can hold the pipes open then, and it is not waited for.
constexpr std::chrono::milliseconds KILL_DRAIN{500};
// How often a child that closed its outputs is checked for its end.
constexpr std::chrono::milliseconds EXIT_CHECK{10};
// How often a wait with a stop looks at it (a flag set by a signal handler
// can only be polled).
constexpr std::chrono::milliseconds STOP_CHECK{20};
// Longer limits are taken as this, so no time point overflows.
constexpr std::chrono::milliseconds LONGEST_WAIT = std::chrono::hours(24 * 365 * 10);

IoError interrupted() { return IoError::custom(IoErrorKind::Interrupted, "interrupted"); }

std::string timed_out_text(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return "command timed out after " + std::to_string(limit.count() / 1000) + " s";
    return "command timed out after " + std::to_string(limit.count()) + " ms";
}

// The way a child with a deadline is ended: SIGTERM to its process group when
// the limit passes, SIGKILL after the grace, and a last short while to read.
// Without a deadline it never acts and never bounds a wait.
class DeadlineWatch {
public:
    // `group`: the child leads a process group of its own.
    DeadlineWatch(pid_t pid, const std::optional<CommandDeadline>& deadline, bool group) : pid_(pid), group_(group) {
        if (!deadline) return;
        const auto bounded = [](std::chrono::milliseconds d) {
            return std::clamp(d, std::chrono::milliseconds::zero(), LONGEST_WAIT);
        };
        limit_ = bounded(deadline->limit);
        term_at_ = SteadyClock::now() + limit_;
        kill_at_ = term_at_ + bounded(deadline->grace);
        give_up_at_ = kill_at_ + KILL_DRAIN;
        stage_ = Stage::Running;
    }

    bool bounded() const { return stage_ != Stage::Unbounded; }
    bool timed_out() const { return stage_ != Stage::Unbounded && stage_ != Stage::Running; }
    bool given_up() const { return stage_ == Stage::GivenUp; }
    std::chrono::milliseconds limit() const { return limit_; }

    // Milliseconds until the next step is due, for poll; -1 without a deadline.
    int poll_timeout() const {
        if (stage_ == Stage::Unbounded || stage_ == Stage::GivenUp) return -1;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(due() - SteadyClock::now()).count();
        return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left, 0, INT_MAX));
    }

    // Takes the next step when its time has come.
    void advance() {
        if (stage_ == Stage::Unbounded || stage_ == Stage::GivenUp || SteadyClock::now() < due()) return;
        switch (stage_) {
            case Stage::Running:
                signal_all(SIGTERM);
                stage_ = Stage::Terminated;
                break;
            case Stage::Terminated:
                signal_all(SIGKILL);
                stage_ = Stage::Killed;
                break;
            default:
                stage_ = Stage::GivenUp;
                break;
        }
    }

    // Kills the child at once (its whole group when it leads one).
    void kill_now() const {
        if (group_) signal_all(SIGKILL);
        else ::kill(pid_, SIGKILL);
    }

private:
    enum class Stage { Unbounded, Running, Terminated, Killed, GivenUp };

    SteadyClock::time_point due() const {
        return stage_ == Stage::Running ? term_at_ : stage_ == Stage::Terminated ? kill_at_ : give_up_at_;
    }
    // The group, and the child itself in case it moved to another group.
    void signal_all(int signal) const {
        ::kill(-pid_, signal);
        ::kill(pid_, signal);
    }

    pid_t pid_;
    bool group_;
    Stage stage_ = Stage::Unbounded;
    std::chrono::milliseconds limit_{};
    SteadyClock::time_point term_at_{};
    SteadyClock::time_point kill_at_{};
    SteadyClock::time_point give_up_at_{};
};

}  // namespace

std::expected<CommandOutput, IoError> SpawnRunner::run(const std::vector<std::string>& argv,
                                                       const std::string& search_path, std::uint64_t limit,
                                                       const std::optional<CommandDeadline>& deadline,
                                                       const CommandStop& stop) {
    const bool stoppable = stop.possible();
    if (stoppable && stop.requested()) return std::unexpected(interrupted());
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(IoError::last_os_error());
    Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(IoError::last_os_error());
    Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

    SpawnSetup setup;
    setup.dup_to(out_w.fd, 1);
    setup.dup_to(err_w.fd, 2);
    const bool group = deadline.has_value() || stoppable;
    if (group) setup.own_process_group();
    auto pid = setup.spawn(argv, search_path);
    if (!pid) return std::unexpected(pid.error());
    out_w.reset();
    err_w.reset();
    DeadlineWatch watch(*pid, deadline, group);

    CommandOutput result;
    std::array<char, 65536> buf;
    std::uint64_t total = 0;
    // Set when the call must fail: the child is then killed before it is reaped,
    // since one blocked on a full pipe would never end by itself.
    std::optional<IoError> failure;
    std::array<pollfd, 2> fds{pollfd{out_r.fd, POLLIN, 0}, pollfd{err_r.fd, POLLIN, 0}};
    // With a deadline or a stop the child's end is watched too (a child that
    // closed its outputs may still run); without either it is simply waited
    // for at the end.
    const bool watched = watch.bounded() || stoppable;
    bool exited = false;
    while (!failure && !watch.given_up()) {
        if (stoppable && stop.requested()) {
            failure = interrupted();
            break;
        }
        const bool reading = fds[0].fd >= 0 || fds[1].fd >= 0;
        if (!reading && watched && !exited) exited = has_exited(*pid);
        if (!reading && (exited || !watched)) break;
        // poll takes -1 as no bound, which the unsigned minimum below keeps last.
        auto shortest = [](int timeout, std::chrono::milliseconds bound) {
            return static_cast<int>(std::min(static_cast<unsigned>(timeout), static_cast<unsigned>(bound.count())));
        };
        int timeout = watch.poll_timeout();
        if (!reading) timeout = shortest(timeout, EXIT_CHECK);
        if (stoppable) timeout = shortest(timeout, STOP_CHECK);
        // Closed entries (fd -1) are ignored: with none left this only waits.
        const int n = ::poll(fds.data(), fds.size(), timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            failure = IoError::last_os_error();
            break;
        }
        watch.advance();
        for (std::size_t i = 0; n > 0 && i < fds.size() && !failure; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t got = ::read(fds[i].fd, buf.data(), buf.size());
            if (got < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                // Output cut short by a read error is not the whole output.
                failure = IoError::last_os_error();
                break;
            }
            if (got == 0) {
                fds[i].fd = -1;  // end of this stream
                continue;
            }
            total += static_cast<std::uint64_t>(got);
            if (total > limit) {
                failure = IoError::custom(IoErrorKind::Other, "command output exceeds the limit");
                break;
            }
            (i == 0 ? result.out : result.err).append(buf.data(), static_cast<std::size_t>(got));
        }
    }
    if (failure) {
        watch.kill_now();
        reap(*pid);
        return std::unexpected(std::move(*failure));
    }
    if (watch.timed_out()) {
        // Ended by SIGTERM, or at the latest by SIGKILL: reaping does not wait long.
        reap(*pid);
        return std::unexpected(IoError::custom(IoErrorKind::TimedOut, timed_out_text(watch.limit())));
    }
    result.wait_status = reap(*pid);
    return result;
}

namespace {

// Detached children not yet collected. A child that outlives this process is
// adopted by init.
struct DetachedChildren {
    std::mutex mutex;
    std::vector<pid_t> pids;
};

DetachedChildren& detached_children() {
    static DetachedChildren children;
    return children;
}

// Whether `pid` has been collected (or is no child of ours any more).
bool collected(pid_t pid) {
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    return got != 0;
}

}  // namespace

std::expected<void, IoError> SpawnRunner::spawn_detached(const std::vector<std::string>& argv,
                                                        const std::string& search_path) {
    SpawnSetup setup;
    auto pid = setup.spawn(argv, search_path);
    if (!pid) return std::unexpected(pid.error());
    // Collect it now when it has already ended; otherwise `collect_detached` does later.
    if (!collected(*pid)) {
        auto& children = detached_children();
        std::lock_guard lock(children.mutex);
        children.pids.push_back(*pid);
    }
    return {};
}

std::expected<pid_t, IoError> SpawnRunner::start(const std::vector<std::string>& argv, const std::string& search_path,
                                                 ChildStdin stdin_mode) {
    // The caller reaps this child; a WNOHANG collect here would race its wait.
    SpawnSetup setup(stdin_mode);
    return setup.spawn(argv, search_path);
}

std::expected<pid_t, IoError> start_child(const std::vector<std::string>& argv, ChildStdin stdin_mode,
                                          const HostRoot& root) {
    return root.command_runner().start(argv, root.effective_search_path(), stdin_mode);
}

std::expected<int, IoError> wait_child(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(IoError::last_os_error());
    }
    return status;
}

std::size_t collect_detached() {
    auto& children = detached_children();
    std::lock_guard lock(children.mutex);
    const auto kept = std::remove_if(children.pids.begin(), children.pids.end(), collected);
    const auto count = static_cast<std::size_t>(children.pids.end() - kept);
    children.pids.erase(kept, children.pids.end());
    return count;
}

std::expected<CommandOutput, IoError> run_command(const std::vector<std::string>& argv, const HostRoot& root,
                                                  std::uint64_t limit, const std::optional<CommandDeadline>& deadline,
                                                  const CommandStop& stop) {
    return root.command_runner().run(argv, root.effective_search_path(), limit, deadline, stop);
}

std::expected<void, IoError> spawn_detached(const std::vector<std::string>& argv, const HostRoot& root) {
    return root.command_runner().spawn_detached(argv, root.effective_search_path());
}

std::expected<std::string, IoError> utf8_text(std::string bytes) {
    if (!is_valid_utf8(bytes)) return std::unexpected(IoError::invalid_utf8());
    return bytes;
}

}  // namespace support
