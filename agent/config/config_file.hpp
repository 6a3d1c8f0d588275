#pragma once
// The configuration file `config.toml` and its reader.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/config/toml_error.hpp"
#include "agent/errors.hpp"
#include "platforms/linux/install/toml_lines.hpp"

namespace agent::config {

// The `log-level` of the file.
enum class LogLevel { Off, Quiet, Info, Debug, Verbose, Trace };

// "off", "quiet", "info", "debug", "verbose", "trace".
std::string_view log_level_word(LogLevel level);
// The file's rule, after lower-casing: "off"; "quiet" and "warn" are Quiet;
// "debug"; "verbose" and "trace" are Verbose; any other word is Info.
LogLevel log_level_from_file_word(std::string_view word);
// The legacy file's rule, after lower-casing: "off", "quiet", "debug",
// "verbose", "trace" are themselves; any other word (also "warn") is Info.
LogLevel log_level_from_legacy_word(std::string_view word);

// A file larger than this is refused ("File too large").
inline constexpr std::uint64_t MAX_CONFIG_FILE_SIZE = 1u << 20;

struct ConfigFile {
    std::optional<std::filesystem::path> log_directory;  // log-directory
    std::optional<std::string> api_url;                  // api-url
    std::optional<std::uint64_t> interval;               // interval (seconds)
    std::optional<bool> enforce_https_certs;             // enforce-https-certs
    std::optional<LogLevel> log_level;                   // log-level
    std::optional<std::string> server_key;               // server-key
    std::optional<std::string> friendly_name;            // friendly-name
    std::optional<std::uint32_t> log_backup_count;       // log-backup-count
    std::optional<std::string> proxy;                    // proxy
    std::optional<bool> ignore_versioning;               // ignore-versioning
    std::optional<std::filesystem::path> database_name;  // database-name
    std::optional<std::uint32_t> file_retrieval_jobs;    // file-retrieval-jobs
    std::optional<std::string> authenticator;            // authenticator
    std::optional<std::uint32_t> retention;              // retention (hours)
    std::optional<std::uint64_t> log_retention;          // log-retention (days)

    // Reads and parses the file (links followed; at most 1 MiB of UTF-8 text
    // from a regular file): `ConfigFileNotFound` when it cannot be read,
    // `ConfigFileParseError` when its content is not a valid configuration.
    [[nodiscard]] static std::expected<ConfigFile, AgentError> load(const std::filesystem::path& path);

    // Parses TOML text. A syntax error, a value of the wrong type (also a
    // float for an integer), a negative value, an integer beyond its width
    // and a repeated key are errors that name the key and the line. Unknown
    // keys and keys inside tables are ignored.
    [[nodiscard]] static std::expected<ConfigFile, TomlError> parse(std::string_view text);

    // The present keys in declaration order, as TOML lines.
    linux_survey::install::TomlLines lines() const;
    [[nodiscard]] std::expected<std::string, linux_survey::install::TomlWriteError> to_toml() const;

    friend bool operator==(const ConfigFile&, const ConfigFile&) = default;
};

// Whether `text` loads as a configuration (`ConfigFile::parse` accepts it).
bool loads_as_config(std::string_view text);

// The configuration at `path`: nothing only when no file exists there; any
// other failure (unreadable, not a regular file, not UTF-8, too large, not a
// valid configuration) is returned.
[[nodiscard]] std::expected<std::optional<ConfigFile>, AgentError> load_optional(const std::filesystem::path& path);

// Writes `config.toml` in `directory` atomically with the installer's writer
// (a link in its place is replaced, never followed). An existing file there
// that does not load as a configuration is first renamed to
// `config.toml.bak`, so it is never lost. The new file gets `mode`, or with
// none the mode of the file it replaces (0600 when there was none).
[[nodiscard]] std::expected<void, support::IoError> write_config_toml(const std::filesystem::path& directory,
                                                                     std::string_view text,
                                                                     std::optional<unsigned> mode);

}  // namespace agent::config
