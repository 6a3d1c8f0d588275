#pragma once
// The configuration of one process: the command line, the configuration file
// (when one was loaded) and the agent id. Every setting is read through a
// lookup: the command line's value, else the file's, else a default.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/config/command_line.hpp"
#include "agent/config/config_file.hpp"
#include "platforms/linux/install/install.hpp"
#include "support/error.hpp"
#include "support/host.hpp"
#include "support/log.hpp"

namespace agent::config {

using command_line::CommandLineOptions;

// The level filter the logging set-up applies.
enum class LevelFilter { Off, Error, Warn, Info, Debug, Trace };
// "OFF", "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_filter_name(LevelFilter level);
// The logging facade's level (nothing for Off).
std::optional<support::log::Level> to_log_level(LevelFilter level);

inline constexpr std::uint64_t DEFAULT_INTERVAL_SECONDS = 120;
inline constexpr std::uint32_t DEFAULT_RETENTION_HOURS = 720;
inline constexpr std::uint32_t DEFAULT_FILE_RETRIEVAL_JOBS = 10;
inline constexpr std::string_view DEFAULT_INSTALL_DIRECTORY = "/opt/quelnor/agent";

struct AgentConfig {
    CommandLineOptions options;
    std::optional<ConfigFile> file;
    std::string agent_id;

    // `--log-dir`, else `logs/` beside the executable (final "/" kept). The
    // file is not consulted.
    std::filesystem::path log_directory() const;
    // `--verbose` gives Trace, else `--debug` Debug; else the file's level
    // (Quiet filters at Warn, Verbose at Trace); else Info.
    LevelFilter log_level() const;
    // `--database-name`, else `database-name`, else `data.db` beside the executable.
    std::filesystem::path database_path() const;
    std::uint64_t interval() const;
    std::optional<std::string> api_url() const;
    std::optional<std::string> proxy() const;
    std::optional<std::string> friendly_name() const;
    // The file's `file-retrieval-jobs`, else 10 (no command-line option).
    std::uint32_t file_retrieval_jobs() const;
    std::optional<std::string> server_key() const;
    // `--install-dir`, else "/opt/quelnor/agent". The file is not consulted.
    std::filesystem::path install_directory() const;
    std::optional<std::string> authenticator() const;
    // False when `--ignore-versioning` is given or the file says true.
    bool versioning_enabled() const;
    std::uint32_t retention_hours() const;

    // A start as the installed service: `--service`, or a loaded configuration
    // file and no `--url`. Such a start needs root and writes the pid file.
    bool is_service_start() const { return options.service || (file.has_value() && !options.api_url.has_value()); }
    // A run that is not installed and ends by itself: `--url` with `--no-install`.
    bool is_temporary_run() const { return options.api_url.has_value() && options.no_install; }

    AgentConfig clone() const { return *this; }
    // A copy whose command-line server address is `url`.
    AgentConfig with_api_url(std::string url) const;
    // Removes the command-line authenticator and the file's.
    void clear_authenticator();

    // The record installation writes as `config.toml`: the values of a new
    // installation ("info", 7 backups, certificate checking on). An existing
    // `config.toml` that does not load as a configuration is kept as a backup.
    linux_survey::install::InstallOptions install_options() const;

    // Re-saves the configuration as `config.toml` beside the executable (also
    // when the loaded file came from `--config`): the install options plus the
    // loaded file's `database-name`, `retention` and `log-retention`. Does
    // nothing when no file was loaded. The file is replaced atomically and
    // keeps the mode of the file it replaces (0600 when new); a file there that
    // does not load is kept as `config.toml.bak` first.
    [[nodiscard]] std::expected<void, support::BoxedError> save() const;

    friend bool operator==(const AgentConfig&, const AgentConfig&) = default;
};

// The agent id: the identity file's, else a new one written to it.
[[nodiscard]] std::expected<std::string, support::IoError> compute_agent_id(
    const support::HostRoot& root = support::HostRoot::real());

// The process's agent id, computed once on first use (concurrent first uses
// compute it once). When the identity can be neither read nor created the
// program stops with "Could not get or set the agent id".
const std::string& agent_id();

// Assembles the configuration with the process's agent id.
AgentConfig make_agent_config(CommandLineOptions options, std::optional<ConfigFile> file);

}  // namespace agent::config

namespace agent {

// The process-wide agent id (the same computation as `config::agent_id`).
struct AgentIdValue {
    const std::string& get() const { return config::agent_id(); }
    operator const std::string&() const { return get(); }  // NOLINT: reads like the constant it stands for
};
inline constexpr AgentIdValue AGENT_ID{};

}  // namespace agent
