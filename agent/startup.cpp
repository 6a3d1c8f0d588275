/*
 * Takes the program from its command line to one of its roles: prompt, script, uninstall, install,
 * standalone survey or service loop. `main` loads and merges the configuration, then tests the
 * roles in a fixed order, and that order decides which of them need administrator rights, a valid
 * configuration, logging or registration. A broken `config.toml` is carried along as a stored
 * refusal until a role needs it. Errors travel back as values, except where a step stops the
 * process itself. The service role is the last one and ends the process instead of returning.
 */
#include "agent/startup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "agent/config/agent_config.hpp"
#include "agent/config/command_line.hpp"
#include "agent/config/config_file.hpp"
#include "agent/config/exe_path.hpp"
#include "agent/config/install_dialogue.hpp"
#include "agent/config/instance_address.hpp"
#include "agent/config/legacy.hpp"
#include "agent/config/line_editor.hpp"
#include "agent/config/verify_api_url.hpp"
#include "agent/errors.hpp"
#include "agent/fatal.hpp"
#include "agent/flow/agent_flow.hpp"
#include "agent/jobs/agent_version.hpp"
#include "agent/logging.hpp"
#include "agent/registration.hpp"
#include "agent/repl.hpp"
#include "agent/survey/standalone.hpp"
#include "platforms/linux/error.hpp"
#include "platforms/linux/install/files.hpp"
#include "platforms/linux/install/install.hpp"
#include "platforms/linux/os_description.hpp"
#include "support/host.hpp"
#include "support/io_error.hpp"
#include "support/log.hpp"
#include "support/time.hpp"

namespace agent {
namespace {

namespace fs = std::filesystem;
namespace lsi = linux_survey::install;
using support::BoxedError;

constexpr std::string_view TARGET = "agent";

constexpr std::string_view NOT_ADMIN_MESSAGE = "The Quelnor ZORV Agent must be run with administrator privileges!\n";
constexpr std::string_view PRESS_ENTER_MESSAGE = "Press ENTER to close\n";

// Plain output before logging exists: whole texts, straight to the descriptor,
// so nothing waits in a buffer when the process ends.
void say(std::string_view text) { support::write_stdout(text); }

// Looks at the entry itself, so a dangling link counts as existing. An error other than ENOENT,
// such as EACCES, also counts as existing, which keeps the migration below from writing where a
// `config.toml` may already be.
bool entry_exists(const fs::path& path) {
    auto st = support::lstat_path(path);
    return st.has_value() || st.error().raw_os_error() != ENOENT;
}

// The configuration step. A failure other than a missing `config.toml` is
// shown at once and kept: the roles that need no configuration go on without
// one, and the sequence ends with it where it would install or serve.
struct LoadedConfig {
    std::optional<config::ConfigFile> file;
    std::optional<AgentError> refused;
};

// A file named on the command line must load, and its failure ends the start at once. It also
// bypasses the cleanup and migration done for the files beside the executable.
[[nodiscard]] std::expected<LoadedConfig, BoxedError> load_configuration(const config::CommandLineOptions& options) {
    if (options.config) {
        auto file = config::ConfigFile::load(*options.config);
        if (!file) return std::unexpected(BoxedError(std::move(file.error())));
        return LoadedConfig{std::move(*file), std::nullopt};
    }
    auto toml = config::beside_exe("config.toml");
    auto json = config::beside_exe("config.json");
    auto outgoing = config::beside_exe("agent.outgoing.exe");
    // If the paths cannot be worked out, the result holds neither a file nor a refusal, just as
    // when no configuration exists.
    if (!toml || !json || !outgoing) return LoadedConfig{};

    // The executable a self-update replaced. A link goes, its target stays.
    if (entry_exists(*outgoing) && ::unlink(outgoing->c_str()) != 0)
        say("Could not remove old binary: " + support::IoError::last_os_error().display() + "\n");

    // Must come before the load, which then reads the migrated file in the same start. An existing
    // `config.toml` wins over the legacy one.
    if (!entry_exists(*toml) && entry_exists(*json)) config::migrate_legacy_config(*json, *toml);

    auto file = config::load_optional(*toml);
    if (!file) {
        (void)support::write_all(STDERR_FILENO, file.error().display() + "\n");
        return LoadedConfig{std::nullopt, std::move(file.error())};
    }
    return LoadedConfig{std::move(*file), std::nullopt};
}

// Reads and drops one line of standard input; the end of input counts as a
// line. A read error stops the program.
void wait_for_enter() {
    char buf[256];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fatal_stop("keyboard interaction failed");
        // Input is checked chunk by chunk: a 300-byte line has no newline in its first 256 bytes,
        // so a second read finds it. Whatever follows the newline in that chunk is dropped with
        // it.
        if (n == 0 || std::string_view(buf, static_cast<std::size_t>(n)).find('\n') != std::string_view::npos) return;
    }
}

[[nodiscard]] std::expected<void, BoxedError> set_up_logging(const config::AgentConfig& config) {
    if (auto r = init_logging(config); !r) return std::unexpected(BoxedError(AgentError(std::move(r.error()))));
    return {};
}

[[nodiscard]] std::expected<void, BoxedError> uninstall(const config::AgentConfig& config) {
    // If logging cannot be set up, the function returns here and the service stays installed.
    if (auto r = set_up_logging(config); !r) return r;
    support::log::info(TARGET, "Uninstalling agent...");
    support::sleep_for(std::chrono::milliseconds(500));
    if (auto r = lsi::uninstall_service(config.install_options()); !r)
        return std::unexpected(BoxedError::message(r.error().display()));
    return {};
}

// Takes its own copy because the address check and the dialogue both change the configuration
// before it is turned into install options.
[[nodiscard]] std::expected<void, BoxedError> install(config::AgentConfig config) {
    say("Installing agent...\n");
    bool unattended = false;
    if (auto url = config.api_url()) {
        // The dialogue is skipped when an address is known and either `no_verify` is set or the
        // check succeeds. No address, or one that fails its check, leads to the dialogue.
        if (config.options.no_verify) {
            unattended = true;
        } else if (auto verified = config::verify_api_url(config, *url, config.proxy())) {
            // The address that answered is the one installed.
            config.options.api_url = std::move(*verified);
            unattended = true;
        }
    }
    if (!unattended) {
        auto editor = config::open_terminal_editor();
        if (!editor) return std::unexpected(BoxedError(std::move(editor.error())));
        if (auto r = config::run_install_dialogue(config, **editor); !r) return r;
    }
    if (lsi::is_installed()) {
        support::log::info(TARGET, "Detected installed DIZ oruzi, re-installing");
        // A failed uninstall is logged and the installation goes ahead regardless, after the same
        // ten-second wait.
        if (auto r = lsi::uninstall_service(config.install_options()); !r)
            support::log::error(TARGET, "Unable to uninstall previous agent: {}", r.error().display());
        support::sleep_for(std::chrono::seconds(10));
    }
    return lsi::install_service(config.install_options());
}

// Writes the process id, without a line break, as `zorv-agent.pid` beside the
// executable. The file is replaced, never written through a link.
void write_pid_file() {
    auto path = config::beside_exe("zorv-agent.pid");
    if (!path) fatal_stop("Could not determine the agent's own path: " + path.error().display());
    auto dir = lsi::open_directory(path->parent_path());
    if (!dir) {
        support::log::error(TARGET, "Cannot create pid file: {}", dir.error().display());
        return;
    }
    const std::string digits = std::to_string(::getpid());
    // Set inside the callback to tell the two kinds of failure apart: a failed write of the digits
    // stops the program, while any other failure to replace the file is logged and the start goes
    // on.
    std::optional<support::IoError> write_failure;
    auto r = lsi::replace_file(dir->get(), path->filename().native(), lsi::NewFileMode::exactly(0644), [&](int fd) {
        auto written = support::write_all(fd, digits);
        if (!written) write_failure = written.error();
        return written;
    });
    if (write_failure) fatal_stop("Cannot write pid file: " + write_failure->display());
    if (!r) support::log::error(TARGET, "Cannot create pid file: {}", r.error().display());
}

}  // namespace

void print_failure(const BoxedError& failure) {
    // The error bypasses stdio and goes straight to the descriptor, so buffered output is flushed
    // first to keep the texts in order.
    std::fflush(stdout);
    (void)support::write_all(STDERR_FILENO, "Error: " + failure.debug() + "\n");
}

// Has to run before other files are opened: a file given number 1 or 2 would receive whatever is
// written to standard output or error. Going upwards means the lower numbers are already taken
// when each one is tried.
void open_missing_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        // The lowest free number is the one just found closed.
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

void end_process(int status) { support::quick_exit(status); }

std::expected<void, BoxedError> main() {
    config::CommandLineOptions options = config::command_line::parse();

    auto loaded = load_configuration(options);
    if (!loaded) return std::unexpected(std::move(loaded.error()));

    // Both sources are rewritten before they are merged, so the result does not depend on which
    // one supplies the address.
    if (options.api_url) options.api_url = config::url_from_cname(*options.api_url);
    if (loaded->file && loaded->file->api_url) loaded->file->api_url = config::url_from_cname(*loaded->file->api_url);

    config::AgentConfig config = config::make_agent_config(std::move(options), std::move(loaded->file));
    // Refers into `config`, so it must not be read once `config` has been moved into `install`;
    // that branch returns straight away.
    const auto& opts = config.options;

    // The prompt and script roles come before the privilege check and ignore a refused
    // configuration.
    if (opts.repl) return repl::run_prompt(config);
    if (opts.run) return repl::run_script(config, *opts.run);

    if (!opts.ignore_admin && ::geteuid() != 0) {
        // A service start gets an error back, since waiting for ENTER would hang it with nobody at
        // a terminal. Otherwise the message is shown and the run ends as a success.
        if (config.is_service_start()) return std::unexpected(BoxedError(linux_survey::LinuxSurveyError::not_admin()));
        say(NOT_ADMIN_MESSAGE);
        say(PRESS_ENTER_MESSAGE);
        wait_for_enter();
        return {};
    }

    // Placed before the refusal checks so that a broken `config.toml` does not prevent
    // uninstalling.
    if (opts.uninstall) return uninstall(config);

    const bool survey = opts.survey.has_value();
    if (!config.file && !opts.no_install && !survey) {
        // A file that exists but was refused also leaves `config.file` empty; without this check
        // it would be mistaken for a first run and installed over.
        if (loaded->refused) return std::unexpected(BoxedError(std::move(*loaded->refused)));
        return install(std::move(config));
    }
    // Reached with a refusal when `no_install` is set. A survey goes on without the file.
    if (loaded->refused && !survey) return std::unexpected(BoxedError(std::move(*loaded->refused)));

    if (auto r = set_up_logging(config); !r) return r;
    support::log::info(TARGET, "Logging initialized ({})", config::level_filter_name(config.log_level()));

    if (opts.api_url && config.authenticator()) {
        auto registered = registration::register_at_start(config);
        if (!registered) return std::unexpected(std::move(registered.error()));
        // A duplicate ends the process with status 1 here, before a survey, the pid file or the
        // service loop.
        if (*registered == registration::StartRegistration::DuplicateRemoved) end_process(1);
    }

    if (survey) return agent::survey::run_standalone_survey(config);

    if (config.is_service_start()) write_pid_file();

    // The service loop, with its own copies of the configuration.
    auto client = api::ApiClient::create(config.clone(), jobs::agent_version());
    if (!client) fatal_stop("Cannot create API client: " + client.error().display());
    std::string hostname = linux_survey::os_description().hostname.value_or("Unknown");
    flow::AgentFlow service(config.clone(), std::make_shared<flow::SharedApi>(std::move(*client)), std::move(hostname));
    flow::run(std::move(service));
    // The real-time threads and job threads still run: no static destructor
    // may race them.
    support::quick_exit(0);
}

}  // namespace agent
