#pragma once
// What benchmarks of any library share: the small-data switch, the exit on
// failure, a stopwatch, the median of rounds and standard output on /dev/null.
#include <errno.h>  // program_invocation_short_name
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace bench_util {

using Clock = std::chrono::steady_clock;

// ZORV_BENCH_SMALL set and not "0": a smoke run on small data.
inline bool small_run() {
    const char* s = std::getenv("ZORV_BENCH_SMALL");
    return s && *s && std::string(s) != "0";
}

// "<program>: <what>" on stderr, then exit status 1.
[[noreturn]] inline void die(const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
    std::exit(1);
}

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds that `work` took.
inline double seconds_of(const std::function<void()>& work) {
    const auto start = Clock::now();
    work();
    return seconds_since(start);
}

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Standard output (fd 1) on /dev/null while alive, for benchmarks whose
// scripts write with `zorv.out`; C's buffer flushed on both sides.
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
