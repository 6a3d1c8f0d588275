#include "pipe_read_fault.hpp"

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace {

using ReadFunction = ssize_t (*)(int, void*, size_t);

std::atomic<bool> armed{false};
std::atomic<std::size_t> bytes_left{0};  // still let through from pipes
std::atomic<int> fault_errno{0};
std::atomic<int> failures_left{0};       // negative: no end
std::atomic<int> failed{0};

// A static executable has no next definition to look up: the system call.
ssize_t system_read(int fd, void* buffer, size_t count) { return ::syscall(SYS_read, fd, buffer, count); }

// The next definition after this executable's: the C library's read (or a
// sanitizer's wrapper around it).
ReadFunction next_read() {
    static const ReadFunction next = [] {
        auto found = reinterpret_cast<ReadFunction>(::dlsym(RTLD_NEXT, "read"));
        return found != nullptr ? found : &system_read;
    }();
    return next;
}

bool is_pipe(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t count) {
    if (!armed.load() || !is_pipe(fd)) return next_read()(fd, buffer, count);
    const std::size_t left = bytes_left.load();
    if (left == 0 && failures_left.load() != 0) {
        if (failures_left.load() > 0) --failures_left;
        ++failed;
        errno = fault_errno.load();
        return -1;
    }
    const ssize_t got = next_read()(fd, buffer, left == 0 ? count : std::min(count, left));
    if (got > 0 && left > 0) bytes_left -= static_cast<std::size_t>(got);
    return got;
}

namespace support::testing {

PipeReadFault::PipeReadFault(std::size_t after, int error, int times) {
    bytes_left = after;
    fault_errno = error;
    failures_left = times;
    failed = 0;
    armed = true;
}

PipeReadFault::~PipeReadFault() { armed = false; }

int PipeReadFault::failures() const { return failed.load(); }

}  // namespace support::testing
