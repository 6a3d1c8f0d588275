// Starts programs at a steady rate, for the exec listener's tests and
// benchmarks:
//
//   exec_driver RATE COUNT MODE LIFETIME PROGRAM...
//
// Start i happens at t0 + i / RATE (absolute deadlines on the monotonic
// clock, so a late start does not delay the ones after it) and runs
// PROGRAM[i % K] of the K programs given, with argv [PROGRAM, LIFETIME] in
// MODE "fixed" or [PROGRAM, LIFETIME, "<i>"] in MODE "sequence". The children
// inherit the driver's standard input (a LIFETIME of "stdin" makes them live
// until it is closed) and write to /dev/null.
//
// Standard output: "<pid>" for each start that succeeded, as it happens, then
// "count <n>" after the last start. Children are reaped as they end (no
// SIGCHLD: a non-blocking wait between deadlines); after the starts the
// driver goes on reaping until its own standard input reaches its end, then
// waits for the children still running and exits 0. It is the parent of every
// program it started until then, so their parent can still be read. Exits 2 on
// malformed arguments.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

// How long the wait for the end of standard input sleeps between reaps.
constexpr int kReapIntervalMs = 10;

int usage() {
    std::fprintf(stderr, "usage: exec_driver RATE COUNT fixed|sequence LIFETIME PROGRAM...\n");
    return 2;
}

template <class T>
bool parse_number(std::string_view text, T& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

std::int64_t monotonic_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void sleep_until_ns(std::int64_t deadline) {
    const timespec at{static_cast<time_t>(deadline / 1'000'000'000), static_cast<long>(deadline % 1'000'000'000)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

// Reaps every child that has ended, without waiting.
void reap_ended() {
    for (;;) {
        const pid_t pid = ::waitpid(-1, nullptr, WNOHANG);
        if (pid > 0) continue;
        if (pid < 0 && errno == EINTR) continue;
        return;
    }
}

// Reaps every child, waiting for those still running.
void reap_all() {
    for (;;) {
        const pid_t pid = ::waitpid(-1, nullptr, 0);
        if (pid > 0) continue;
        if (pid < 0 && errno == EINTR) continue;
        return;  // ECHILD: none left
    }
}

// Reaps children as they end until standard input reaches its end (or
// cannot be read). Whatever it carries is read and dropped.
void reap_until_stdin_ends() {
    for (;;) {
        reap_ended();
        pollfd in{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&in, 1, kReapIntervalMs);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (ready == 0) continue;
        if ((in.revents & POLLNVAL) != 0) return;
        char buffer[512];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n == 0) return;
        if (n < 0 && errno != EINTR && errno != EAGAIN) return;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) return usage();
    double rate = 0;
    std::uint64_t count = 0;
    if (!parse_number(argv[1], rate) || !(rate > 0)) return usage();
    if (!parse_number(argv[2], count)) return usage();
    const std::string_view mode = argv[3];
    if (mode != "fixed" && mode != "sequence") return usage();
    const bool sequence = mode == "sequence";
    std::string lifetime = argv[4];
    std::vector<std::string> programs(argv + 5, argv + argc);

    // The children write to /dev/null, so that whoever reads the driver's
    // output sees its end when the driver ends.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);

    const double interval_ns = 1e9 / rate;
    std::uint64_t started = 0;
    const std::int64_t t0 = monotonic_ns();
    for (std::uint64_t i = 0; i < count; ++i) {
        reap_ended();
        sleep_until_ns(t0 + static_cast<std::int64_t>(static_cast<double>(i) * interval_ns));
        std::string& program = programs[i % programs.size()];
        std::string number = std::to_string(i);
        std::vector<char*> child_argv{program.data(), lifetime.data()};
        if (sequence) child_argv.push_back(number.data());
        child_argv.push_back(nullptr);
        pid_t pid = 0;
        const int error = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, child_argv.data(), environ);
        if (error != 0) {
            std::fprintf(stderr, "exec_driver: start %llu of %s failed: %s\n", static_cast<unsigned long long>(i),
                         program.c_str(), std::strerror(error));
            continue;
        }
        ++started;
        std::printf("%d\n", static_cast<int>(pid));
        std::fflush(stdout);
    }
    std::printf("count %llu\n", static_cast<unsigned long long>(started));
    std::fflush(stdout);
    ::posix_spawn_file_actions_destroy(&actions);

    reap_until_stdin_ends();
    reap_all();
    return 0;
}
