#pragma once
// Logging facade: levels error, warn, info, debug, trace; each record's target
// is its module path. The level is checked before the message is formatted.
// Records go to one installed sink and are dropped until one is installed.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "support/time.hpp"

namespace support {

// The process's one lock on standard output: whoever writes there (the log
// sink, program output) holds it, so lines never mix.
std::mutex& stdout_lock();

// Writes `text` whole to standard output (fd 1) under that lock, continuing
// short writes. Works with or without a log sink; a failed write (closed
// output, EPIPE, a full disk) is ignored and leaves errno as it was.
void write_stdout(std::string_view text);
// The same for `text` and a line feed, written in one piece.
void write_stdout_line(std::string_view text);

}  // namespace support

namespace support::log {

enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };
// "ERROR", "WARN", "INFO", "DEBUG", "TRACE"
std::string_view level_name(Level level);

struct Record {
    Level level;
    std::string_view target;
    std::string_view message;
};

class Sink {
public:
    virtual ~Sink() = default;
    virtual bool enabled(Level level, std::string_view target) const = 0;
    virtual void write(const Record& record) = 0;
};

// Installs the process's sink; false when one is installed already.
bool install_sink(std::shared_ptr<Sink> sink);
// Replaces (or removes, with nullptr) the sink; for tests and the logging set-up.
void replace_sink(std::shared_ptr<Sink> sink);

namespace detail {
extern std::atomic<int> max_level;  // 0 when no sink is installed
bool sink_enabled(Level level, std::string_view target);
void dispatch(Level level, std::string_view target, std::string message);
}  // namespace detail

// Whether a sink is installed (records are dropped otherwise).
inline bool has_sink() { return detail::max_level.load(std::memory_order_relaxed) != 0; }

// Raised by the sink owner: the most verbose level any target may pass.
void set_max_level(Level level);

inline bool enabled(Level level, std::string_view target) {
    if (static_cast<int>(level) > detail::max_level.load(std::memory_order_relaxed)) return false;
    return detail::sink_enabled(level, target);
}

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> fmt, Args&&... args) {
    if (!enabled(level, target)) return;
    detail::dispatch(level, target, fmt::format(fmt, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> fmt, Args&&... args) {
    log(Level::Error, target, fmt, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> fmt, Args&&... args) {
    log(Level::Warn, target, fmt, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> fmt, Args&&... args) {
    log(Level::Info, target, fmt, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> fmt, Args&&... args) {
    log(Level::Debug, target, fmt, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> fmt, Args&&... args) {
    log(Level::Trace, target, fmt, std::forward<Args>(args)...);
}

}  // namespace support::log
