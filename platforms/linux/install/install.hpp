#pragma once
// Installing the agent as a system service (systemd, System V with chkconfig,
// or upstart) and removing it again.
//
// Every host path (the definition files, the install directory, /proc/self/exe,
// /run/systemd/system) is taken under the root prefix of the `support::HostRoot`
// passed last, and every command goes through its runner and search path.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "platforms/linux/error.hpp"
#include "platforms/linux/install/toml_lines.hpp"
#include "support/error.hpp"
#include "support/host.hpp"

namespace linux_survey::install {

// What installation writes as `config.toml`, in key order. Every value is
// optional; an absent one is not written.
struct InstallOptions {
    std::optional<std::filesystem::path> log_directory;   // log-directory
    std::optional<std::string> api_url;                   // api-url
    std::optional<std::uint64_t> interval;                // interval (seconds)
    std::optional<bool> enforce_https_certs;              // enforce-https-certs
    std::optional<std::string> log_level;                 // log-level
    std::optional<std::string> server_key;                // server-key
    std::optional<std::string> friendly_name;             // friendly-name
    std::optional<std::uint32_t> log_backup_count;        // log-backup-count
    std::optional<std::string> proxy;                     // proxy
    std::optional<bool> ignore_versioning;                // ignore-versioning
    std::optional<std::filesystem::path> database_name;   // database-name
    std::optional<std::uint32_t> file_retrieval_jobs;     // file-retrieval-jobs
    std::optional<std::string> authenticator;             // authenticator
    // Carried over by the configuration re-save; installation leaves them absent.
    std::optional<std::uint32_t> retention;               // retention (hours)
    std::optional<std::uint64_t> log_retention;           // log-retention (days)

    // Never written to the file.
    std::optional<std::string> install_directory;
    bool no_verify = false;
    // Whether an existing `config.toml` loads; one that does not is kept as
    // `config.toml.bak` before installation replaces it. The agent passes its
    // own loader; without one, a file loads when it is UTF-8 TOML.
    std::function<bool(std::string_view existing)> config_loads;
};

inline constexpr std::string_view SYSTEMD_UNIT_PATH = "/etc/systemd/system/ZORVAgent.service";
inline constexpr std::string_view SYSTEMV_SCRIPT_PATH = "/etc/init.d/ZORVAgent";
inline constexpr std::string_view UPSTART_JOB_PATH = "/etc/init/zorv-agent.conf";
inline constexpr std::string_view SERVICE_NAME = "ZORVAgent";
inline constexpr std::string_view UPSTART_JOB_NAME = "zorv-agent";
// Temporary files of the atomic writes start with this name.
inline constexpr std::string_view TEMP_FILE_PREFIX = ".zorv-install-";

// The service definitions with their placeholders PATH_TO_AGENT and PATH_TO_PIDFILE.
extern const std::string_view SYSTEMD_UNIT_TEMPLATE;
extern const std::string_view SYSTEMV_SCRIPT_TEMPLATE;
extern const std::string_view UPSTART_JOB_TEMPLATE;

enum class InitSystem { Systemd, SystemV, Upstart };

// `which systemctl` (chkconfig, initctl) runs and prints UTF-8 text starting with "/".
[[nodiscard]] bool has_systemctl(const support::HostRoot& root = support::HostRoot::real());
[[nodiscard]] bool has_chkconfig(const support::HostRoot& root = support::HostRoot::real());
[[nodiscard]] bool has_initctl(const support::HostRoot& root = support::HostRoot::real());
// The probes in the order systemd, System V, upstart; the first that answers decides.
[[nodiscard]] std::optional<InitSystem> detect_init_system(const support::HostRoot& root = support::HostRoot::real());

// Whether systemd runs the agent's service: on a host with systemctl,
// `systemctl status ZORVAgent` prints (as text, bad bytes replaced) a first
// line that, trimmed, starts with "Active:" and contains "(running)". No
// systemctl, a command that cannot be run, or no such line: false.
[[nodiscard]] bool service_running(const support::HostRoot& root = support::HostRoot::real());
// The reading of that output (bytes as printed): its first line that, trimmed,
// starts with "Active:" contains "(running)".
[[nodiscard]] bool status_shows_running(std::string_view status_output);

// Success when the detected init system has no definition file of ours (its
// path or a folder on it does not exist). A definition that cannot be examined
// fails with "Cannot examine <path>: <error>".
[[nodiscard]] std::expected<void, support::BoxedError> check_not_installed(
    const support::HostRoot& root = support::HostRoot::real());
// True when `check_not_installed` fails for any reason (also without an init system).
[[nodiscard]] bool is_installed(const support::HostRoot& root = support::HostRoot::real());

// The install directory as an absolute, normalised path, or the refusal:
// NoInstallDirectory when it is absent or empty, else "Invalid install
// directory: <dir>" for "/", a path that is not UTF-8, a character other than
// ASCII letters, digits and "/._-+,@:", or an existing path that is not a
// directory owned by root and closed to writes by group and others.
struct InstallDirectoryRefusal {
    bool missing = false;  // NoInstallDirectory
    std::string text;      // "Invalid install directory: <dir>"
};
// Whether an existing directory may take the agent's files: a directory
// owned by root and closed to writes by group and others. The install
// directory is judged by its stat, the folders inside it by their lstat (a
// link is no directory).
[[nodiscard]] bool acceptable_install_directory(const struct stat& st);
[[nodiscard]] std::expected<std::filesystem::path, InstallDirectoryRefusal> resolve_install_directory(
    const InstallOptions& options, const support::HostRoot& root = support::HostRoot::real());

// Creates the install directory, copies the running executable to `agent.exe`
// and writes `config.toml` (judging an existing one by `config_loads`);
// returns the path of `agent.exe` (without the root prefix).
[[nodiscard]] std::expected<std::filesystem::path, ServiceInstallError> setup_install_directory(
    const InstallOptions& options, const support::HostRoot& root = support::HostRoot::real());

// The record's `key = value` lines, in key order.
TomlLines install_options_lines(const InstallOptions& options);
// Appends the record as TOML lines to `out`; fails only for a path that is not UTF-8.
[[nodiscard]] std::expected<void, TomlWriteError> serialize_install_options(const InstallOptions& options,
                                                                            std::string& out);

// Writes `config.toml` in `directory` atomically (a temporary file renamed over
// it; a link in its place is replaced, never followed). An existing regular
// file that `loads` rejects is first renamed to `config.toml.bak`, so it is
// never lost; without a predicate, a file loads when it is UTF-8 TOML of at
// most 1 MiB. The new file gets `mode`, or without one the replaced file's
// mode (0o600 when there was none).
[[nodiscard]] std::expected<void, support::IoError> write_config_toml(
    const std::filesystem::path& directory, std::string_view text, std::optional<unsigned> mode = 0600,
    const std::function<bool(std::string_view existing)>& loads = {});

// Installs, registers and starts the service. Errors are boxed `LinuxSurveyError`s.
[[nodiscard]] std::expected<void, support::BoxedError> install_service(
    InstallOptions options, const support::HostRoot& root = support::HostRoot::real());
// Stops and removes the service and the agent's files. Errors are boxed `LinuxSurveyError`s.
[[nodiscard]] std::expected<void, support::BoxedError> uninstall_service(
    InstallOptions options, const support::HostRoot& root = support::HostRoot::real());

// The agent path named by a definition's text (as the uninstaller reads it),
// before the install-directory checks; nothing when no line names it.
[[nodiscard]] std::optional<std::string> agent_path_from_definition(InitSystem system, std::string_view text);

// The install directory of an agent path, when it is one the uninstaller may
// clear: absolute, no "." or ".." component, no control character, named
// `agent.exe`, with a parent other than "/". Repeated "/" are collapsed.
[[nodiscard]] std::optional<std::string> agent_install_directory(std::string_view agent_path);

// Which of its own files a copy of the agent started beside the running
// service may delete. The unit's executable is read as the uninstaller reads
// it (ExecStart, then the install-directory checks). The copy's executable
// may go only when it is another file than the unit's, and its database only
// when the executable may go too (a service started through a link runs the
// copy and opens the copy's database) and the database's folder is another
// folder than the unit's install directory: paths differ once canonical, and so do device and inode. A unit
// that names no usable executable, or a path that cannot be resolved, keeps
// both. All three paths are host paths taken under the root prefix.
struct RemovableOwnFiles {
    bool executable = false;
    bool database = false;
    friend bool operator==(const RemovableOwnFiles&, const RemovableOwnFiles&) = default;
};
[[nodiscard]] RemovableOwnFiles removable_beside_service(std::string_view unit_text,
                                                         const std::filesystem::path& running_executable,
                                                         const std::filesystem::path& database,
                                                         const support::HostRoot& root = support::HostRoot::real());

}  // namespace linux_survey::install
