#include "support/log.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <cerrno>

#include "support/host.hpp"

namespace support {

std::mutex& stdout_lock() {
    static std::mutex lock;
    return lock;
}

void write_stdout(std::string_view text) {
    const int saved_errno = errno;
    {
        std::lock_guard lock(stdout_lock());
        (void)write_all(STDOUT_FILENO, text);
    }
    errno = saved_errno;
}

void write_stdout_line(std::string_view text) {
    // Scripts write a line at a time: a short one goes out through a buffer
    // on the stack, a long one as two pieces under the same lock, so no line
    // costs a heap copy.
    constexpr std::size_t kStackLine = 4096;
    if (text.size() < kStackLine) {
        std::array<char, kStackLine> line;
        std::memcpy(line.data(), text.data(), text.size());
        line[text.size()] = '\n';
        write_stdout(std::string_view(line.data(), text.size() + 1));
        return;
    }
    const int saved_errno = errno;
    {
        std::lock_guard lock(stdout_lock());
        if (write_all(STDOUT_FILENO, text)) (void)write_all(STDOUT_FILENO, "\n");
    }
    errno = saved_errno;
}

}  // namespace support

namespace support::log {

namespace detail {
std::atomic<int> max_level{0};
}  // namespace detail

namespace {
// Allocated once and never freed: threads that nobody joins still log while
// the process ends, so the slot (and the sink it holds) must outlive every
// static destructor.
std::atomic<std::shared_ptr<Sink>>& current_sink() {
    static auto* sink = new std::atomic<std::shared_ptr<Sink>>();
    return *sink;
}
}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "TRACE";
}

bool install_sink(std::shared_ptr<Sink> sink) {
    std::shared_ptr<Sink> expected;
    if (!current_sink().compare_exchange_strong(expected, std::move(sink))) return false;
    detail::max_level.store(static_cast<int>(Level::Trace), std::memory_order_relaxed);
    return true;
}

void replace_sink(std::shared_ptr<Sink> sink) {
    const bool present = sink != nullptr;
    current_sink().store(std::move(sink));
    detail::max_level.store(present ? static_cast<int>(Level::Trace) : 0, std::memory_order_relaxed);
}

void set_max_level(Level level) { detail::max_level.store(static_cast<int>(level), std::memory_order_relaxed); }

namespace detail {

bool sink_enabled(Level level, std::string_view target) {
    auto sink = current_sink().load();
    return sink && sink->enabled(level, target);
}

void dispatch(Level level, std::string_view target, std::string message) {
    auto sink = current_sink().load();
    if (!sink) return;
    sink->write(Record{level, target, message});
}

}  // namespace detail

}  // namespace support::log
