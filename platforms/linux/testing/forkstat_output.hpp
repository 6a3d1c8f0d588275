#pragma once
// `forkstat -l -e exec` as the exec benchmarks run it beside the agent: its
// output read on a thread of its own, so that a full pipe never holds it up,
// and the pid of each exec line.
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/testing/test_support.hpp"
#include "support/text.hpp"

namespace bench_testing {

class ForkstatOutput {
public:
    // Reads `child`'s lines until it ends or `deadline` passes.
    ForkstatOutput(support::testing::Child& child, std::chrono::steady_clock::time_point deadline)
        : reader_([this, &child, deadline] {
              while (auto line = child.next_line(deadline)) {
                  std::lock_guard lock(mutex_);
                  if (!header_) {
                      header_ = true;
                      changed_.notify_all();
                      continue;
                  }
                  lines_.push_back(std::move(*line));
              }
              timespec cpu{};
              ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
              std::lock_guard lock(mutex_);
              reader_cpu_ = static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) / 1e9;
              ended_ = true;
              changed_.notify_all();
          }) {}
    ~ForkstatOutput() { reader_.join(); }
    ForkstatOutput(const ForkstatOutput&) = delete;
    ForkstatOutput& operator=(const ForkstatOutput&) = delete;

    bool wait_for_header(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        changed_.wait_until(lock, deadline, [&] { return header_ || ended_; });
        return header_;
    }
    // Every line after the header, once forkstat has ended.
    std::vector<std::string> wait_for_end() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return ended_; });
        return lines_;
    }
    // The reader thread's own CPU seconds, once forkstat has ended: a
    // benchmark that measures its whole process leaves them out.
    double reader_cpu() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return ended_; });
        return reader_cpu_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool header_ = false;
    bool ended_ = false;
    double reader_cpu_ = 0;
    std::vector<std::string> lines_;
    std::thread reader_;
};

// "HH:MM:SS exec  <pid> ...": the pid of an exec line.
inline std::optional<long> forkstat_exec_pid(const std::string& line) {
    auto words = support::split_whitespace(line);
    if (words.size() < 3 || words[1] != "exec") return std::nullopt;
    long pid = 0;
    const std::string_view text = words[2];
    if (text.empty()) return std::nullopt;
    for (const char c : text) {
        if (c < '0' || c > '9' || pid > 99'999'999) return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    return pid;
}

}  // namespace bench_testing
