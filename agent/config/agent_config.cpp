/*
 * Settles the agent's settings from parsed command line options and an optional config file. Where
 * both can supply a value, the command line wins, then the file, then a default or an empty
 * result. The getters work this out afresh on each call, so a change to the options or the file
 * shows at once. Saving gathers the getters' results into an install record and writes that as the
 * config file beside the executable. The agent id is found once per process and handed to each
 * config built here.
 */
#include "agent/config/agent_config.hpp"

#include "agent/config/exe_path.hpp"
#include "agent/fatal.hpp"
#include "platforms/linux/identity.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace agent::config {

namespace lsi = linux_survey::install;

namespace {

constexpr std::string_view TARGET = "agent::config";

// The dereference at the end relies on fatal_stop not returning: on that path there is no value to
// read.
std::filesystem::path beside_or_stop(const std::filesystem::path& name) {
    auto path = beside_exe(name);
    if (!path) fatal_stop("Could not determine the agent's own path: " + path.error().display());
    return *path;
}

// T is named by the caller and F deduced as a pointer to member. No file and a file without the
// field both come back as empty, so callers cannot tell them apart.
template <class T, class F>
std::optional<T> from_file(const std::optional<ConfigFile>& file, F member) {
    if (!file) return std::nullopt;
    return (*file).*member;
}

}  // namespace

std::string_view level_filter_name(LevelFilter level) {
    switch (level) {
        case LevelFilter::Off: return "OFF";
        case LevelFilter::Error: return "ERROR";
        case LevelFilter::Warn: return "WARN";
        case LevelFilter::Info: return "INFO";
        case LevelFilter::Debug: return "DEBUG";
        case LevelFilter::Trace: return "TRACE";
    }
    // Reached only by a value that matches no case.
    return "INFO";
}

// An empty result means logging is off, not that the level is unknown: an unmatched value falls
// back to Info.
std::optional<support::log::Level> to_log_level(LevelFilter level) {
    switch (level) {
        case LevelFilter::Off: return std::nullopt;
        case LevelFilter::Error: return support::log::Level::Error;
        case LevelFilter::Warn: return support::log::Level::Warn;
        case LevelFilter::Info: return support::log::Level::Info;
        case LevelFilter::Debug: return support::log::Level::Debug;
        case LevelFilter::Trace: return support::log::Level::Trace;
    }
    return support::log::Level::Info;
}

std::filesystem::path AgentConfig::log_directory() const {
    if (options.log_dir) return *options.log_dir;
    return beside_or_stop("logs/");
}

// The flags are tested before the file, and verbose before debug. With Quiet in the file, the
// result is Warn; adding the debug flag gives Debug, and adding both flags gives Trace.
LevelFilter AgentConfig::log_level() const {
    if (options.verbose) return LevelFilter::Trace;
    if (options.debug) return LevelFilter::Debug;
    if (!file || !file->log_level) return LevelFilter::Info;
    switch (*file->log_level) {
        case LogLevel::Off: return LevelFilter::Off;
        case LogLevel::Quiet: return LevelFilter::Warn;
        case LogLevel::Info: return LevelFilter::Info;
        case LogLevel::Debug: return LevelFilter::Debug;
        case LogLevel::Verbose: return LevelFilter::Trace;
        case LogLevel::Trace: return LevelFilter::Trace;
    }
    return LevelFilter::Info;
}

// A configured path is returned as given, so a relative one resolves against the working
// directory; only the default is placed beside the executable.
std::filesystem::path AgentConfig::database_path() const {
    if (options.database_name) return *options.database_name;
    if (file && file->database_name) return *file->database_name;
    return beside_or_stop("data.db");
}

// Presence decides, not the value: an explicit 0 is returned and does not fall through to the
// default.
std::uint64_t AgentConfig::interval() const {
    if (options.interval) return *options.interval;
    if (file && file->interval) return *file->interval;
    return DEFAULT_INTERVAL_SECONDS;
}

// A URL that is present but empty on the command line still hides the one in the file.
std::optional<std::string> AgentConfig::api_url() const {
    if (options.api_url) return options.api_url;
    return from_file<std::string>(file, &ConfigFile::api_url);
}

std::optional<std::string> AgentConfig::proxy() const {
    if (options.proxy) return options.proxy;
    return from_file<std::string>(file, &ConfigFile::proxy);
}

std::optional<std::string> AgentConfig::friendly_name() const {
    if (options.friendly) return options.friendly;
    return from_file<std::string>(file, &ConfigFile::friendly_name);
}

std::uint32_t AgentConfig::file_retrieval_jobs() const {
    if (file && file->file_retrieval_jobs) return *file->file_retrieval_jobs;
    return DEFAULT_FILE_RETRIEVAL_JOBS;
}

std::optional<std::string> AgentConfig::server_key() const {
    if (options.server_key) return options.server_key;
    return from_file<std::string>(file, &ConfigFile::server_key);
}

std::filesystem::path AgentConfig::install_directory() const {
    if (options.install_dir) return *options.install_dir;
    return std::filesystem::path(DEFAULT_INSTALL_DIRECTORY);
}

std::optional<std::string> AgentConfig::authenticator() const {
    if (options.auth) return options.auth;
    return from_file<std::string>(file, &ConfigFile::authenticator);
}

// Either source can turn versioning off, and neither can overrule the other to turn it back on. An
// unset field in the file compares unequal to true, so it leaves versioning on.
bool AgentConfig::versioning_enabled() const {
    if (options.ignore_versioning) return false;
    return !(file && file->ignore_versioning == true);
}

std::uint32_t AgentConfig::retention_hours() const {
    if (options.retention) return *options.retention;
    if (file && file->retention) return *file->retention;
    return DEFAULT_RETENTION_HOURS;
}

// The URL goes into the copy's options because those win over the file; this object keeps its own.
// Saving the copy therefore records the new URL.
AgentConfig AgentConfig::with_api_url(std::string url) const {
    AgentConfig copy = *this;
    copy.options.api_url = std::move(url);
    return copy;
}

// Both places must be cleared, or authenticator() would fall back to the file's value. This
// changes memory only.
void AgentConfig::clear_authenticator() {
    options.auth.reset();
    if (file) file->authenticator.reset();
}

// Mostly records effective values, so defaults become explicit: with no interval set anywhere, the
// default number is still written.
lsi::InstallOptions AgentConfig::install_options() const {
    lsi::InstallOptions o;
    // The raw option, not log_directory(), so an unset directory stays unset instead of being
    // fixed to the path beside the executable.
    o.log_directory = options.log_dir;
    o.api_url = api_url();
    o.interval = interval();
    o.enforce_https_certs = true;
    o.log_level = "info";
    o.server_key = server_key();
    o.friendly_name = friendly_name();
    o.log_backup_count = 7;
    o.proxy = proxy();
    if (!versioning_enabled()) o.ignore_versioning = true;
    o.file_retrieval_jobs = file_retrieval_jobs();
    o.authenticator = options.auth;
    o.install_directory = install_directory().native();
    o.no_verify = options.no_verify;
    // Installation judges an existing config.toml as the agent will load it.
    o.config_loads = loads_as_config;
    return o;
}

// Without a loaded file there is nothing to save, which counts as success. Command line values end
// up in the file: an interval of 30 given over a stored 60 is saved as 30.
std::expected<void, support::BoxedError> AgentConfig::save() const {
    if (!file) return {};
    lsi::InstallOptions record = install_options();
    // Kept from the loaded file, so a re-save never switches the database or
    // drops the retention settings.
    record.database_name = file->database_name;
    record.retention = file->retention;
    record.log_retention = file->log_retention;

    // Unlike beside_or_stop, a failure here goes back to the caller and does not end the process.
    auto path = beside_exe("config.toml");
    if (!path) return std::unexpected(support::BoxedError(path.error()));
    support::log::trace(TARGET, "Re-saving configuration file to {}", support::utf8_lossy(path->native()));

    // The whole text is built before the write, so a serialization failure leaves the existing
    // file untouched.
    std::string text;
    if (auto r = lsi::serialize_install_options(record, text); !r) return std::unexpected(support::BoxedError(r.error()));

    // A file that does not load is moved aside; a file that is replaced
    // passes its mode on (a new file gets 0600: it holds credentials).
    if (auto r = write_config_toml(path->parent_path(), text, std::nullopt); !r) {
        return std::unexpected(support::BoxedError(r.error()));
    }
    return {};
}

// A new id is written only when none can be read, so an existing one is kept.
std::expected<std::string, support::IoError> compute_agent_id(const support::HostRoot& root) {
    if (auto id = linux_survey::read_agent_id(root)) return *id;
    return linux_survey::write_agent_id(std::nullopt, root);
}

const std::string& agent_id() {
    // A function-local static is initialized once, even with concurrent first callers, and the
    // returned reference stays valid for later calls.
    static const std::string id = [] {
        auto computed = compute_agent_id();
        if (!computed) fatal_stop("Could not get or set the agent id");
        return *computed;
    }();
    return id;
}

// May stop the process, since the first call to agent_id() does the lookup. The initializers must
// follow the member order of AgentConfig.
AgentConfig make_agent_config(CommandLineOptions options, std::optional<ConfigFile> file) {
    return AgentConfig{std::move(options), std::move(file), agent_id()};
}

}  // namespace agent::config
