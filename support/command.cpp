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

#include <array>
#include <optional>
#include <utility>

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
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> find_program(std::string_view name, std::string_view search_path) {
    if (name.empty()) return std::nullopt;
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
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions_);
        ::posix_spawnattr_init(&attr_);
        sigset_t none;
        sigemptyset(&none);
        sigset_t all;
        sigfillset(&all);
        ::posix_spawnattr_setsigmask(&attr_, &none);
        ::posix_spawnattr_setsigdefault(&attr_, &all);
        ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions_);
        ::posix_spawnattr_destroy(&attr_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    void dup_to(int fd, int target) { ::posix_spawn_file_actions_adddup2(&actions_, fd, target); }

    [[nodiscard]] std::expected<pid_t, IoError> spawn(const std::vector<std::string>& argv, const std::string& search_path) {
        if (argv.empty()) return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, "empty command"));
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
};

int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) break;
    }
    return status;
}

}  // namespace

std::expected<CommandOutput, IoError> SpawnRunner::run(const std::vector<std::string>& argv,
                                                       const std::string& search_path, std::uint64_t limit,
                                                       const std::optional<CommandDeadline>& deadline) {
    (void)deadline;  // TODO(deadline): enforced by the runner's poll loop
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(IoError::last_os_error());
    Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(IoError::last_os_error());
    Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

    SpawnSetup setup;
    setup.dup_to(out_w.fd, 1);
    setup.dup_to(err_w.fd, 2);
    auto pid = setup.spawn(argv, search_path);
    if (!pid) return std::unexpected(pid.error());
    out_w.reset();
    err_w.reset();

    CommandOutput result;
    std::array<char, 65536> buf;
    std::uint64_t total = 0;
    // Set when the call must fail: the child is then killed before it is reaped,
    // since one blocked on a full pipe would never end by itself.
    std::optional<IoError> failure;
    std::array<pollfd, 2> fds{pollfd{out_r.fd, POLLIN, 0}, pollfd{err_r.fd, POLLIN, 0}};
    while ((fds[0].fd >= 0 || fds[1].fd >= 0) && !failure) {
        const int n = ::poll(fds.data(), fds.size(), -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            failure = IoError::last_os_error();
            break;
        }
        for (std::size_t i = 0; i < fds.size() && !failure; ++i) {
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
        ::kill(*pid, SIGKILL);
        reap(*pid);
        return std::unexpected(std::move(*failure));
    }
    result.wait_status = reap(*pid);
    return result;
}

std::expected<void, IoError> SpawnRunner::spawn_detached(const std::vector<std::string>& argv,
                                                        const std::string& search_path) {
    SpawnSetup setup;
    auto pid = setup.spawn(argv, search_path);
    if (!pid) return std::unexpected(pid.error());
    int status = 0;
    // Collect it now when it has already ended; otherwise init adopts it when we end.
    while (::waitpid(*pid, &status, WNOHANG) < 0 && errno == EINTR) {
    }
    return {};
}

std::expected<CommandOutput, IoError> run_command(const std::vector<std::string>& argv, const HostRoot& root,
                                                  std::uint64_t limit, const std::optional<CommandDeadline>& deadline) {
    return root.command_runner().run(argv, root.effective_search_path(), limit, deadline);
}

std::expected<void, IoError> spawn_detached(const std::vector<std::string>& argv, const HostRoot& root) {
    return root.command_runner().spawn_detached(argv, root.effective_search_path());
}

std::expected<std::string, IoError> utf8_text(std::string bytes) {
    if (!is_valid_utf8(bytes)) return std::unexpected(IoError::invalid_utf8());
    return bytes;
}

}  // namespace support
