#pragma once
// Standard output (fd 1) on /dev/null while alive, for benchmarks whose
// scripts write with `zorv.out`; C's buffer flushed on both sides.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace bench_util {

class StdoutToNull {
public:
    StdoutToNull() {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null_fd, STDOUT_FILENO);
        ::close(null_fd);
    }
    ~StdoutToNull() {
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }
    StdoutToNull(const StdoutToNull&) = delete;
    StdoutToNull& operator=(const StdoutToNull&) = delete;

private:
    int saved_ = -1;
};

}  // namespace bench_util
