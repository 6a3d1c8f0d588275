/*
 * Turns log records into single lines and writes each one to standard output and to a file named
 * by the local date. Set-up checks or creates the directory, keeps descriptor 1 occupied, installs
 * the dispatcher and then sets the facade's maximum level. For each record the dispatcher filters
 * by target, fills the cached prefix once, and formats the line with one clock reading that also
 * picks the file name. Both outputs keep a failing flag, so a lasting failure is reported to
 * standard error once and again only after a write has succeeded in between.
 */
#include "agent/logging.hpp"

#include <array>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>

#include <fmt/format.h>

#include "agent/config/agent_config.hpp"
#include "agent/host_statics.hpp"
#include "agent/version.hpp"
#include "support/host.hpp"
#include "support/io_error.hpp"

namespace agent {

using support::IoError;
using support::write_all;
using support::log::Level;

namespace {

// Targets under a root that is not listed here stay at warn, whatever level is configured.
constexpr std::array<std::string_view, 9> OWN_ROOTS = {
    "agent",    "agent_types", "agent_web", "event_tracer",  "multi_hasher",
    "response", "linux_survey", "windows_survey", "macos_survey"};

// Matches whole path segments: "agent::api" is under "agent", but "agent_web" is not, because its
// rest "_web" does not begin with "::".
bool under_root(std::string_view target, std::string_view root) {
    if (!target.starts_with(root)) return false;
    if (target.size() == root.size()) return true;
    return target.substr(root.size()).starts_with("::");
}

// The level as the facade's number (0: nothing passes).
int level_number(std::optional<Level> level) { return level ? static_cast<int>(*level) : 0; }

// Writes all bytes; EINTR retried, short writes continued.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    // C++ division truncates toward zero, so an inexact negative quotient is lowered by one: -1 /
    // 60 gives 0 and becomes -1, which keeps the seconds before 1970 in a minute of their own.
    std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

std::string file_name_for(std::int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    // The conversion fails when the year does not fit into tm; the fixed name still gives the line
    // a file to go to.
    if (!::localtime_r(&t, &local)) return "agent-unknown.log";
    return fmt::format("agent-{:04}-{:02}-{:02}.log", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

void append_time(fmt::memory_buffer& buf, support::UtcTime now) {
    const support::CivilTime c = support::to_civil(now);
    fmt::format_to(std::back_inserter(buf), "{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour,
                   c.minute, c.second);
    if (c.nanos != 0) {
        // Picks the shortest of 3, 6 or 9 digits that loses nothing: 250'000'000 ns gives ".250",
        // 250'500'000 ns gives ".250500". A whole second gets no fraction.
        if (c.nanos % 1'000'000 == 0)
            fmt::format_to(std::back_inserter(buf), ".{:03}", c.nanos / 1'000'000);
        else if (c.nanos % 1'000 == 0)
            fmt::format_to(std::back_inserter(buf), ".{:06}", c.nanos / 1'000);
        else
            fmt::format_to(std::back_inserter(buf), ".{:09}", c.nanos);
    }
    buf.append(std::string_view(" UTC"));
}

// Set while this thread computes the prefix values, which may log themselves.
thread_local bool computing_prefix = false;

}  // namespace

// Warn is the answer when no root matches. An absent configured level therefore silences the
// program's own roots, while other targets still pass at warn.
std::optional<Level> target_level(std::string_view target, std::optional<Level> configured) {
    std::size_t best = 0;
    std::optional<Level> level = Level::Warn;
    for (auto root : OWN_ROOTS) {
        if (root.size() > best && under_root(target, root)) {
            best = root.size();
            level = configured;
        }
    }
    if (std::string_view("codesigned").size() > best && under_root(target, "codesigned")) level = std::nullopt;
    return level;
}

std::string log_file_name(support::UtcTime time) { return file_name_for(time.seconds); }

LogDispatcher::LogDispatcher(LoggingSettings settings) : settings_(std::move(settings)) {
    // Trailing slashes are cut, but a lone "/" stays, so the join in write_file has just that one
    // case to treat apart.
    directory_ = settings_.log_directory.native();
    while (directory_.size() > 1 && directory_.back() == '/') directory_.pop_back();
    // With the default filled in here, write can call the clock without testing it.
    if (!settings_.clock) settings_.clock = [] { return support::UtcTime::now(); };
}

LogDispatcher::~LogDispatcher() {
    if (file_fd_ >= 0) ::close(file_fd_);
}

// Never below warn, because targets outside the own roots pass at warn even when the configured
// level is off (number 0).
Level LogDispatcher::max_level() const {
    return static_cast<Level>(std::max(level_number(settings_.level), static_cast<int>(Level::Warn)));
}

bool LogDispatcher::enabled(Level level, std::string_view target) const {
    return static_cast<int>(level) <= level_number(target_level(target, settings_.level));
}

// The two getters may log, and entering call_once again on the same flag from the same thread
// would deadlock. The thread-local flag makes that nested call return at once, while other threads
// wait until the prefix is complete.
void LogDispatcher::prepare_prefix() {
    if (computing_prefix) return;
    std::call_once(prefix_once_, [this] {
        computing_prefix = true;
        std::string id = settings_.agent_id ? settings_.agent_id() : std::string();
        std::string os = settings_.os_release ? settings_.os_release() : std::string();
        computing_prefix = false;
        prefix_tail_ = fmt::format("][{}][{}][{}] ", id, os, settings_.build_version);
    });
}

// Call this with the output's lock held, since it changes the failing flag. It writes straight to
// standard error: going through the logger would lead back to the output that has just failed.
void LogDispatcher::report(Output& output, const std::string& what) {
    if (output.failing) return;
    output.failing = true;
    (void)write_all(settings_.stderr_fd, what + "\n");
}

void LogDispatcher::write_stdout(std::string_view line) {
    // The process-wide lock, shared with every other writer of standard output.
    std::lock_guard lock(support::stdout_lock());
    if (auto r = write_all(settings_.stdout_fd, line); !r) {
        report(stdout_, "Cannot write log records to standard output: " + r.error().display());
        return;
    }
    stdout_.failing = false;
}

void LogDispatcher::write_file(std::string_view line, support::UtcTime now) {
    std::lock_guard lock(file_.mutex);
    const std::int64_t minute = floor_div(now.seconds, 60);
    // The starting value INT64_MIN matches no real minute, so the first line computes the name.
    // Later lines in the same minute skip the local time conversion.
    if (minute != name_valid_minute_) {
        // Local dates change on whole minutes, so the name holds for the minute.
        name_for_minute_ = file_name_for(now.seconds);
        name_valid_minute_ = minute;
    }
    // An empty directory gives a bare file name, which is relative to the working directory.
    std::string path = directory_.empty()            ? name_for_minute_
                       : directory_.back() == '/'    ? directory_ + name_for_minute_
                                                     : directory_ + "/" + name_for_minute_;
    // Reopens when the date in the name changes. A failed open leaves the descriptor at -1, so the
    // next line tries again.
    if (path != file_path_ || file_fd_ < 0) {
        if (file_fd_ >= 0) ::close(file_fd_);
        file_fd_ = -1;
        file_path_ = path;
        // O_NOFOLLOW refuses a symbolic link as the last path component, O_NONBLOCK keeps the open
        // from hanging on a FIFO, and O_APPEND puts each write at the current end of the file.
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                        0640);
        if (fd < 0) {
            report(file_, fmt::format("Cannot open log file {}: {}", path, IoError::last_os_error().display()));
            return;
        }
        struct stat st {};
        // Checks the opened descriptor, not the path, so the file tested is the one written to. A
        // file with a second hard link is refused.
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
            ::close(fd);
            report(file_, fmt::format("Cannot open log file {}: not a regular file with one link", path));
            return;
        }
        file_fd_ = fd;
    }
    if (auto r = write_all(file_fd_, line); !r) {
        report(file_, fmt::format("Cannot write log file {}: {}", file_path_, r.error().display()));
        return;
    }
    file_.failing = false;
}

void LogDispatcher::write(const support::log::Record& record) {
    if (!enabled(record.level, record.target)) return;
    prepare_prefix();
    const support::UtcTime now = settings_.clock();
    fmt::memory_buffer buf;
    buf.push_back('[');
    append_time(buf, now);
    buf.append(std::string_view("]["));
    buf.append(support::log::level_name(record.level));
    buf.append(std::string_view("]["));
    buf.append(record.target);
    // Only a line logged by the getters themselves gets here with the flag set. Their values are
    // not known yet, so their brackets stay empty and only the version is filled in.
    if (computing_prefix)
        buf.append(fmt::format("][][][{}] ", settings_.build_version));
    else
        buf.append(prefix_tail_);
    buf.append(record.message);
    buf.push_back('\n');
    const std::string_view line(buf.data(), buf.size());
    // The outputs are locked one after the other, not together, so lines from parallel threads may
    // appear in a different order in the two.
    write_stdout(line);
    write_file(line, now);
}

LoggingSettings logging_settings(const config::AgentConfig& config) {
    LoggingSettings s;
    s.level = config::to_log_level(config.log_level());
    s.log_directory = config.log_directory();
    // The configuration carries the process's agent id (AGENT_ID).
    s.agent_id = [id = config.agent_id] { return id; };
    s.os_release = [] { return OS_RELEASE(); };
    s.build_version = std::string(BUILD_VERSION);
    return s;
}

std::expected<void, LoggingError> init_logging(const config::AgentConfig& config) {
    return init_logging(logging_settings(config));
}

std::expected<void, LoggingError> init_logging(LoggingSettings settings) {
    const std::filesystem::path& dir = settings.log_directory;
    if (!dir.empty()) {
        struct stat st {};
        // stat follows links, so a symbolic link to a directory is accepted as the log directory.
        if (::stat(dir.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return std::unexpected(LoggingError::create_log_dir(IoError::from_errno(ENOTDIR)));
        } else if (errno == ENOENT) {
            std::error_code ec;
            std::filesystem::create_directories(dir, ec);
            if (ec) return std::unexpected(LoggingError::create_log_dir(IoError::from_errno(ec.value())));
        } else {
            return std::unexpected(LoggingError::create_log_dir(IoError::last_os_error()));
        }
    }
    if (settings.stdout_fd == STDOUT_FILENO && ::fcntl(STDOUT_FILENO, F_GETFD) < 0 && errno == EBADF) {
        // A closed standard output: hold its number with /dev/null, so that
        // no file opened later (the log file above all) takes it.
        int null_fd = ::open("/dev/null", O_WRONLY);
        if (null_fd >= 0 && null_fd != STDOUT_FILENO) {
            ::dup2(null_fd, STDOUT_FILENO);
            ::close(null_fd);
        }
    }
    // `dir` refers into `settings` and must not be used after this move.
    auto dispatcher = std::make_shared<LogDispatcher>(std::move(settings));
    const Level max = dispatcher->max_level();
    // The maximum level is set only after a successful install, so a refused second set-up leaves
    // the level of the running logger alone.
    if (!support::log::install_sink(dispatcher)) return std::unexpected(LoggingError::init_logging());
    support::log::set_max_level(max);
    return {};
}

}  // namespace agent
