#pragma once
// Standard output (fd 1) sent elsewhere for the length of a test step.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "support/testing/test_support.hpp"

namespace support::testing {

// Points fd 1 at `fd` (closes it when `fd` is -1) while alive, C's buffer
// flushed on both sides; `restore()` puts the original back early.
class StdoutRedirect {
public:
    explicit StdoutRedirect(int fd) {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        if (fd >= 0) {
            ::dup2(fd, STDOUT_FILENO);
        } else {
            ::close(STDOUT_FILENO);
        }
    }
    ~StdoutRedirect() { restore(); }
    StdoutRedirect(const StdoutRedirect&) = delete;
    StdoutRedirect& operator=(const StdoutRedirect&) = delete;
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stdout);
        std::clearerr(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        saved_ = -1;
    }

private:
    int saved_ = -1;
};

// Redirects fd 1 to `file` while alive; `text()` ends the capture and returns
// what was written.
class StdoutCapture {
public:
    explicit StdoutCapture(const std::filesystem::path& file)
        : file_(file), fd_(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)), redirect_(fd_) {
        ::close(fd_);
    }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;
    std::string text() {
        redirect_.restore();
        return slurp(file_);
    }

private:
    std::filesystem::path file_;
    int fd_;
    StdoutRedirect redirect_;
};

}  // namespace support::testing
