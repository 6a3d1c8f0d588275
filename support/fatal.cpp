#include "support/fatal.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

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

}  // namespace

void fatal_stop(std::string_view message) {
    std::fflush(stdout);
    // Two writes, no allocation: the stop may come from an exhausted allocator.
    write_stderr(message);
    write_stderr("\n");
    std::_Exit(FATAL_STATUS);
}

void quick_exit(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace support
