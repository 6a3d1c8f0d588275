#pragma once
// Child processes: posix_spawn with an argument vector, never a shell.
#include <spawn.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/host.hpp"
#include "support/io_error.hpp"

namespace support {

struct CommandOutput {
    std::string out;   // standard output, raw bytes
    std::string err;   // standard error, raw bytes
    int wait_status = 0;  // as from waitpid
    // Exit code when the child exited normally.
    std::optional<int> exit_code() const;
    // Signal number when the child was killed by a signal.
    std::optional<int> term_signal() const;
};

inline constexpr std::uint64_t DEFAULT_OUTPUT_LIMIT = 64ull << 20;

// How long a child may run: after `limit` it gets SIGTERM (its whole process
// group), after `grace` more SIGKILL; it is reaped either way and the run
// fails with an IoError of kind TimedOut.
struct CommandDeadline {
    std::chrono::milliseconds limit{60'000};
    std::chrono::milliseconds grace{5'000};
};

// What ends the wait for a child early: a stop token, and a flag that a
// signal handler sets (a handler cannot request a stop on a token, so the
// flag is polled). Either may be absent; a bare token converts. A run with a
// stop that is possible puts the child in a process group of its own; once a
// stop is requested the whole group gets SIGKILL, the child is reaped and the
// run fails with an IoError of kind Interrupted, "interrupted".
struct CommandStop {
    std::stop_token token;
    const std::atomic<bool>* flag = nullptr;

    CommandStop() = default;
    CommandStop(std::stop_token stop_token, const std::atomic<bool>* stop_flag = nullptr)  // NOLINT: converts
        : token(std::move(stop_token)), flag(stop_flag) {}

    bool possible() const noexcept { return token.stop_possible() || flag != nullptr; }
    bool requested() const noexcept {
        return token.stop_requested() || (flag != nullptr && flag->load(std::memory_order_relaxed));
    }
};

// Standard input of a child started with `start`.
enum class ChildStdin {
    DevNull,  // /dev/null, as for every command the agent runs
    Inherit,  // this process's own: for a program that takes this process's place
};

// The interface every child start goes through; tests inject fakes.
class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    // argv[0] is the program: with a '/' it is used as given, else found on
    // `search_path`. Standard input is /dev/null; both outputs are captured.
    // Fails only when the child cannot start, when its output exceeds `limit`
    // ("command output exceeds the limit"), or when reading its output fails
    // (the read's error); in the last two the child is killed and reaped.
    // With a deadline, a child still running (or still holding its output
    // pipes open) past it is ended as `CommandDeadline` says and the run fails
    // with "command timed out after 60 s" (the limit in milliseconds when it is
    // not whole seconds: "... after 200 ms"). The child then runs in a process
    // group of its own; a process that leaves that group is not waited for
    // longer than half a second after SIGKILL. With a stop (`CommandStop`),
    // the child also runs in a group of its own, and a stop requested before
    // the start or while waiting ends the run with "interrupted" (a child
    // started is killed with its group and reaped first).
    // A word holding a zero byte is refused before the program search with
    // "argument contains a zero byte" (kind InvalidInput), here as in
    // `spawn_detached` and `start`: the system would cut it and run another
    // command than the one asked for.
    [[nodiscard]] virtual std::expected<CommandOutput, IoError> run(const std::vector<std::string>& argv,
                                                                   const std::string& search_path,
                                                                   std::uint64_t limit,
                                                                   const std::optional<CommandDeadline>& deadline,
                                                                   const CommandStop& stop) = 0;
    // Start with standard output and error inherited, not waited for
    // (collected at once with WNOHANG when it has already ended). The real
    // runner keeps the pid of a child still running for `collect_detached`.
    [[nodiscard]] virtual std::expected<void, IoError> spawn_detached(const std::vector<std::string>& argv,
                                                                    const std::string& search_path) = 0;
    // Start with standard output and error inherited and standard input as
    // `stdin_mode` says; every other descriptor is closed in the child. Not
    // waited for, and never collected by `collect_detached`: the caller owns
    // the pid and reaps it (`wait_child`).
    [[nodiscard]] virtual std::expected<pid_t, IoError> start(const std::vector<std::string>& argv,
                                                             const std::string& search_path,
                                                             ChildStdin stdin_mode) = 0;
};

// The real runner (thread-safe, holds no lock while a child runs).
class SpawnRunner final : public CommandRunner {
public:
    [[nodiscard]] std::expected<CommandOutput, IoError> run(const std::vector<std::string>& argv,
                                                           const std::string& search_path,
                                                           std::uint64_t limit,
                                                           const std::optional<CommandDeadline>& deadline,
                                                           const CommandStop& stop) override;
    [[nodiscard]] std::expected<void, IoError> spawn_detached(const std::vector<std::string>& argv,
                                                            const std::string& search_path) override;
    [[nodiscard]] std::expected<pid_t, IoError> start(const std::vector<std::string>& argv,
                                                     const std::string& search_path, ChildStdin stdin_mode) override;
};

// Runs argv through the root's runner and search path.
[[nodiscard]] std::expected<CommandOutput, IoError> run_command(const std::vector<std::string>& argv,
                                                               const HostRoot& root = HostRoot::real(),
                                                               std::uint64_t limit = DEFAULT_OUTPUT_LIMIT,
                                                               const std::optional<CommandDeadline>& deadline = std::nullopt,
                                                               const CommandStop& stop = {});
[[nodiscard]] std::expected<void, IoError> spawn_detached(const std::vector<std::string>& argv,
                                                        const HostRoot& root = HostRoot::real());

// Starts argv through the root's runner and search path (see CommandRunner::start).
[[nodiscard]] std::expected<pid_t, IoError> start_child(const std::vector<std::string>& argv, ChildStdin stdin_mode,
                                                       const HostRoot& root = HostRoot::real());
// Waits for the child `pid` to end (EINTR retried); its wait status.
[[nodiscard]] std::expected<int, IoError> wait_child(pid_t pid);

// Collects (waitpid with WNOHANG) every detached child of the real runner that
// has ended since its start, so none stays a zombie; those still running are
// kept for a later call. Thread-safe. Returns how many it collected.
std::size_t collect_detached();

// Strict UTF-8: the bytes as text, or "stream did not contain valid UTF-8".
[[nodiscard]] std::expected<std::string, IoError> utf8_text(std::string bytes);

// Our own program search: a name with '/' is returned as given; otherwise the
// first entry of `search_path` holding a regular file (links followed) we may
// execute. Empty and relative entries are skipped. A name holding a NUL byte
// is never found, not even one with '/'.
std::optional<std::string> find_program(std::string_view name, std::string_view search_path);

// The test `find_program` applies to each candidate: a regular file after
// links that we may execute (stat, then access(X_OK)); never a path holding
// a NUL byte.
bool is_acceptable_program(const std::string& path);

// The signal state every child starts with, set on `attributes` (flags
// POSIX_SPAWN_SETSIGMASK and POSIX_SPAWN_SETSIGDEF are added to those already
// set): an empty mask, and the default action for every signal except those
// this process ignores now, which stay ignored (SIGHUP under nohup). SIGPIPE
// is the exception: it always goes back to its default, so a child writing
// into a closed pipe ends as it expects. Caught signals are reset by the exec.
[[nodiscard]] std::expected<void, IoError> set_child_signal_attributes(posix_spawnattr_t& attributes);

// PATH, or confstr(_CS_PATH) when PATH is unset.
std::string default_search_path();

}  // namespace support
