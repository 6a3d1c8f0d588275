#pragma once
// The legacy configuration file `config.json` and its one-time migration to
// `config.toml`.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "agent/config/config_file.hpp"
#include "agent/json_error.hpp"
#include "support/host.hpp"

namespace agent::config {

struct LegacyConfig {
    std::optional<std::string> log_directory;       // logDirectory
    std::optional<std::string> agent_token;         // agentToken
    std::optional<std::string> api_url;             // apiUrl
    std::optional<std::uint64_t> interval;          // interval
    std::optional<bool> enforce_https_certs;        // enforceHttpsCerts
    std::optional<std::string> log_level;           // logLevel
    std::optional<std::string> server_key;          // serverKey
    std::optional<std::string> friendly_name;       // friendlyName
    std::optional<std::uint64_t> log_file_size_kb;  // logFileSizeKb
    std::optional<std::uint32_t> log_backup_count;  // logBackupCount
    std::optional<std::string> proxy;               // proxy
    std::optional<std::uint32_t> max_file_jobs;     // maxFileJobs
    std::optional<bool> ignore_versioning;          // ignoreVersioning

    // One JSON value: an object (unknown keys ignored, null is absent) or an
    // array of exactly the 13 values in field order. A value of the wrong type,
    // a negative, fractional or too large number is an error.
    [[nodiscard]] static std::expected<LegacyConfig, JsonError> parse(std::string_view json_text);

    // The configuration it becomes: the keys of the table, `retention` 72,
    // no `database-name`, `authenticator` or `log-retention`.
    ConfigFile to_config_file() const;

    friend bool operator==(const LegacyConfig&, const LegacyConfig&) = default;
};

// The migrated configuration's retention in hours.
inline constexpr std::uint32_t MIGRATED_RETENTION_HOURS = 72;

// Migrates `json_path` to `toml_path` (a `config.toml`): writes it atomically
// (0600; a file there that does not load is kept as config.toml.bak first); only when
// it is in place writes the agent identity (the legacy token, or a new id) and
// renames config.json to config.json.bak. A legacy file that cannot be read or
// parsed abandons the migration with "Could not migrate configuration file
// <path>: <error>". Messages go to `out` (standard output by default).
void migrate_legacy_config(const std::filesystem::path& json_path, const std::filesystem::path& toml_path,
                           std::ostream& out, const support::HostRoot& root = support::HostRoot::real());
void migrate_legacy_config(const std::filesystem::path& json_path, const std::filesystem::path& toml_path);

}  // namespace agent::config
