#include "support/fatal.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace support {

namespace {

void write_stderr(std::string_view rest) {
    while (!rest.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::mutex& hook_mutex() {
    static std::mutex m;
    return m;
}

std::function<void(int)>& exit_hook() {
    static std::function<void(int)> hook;
    return hook;
}

}  // namespace

void fatal_stop(std::string_view message) {
    std::fflush(stdout);
    // Two writes, no allocation: the stop may come from an exhausted allocator.
    write_stderr(message);
    write_stderr("\n");
    std::_Exit(FATAL_STATUS);
}

void quick_exit(int status) {
    std::function<void(int)> hook;
    {
        std::lock_guard lock(hook_mutex());
        hook = exit_hook();
    }
    if (hook) {
        hook(status);
        // A hook that returns ends the process after all.
    }
    std::fflush(nullptr);
    std::_Exit(status);
}

void set_quick_exit_hook(std::function<void(int)> hook) {
    std::lock_guard lock(hook_mutex());
    exit_hook() = std::move(hook);
}

}  // namespace support
