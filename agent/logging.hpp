#pragma once
// The process's logger: the back end of the logging facade (support/log.hpp).
//
// Each record that passes its target's level becomes one line
//   [2022-01-03 17:55:10.250 UTC][INFO][agent::api][<agent id>][<OS release>][2.2.1.230] message
// written whole to standard output and appended to the day's file
// `<log directory>/agent-%Y-%m-%d.log`, named by the host's local date.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>

#include "agent/logging_error.hpp"
#include "support/log.hpp"
#include "support/time.hpp"

namespace agent {

namespace config {
struct AgentConfig;
}

struct LoggingSettings {
    // The configured level; absent means off.
    std::optional<support::log::Level> level = support::log::Level::Info;
    std::filesystem::path log_directory;
    // The line prefix values, computed on the first line that needs them.
    std::function<std::string()> agent_id;
    std::function<std::string()> os_release;
    std::string build_version = "2.2.1.230";
    // The time of each line; the real clock when empty.
    std::function<support::UtcTime()> clock;
    // Where lines and the reports of failing outputs go.
    int stdout_fd = STDOUT_FILENO;
    int stderr_fd = STDERR_FILENO;
};

// The most verbose level a target passes (absent: none). The program's own
// roots ("agent", "agent_types", "agent_web", "event_tracer", "multi_hasher",
// "response", "linux_survey", "windows_survey", "macos_survey") and what is
// below them ("root::...") take the configured level, "codesigned" is off and
// everything else passes at warn. The longest matching root decides.
std::optional<support::log::Level> target_level(std::string_view target,
                                                std::optional<support::log::Level> configured);

// "agent-2022-01-03.log" for the local date of `time`.
std::string log_file_name(support::UtcTime time);

class LogDispatcher final : public support::log::Sink {
public:
    explicit LogDispatcher(LoggingSettings settings);
    ~LogDispatcher() override;

    bool enabled(support::log::Level level, std::string_view target) const override;
    void write(const support::log::Record& record) override;

    // The facade's global maximum: the higher of warn and the configured level.
    support::log::Level max_level() const;

private:
    struct Output {
        std::mutex mutex;  // the file's; standard output takes support::stdout_lock()
        bool failing = false;
    };
    void prepare_prefix();
    void report(Output& output, const std::string& what);
    void write_stdout(std::string_view line);
    void write_file(std::string_view line, support::UtcTime now);

    LoggingSettings settings_;
    std::string directory_;  // joined with the file name by exactly one "/"
    std::once_flag prefix_once_;
    std::string prefix_tail_;  // "][<id>][<os>][<version>] "

    Output stdout_;
    Output file_;
    int file_fd_ = -1;
    std::string file_path_;
    std::int64_t name_valid_minute_ = INT64_MIN;
    std::string name_for_minute_;
};

// The logger's settings for a configuration: its level filter
// (`AgentConfig::log_level`), its log directory (`AgentConfig::log_directory`),
// its agent id, and the host's OS release (computed on the first line).
LoggingSettings logging_settings(const config::AgentConfig& config);

// Creates the log directory when it is missing, installs the dispatcher as the
// process's logger and sets the facade's maximum level.
[[nodiscard]] std::expected<void, LoggingError> init_logging(LoggingSettings settings);
// The same for the process's configuration.
[[nodiscard]] std::expected<void, LoggingError> init_logging(const config::AgentConfig& config);

}  // namespace agent
