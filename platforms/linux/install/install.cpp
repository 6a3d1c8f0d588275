/*
 * Installs the agent as a systemd, System V or Upstart service and takes it away again.
 * Installation picks the init system by probing for its tool, checks the target directory, copies
 * the running executable and config.toml there, fills a service template with the agent's path,
 * and registers and starts the service. Uninstallation has no record of its own: it reads the
 * agent's path back out of the service definition, so templates, allowed path characters and
 * parser must stay in step. Host files are reached through HostRoot, while paths written into
 * definitions are left without that prefix.
 */
#include "platforms/linux/install/install.hpp"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "platforms/linux/install/files.hpp"
#include "support/command.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace linux_survey::install {

using support::BoxedError;
using support::HostRoot;
using support::IoError;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view TARGET = "linux_survey::install";
constexpr std::string_view TARGET_SYSTEMD = "linux_survey::install::systemd";
constexpr std::string_view TARGET_SYSTEMV = "linux_survey::install::systemv";
constexpr std::string_view TARGET_UPSTART = "linux_survey::install::upstart";
// Both limits are in bytes: 1 << 20 is 1048576.
constexpr std::uint64_t DEFINITION_LIMIT = 1 << 20;
constexpr std::uint64_t CONFIG_LIMIT = 1 << 20;
// Waited between the successive chkconfig, service and initctl commands; the systemd path does not
// use it.
constexpr auto PAUSE = std::chrono::milliseconds(500);

std::string lossy(const fs::path& p) { return support::utf8_lossy(p.native()); }

// Joins the arguments for a message only. Nothing is quoted, so an argument with a space cannot be
// told from two arguments and the result must not be run.
std::string command_text(const std::vector<std::string>& argv) {
    std::string out;
    for (const auto& a : argv) {
        if (!out.empty()) out += ' ';
        out += support::utf8_lossy(a);
    }
    return out;
}

// A warning goes to the log once logging is set up; before that (the start-up
// install path) it goes to standard error.
void report_warning(std::string_view target, const std::string& text) {
    if (support::log::has_sink()) {
        support::log::warn(target, "{}", text);
        return;
    }
    // Text and newline go out in one buffer. A failed write is ignored, since standard error is
    // the last place left to report to.
    std::string line = text + "\n";
    (void)write_all(STDERR_FILENO, line);
}

// Why a command did not succeed: its trimmed standard error, else its status.
std::string failure_detail(const support::CommandOutput& out) {
    // Standard error wins because it usually names the cause. A command that printed nothing and
    // exited with 5 gives "exit status 5", and one that was killed has no exit code and gives its
    // signal instead.
    std::string err(support::trim(support::utf8_lossy(out.err)));
    if (!err.empty()) return err;
    if (auto code = out.exit_code()) return fmt::format("exit status {}", *code);
    if (auto sig = out.term_signal()) return fmt::format("killed by signal {}", *sig);
    return fmt::format("wait status {}", out.wait_status);
}

// exit_code() is empty for a command ended by a signal, and an empty optional never equals 0, so
// such a command counts as failed.
bool succeeded(const support::CommandOutput& out) { return out.exit_code() == 0; }

// Runs a command to completion; a non-zero exit is reported as a warning.
[[nodiscard]] std::expected<support::CommandOutput, IoError> run_reported(const std::vector<std::string>& argv,
                                                                          const HostRoot& root,
                                                                          std::string_view target) {
    // An error comes back only when run_command itself fails. A command that ran and exited
    // non-zero is returned as a value after the warning, so a caller for whom that matters has to
    // test succeeded() on the result.
    auto out = support::run_command(argv, root);
    if (!out) return out;
    if (!succeeded(*out)) {
        std::string status = out->exit_code() ? fmt::format("exit status {}", *out->exit_code())
                                              : fmt::format("signal {}", out->term_signal().value_or(0));
        std::string err(support::trim(support::utf8_lossy(out->err)));
        report_warning(target, fmt::format("Command \"{}\" failed with {}{}{}", command_text(argv), status,
                                           err.empty() ? "" : ": ", err));
    }
    return out;
}

bool probe(std::string_view program, const HostRoot& root) {
    // The answer is read from what `which` prints and not from its exit status: the output must
    // start with '/', so an empty result or a message such as "no systemctl in ..." counts as
    // absent. A `which` that cannot be run also gives false.
    auto out = support::run_command({"which", std::string(program)}, root);
    if (!out) return false;
    return !out->out.empty() && out->out.front() == '/' && support::is_valid_utf8(out->out);
}

// Replaces each occurrence from left to right. `from` must not be empty, because find() would then
// match at every position and the loop would not end; the callers pass fixed non-empty strings.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        // Skips the inserted text, so a replacement that contains `from` is not expanded again.
        pos += to.size();
    }
    return text;
}

std::string_view definition_path(InitSystem system) {
    switch (system) {
        case InitSystem::Systemd: return SYSTEMD_UNIT_PATH;
        case InitSystem::SystemV: return SYSTEMV_SCRIPT_PATH;
        case InitSystem::Upstart: return UPSTART_JOB_PATH;
    }
    // Reached only for a value outside the enumeration, as each named case returns above.
    return SYSTEMD_UNIT_PATH;
}

BoxedError boxed(LinuxSurveyError e) { return BoxedError(std::move(e)); }

// The path is pasted unquoted into a service definition and later cut out of it again. Whitespace,
// '=' and '&' are left out because agent_path_from_definition and first_word cut at them or drop
// them. The ranges are plain ASCII and independent of the locale, so bytes of multi-byte UTF-8
// characters are refused too.
bool allowed_directory_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
           c == '_' || c == '-' || c == '+' || c == ',' || c == '@' || c == ':';
}

// The default test for an existing config.toml when the caller gives none: it has to parse as
// TOML, and its keys and values are not looked at. The parser reports bad input by throwing, which
// is turned into false here.
bool toml_loads(std::string_view text) {
    if (!support::is_valid_utf8(text)) return false;
    try {
        (void)toml::parse(text);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Reads an existing config.toml without following a link; nothing when it
// cannot be read or is larger than the limit.
std::optional<std::string> read_existing_config(int dir_fd) {
    // O_NONBLOCK keeps the open from waiting for a writer if a FIFO stands at this name,
    // O_NOFOLLOW makes a link fail the open, and O_NOCTTY keeps a terminal from becoming the
    // controlling one.
    UniqueFd fd(::openat(dir_fd, "config.toml", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            // A read interrupted by a signal has delivered nothing and is simply repeated.
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        // Tested after each chunk, so the text can pass the limit by at most one buffer before it
        // is given up. A file of exactly CONFIG_LIMIT bytes is still accepted.
        if (text.size() > CONFIG_LIMIT) return std::nullopt;
    }
    return text;
}

// Copies the running executable into the directory as agent.exe.
[[nodiscard]] std::expected<void, IoError> copy_executable(int dir_fd, const HostRoot& root) {
    // Reads through the handle that support::open_own_executable returns, and the mode below comes
    // from that same handle, so contents and mode belong to one file.
    auto source = support::open_own_executable(root);
    if (!source) return std::unexpected(source.error());
    // Keeps the permission bits of the source without write access for group and others, then
    // gives the owner everything: 0775 becomes 0755 and 0644 becomes 0744. The mask 0777 also
    // drops the set-user-ID, set-group-ID and sticky bits.
    mode_t mode = (source->status().st_mode & 0777 & ~static_cast<mode_t>(022)) | 0700;
    // Going through a temporary file and a rename matters for an agent.exe that is being executed:
    // Linux refuses to open such a file for writing, while a rename over its name is allowed and
    // leaves the running process on the old inode.
    return replace_file(dir_fd, "agent.exe", NewFileMode::exactly(mode), [&](int fd) -> std::expected<void, IoError> {
        std::vector<char> buf(1 << 16);
        for (;;) {
            auto n = source->read_some(buf);
            if (!n) return std::unexpected(n.error());
            // A read of zero bytes is the end of the executable; the empty result tells
            // replace_file to go on with mode, sync and rename.
            if (*n == 0) return {};
            if (auto w = write_all(fd, std::string_view(buf.data(), *n)); !w) return w;
        }
    });
}

// Writes a service definition and gives it its mode.
[[nodiscard]] std::expected<void, IoError> write_definition(const HostRoot& root, std::string_view host_path,
                                                            const std::string& text, NewFileMode mode) {
    fs::path path = root.path(fs::path(std::string(host_path)));
    // The parent directory has to exist already, as it is opened and not created. A host without
    // it gets an error here before anything is written.
    auto dir = open_directory(path.parent_path());
    if (!dir) return std::unexpected(dir.error());
    return replace_file_with_text(dir->get(), path.filename().native(), mode, text);
}

bool systemd_running(const HostRoot& root) {
    // systemd creates this directory when it runs as the init process, so having systemctl
    // installed is not enough to pass, for example inside a container or a chroot.
    auto st = support::stat_path(root.path("/run/systemd/system"));
    return st && S_ISDIR(st->st_mode);
}

bool upstart_running(const HostRoot& root) {
    // `initctl version` asks the running init daemon for its version, so it succeeds only when
    // Upstart answers, not merely when the tool is installed.
    auto out = support::run_command({"initctl", "version"}, root);
    return out && succeeded(*out);
}

constexpr std::string_view NOT_RUNNING_NOTICE =
    "The service is installed; the init system is not running, so it was not started.\n";

// The start command decides the outcome only while the init system runs.
[[nodiscard]] std::expected<void, BoxedError> judge_start(const support::CommandOutput& start, bool running) {
    // Without a running init system a failed start says nothing about the installation, so the
    // result of `start` is ignored and success is returned with a notice on standard output.
    if (!running) {
        support::write_stdout(NOT_RUNNING_NOTICE);
        return {};
    }
    if (!succeeded(start))
        return std::unexpected(
            boxed(LinuxSurveyError::install("the service was installed but did not start: " + failure_detail(start))));
    return {};
}

// Turns the two kinds of refusal into different errors: no directory given becomes
// ServiceInstallError::no_install_directory, and an unacceptable one carries the refusal's own
// text. The directory is resolved here first because setup_install_directory, which resolves it
// again, would report the second kind as a failed copy. Returns the path of agent.exe without the
// host root prefix, ready for the service templates.
[[nodiscard]] std::expected<fs::path, BoxedError> prepare_files(const InstallOptions& options, const HostRoot& root) {
    auto dir = resolve_install_directory(options, root);
    if (!dir) {
        if (dir.error().missing)
            return std::unexpected(boxed(LinuxSurveyError::install_error(ServiceInstallError::no_install_directory())));
        return std::unexpected(boxed(LinuxSurveyError::install(dir.error().text)));
    }
    auto agent = setup_install_directory(options, root);
    if (!agent) return std::unexpected(boxed(LinuxSurveyError::install_error(agent.error())));
    return *agent;
}

// The pid file lies beside the executable: /opt/zorv/agent.exe gives /opt/zorv/zorv-agent.pid.
fs::path pid_path_of(const fs::path& agent) { return agent.parent_path() / "zorv-agent.pid"; }

// The files come first and the unit second, so the unit never names an executable that was not
// copied. A command that cannot be run ends the installation at that point, and what was already
// written stays.
[[nodiscard]] std::expected<void, BoxedError> install_systemd(const InstallOptions& options, const HostRoot& root) {
    support::log::info(TARGET_SYSTEMD, "Installing systemd service.");
    auto agent = prepare_files(options, root);
    if (!agent) return std::unexpected(agent.error());
    std::string text = replace_all(std::string(SYSTEMD_UNIT_TEMPLATE), "PATH_TO_AGENT", agent->native());
    text = replace_all(std::move(text), "PATH_TO_PIDFILE", pid_path_of(*agent).native());
    // The unit gets 0666 less the umask, which is 0644 under umask 022, while the System V and
    // Upstart definitions get exactly 0751 whatever the umask is.
    if (auto w = write_definition(root, SYSTEMD_UNIT_PATH, text, NewFileMode::umask_default()); !w)
        return std::unexpected(boxed(LinuxSurveyError::install(w.error().display())));
    const std::string service(SERVICE_NAME);
    // The order counts: daemon-reload makes systemd read the new unit before enable and start
    // refer to it. A non-zero exit of either command is only a warning; the outcome is decided by
    // the start below.
    for (const auto& argv : {std::vector<std::string>{"systemctl", "daemon-reload"},
                             std::vector<std::string>{"systemctl", "enable", service}}) {
        if (auto r = run_reported(argv, root, TARGET_SYSTEMD); !r)
            return std::unexpected(boxed(LinuxSurveyError::install(r.error().display())));
    }
    auto start = run_reported({"systemctl", "start", service}, root, TARGET_SYSTEMD);
    if (!start) return std::unexpected(boxed(LinuxSurveyError::install(start.error().display())));
    return judge_start(*start, systemd_running(root));
}

[[nodiscard]] std::expected<void, BoxedError> install_systemv(const InstallOptions& options, const HostRoot& root) {
    support::log::info(TARGET_SYSTEMV, "Installing systemv/init.d service.");
    auto agent = prepare_files(options, root);
    if (!agent) return std::unexpected(agent.error());
    std::string text = replace_all(std::string(SYSTEMV_SCRIPT_TEMPLATE), "PATH_TO_AGENT", agent->native());
    text = replace_all(std::move(text), "PATH_TO_PIDFILE", pid_path_of(*agent).native());
    // The script is executed by init, hence the execute bits, which the exact mode sets regardless
    // of the umask.
    if (auto w = write_definition(root, SYSTEMV_SCRIPT_PATH, text, NewFileMode::exactly(0751)); !w)
        return std::unexpected(boxed(LinuxSurveyError::install(w.error().display())));
    const std::string service(SERVICE_NAME);
    if (auto r = run_reported({"chkconfig", "--add", service}, root, TARGET_SYSTEMV); !r)
        return std::unexpected(boxed(LinuxSurveyError::install(r.error().display())));
    std::this_thread::sleep_for(PAUSE);
    // Turns the service on for run levels 2, 3, 4 and 5, after --add has made it known to
    // chkconfig.
    if (auto r = run_reported({"chkconfig", "--level", "2345", service, "on"}, root, TARGET_SYSTEMV); !r)
        return std::unexpected(boxed(LinuxSurveyError::install(r.error().display())));
    std::this_thread::sleep_for(PAUSE);
    // The start is detached and its exit status is not examined, so unlike the other two
    // installers this one fails only when the command cannot be launched and does not go through
    // judge_start.
    if (auto r = support::spawn_detached({"service", service, "start"}, root); !r)
        return std::unexpected(boxed(LinuxSurveyError::install(r.error().display())));
    return {};
}

[[nodiscard]] std::expected<void, BoxedError> install_upstart(const InstallOptions& options, const HostRoot& root) {
    support::log::info(TARGET_UPSTART, "Installing upstart service.");
    auto agent = prepare_files(options, root);
    if (!agent) return std::unexpected(agent.error());
    // Only the agent's path is filled in here; the pid file placeholder is replaced for systemd
    // and System V alone.
    std::string text = replace_all(std::string(UPSTART_JOB_TEMPLATE), "PATH_TO_AGENT", agent->native());
    if (auto w = write_definition(root, UPSTART_JOB_PATH, text, NewFileMode::exactly(0751)); !w)
        return std::unexpected(boxed(LinuxSurveyError::install(w.error().display())));
    // The job file is handed over under its host root path, since the checker opens the file
    // itself. A job it rejects is reported as a warning, and the start is still tried.
    if (auto r = run_reported({"init-checkconf", root.path(std::string(UPSTART_JOB_PATH)).native()}, root,
                              TARGET_UPSTART);
        !r)
        return std::unexpected(boxed(LinuxSurveyError::install(r.error().display())));
    std::this_thread::sleep_for(PAUSE);
    auto start = run_reported({"initctl", "start", std::string(UPSTART_JOB_NAME)}, root, TARGET_UPSTART);
    if (!start) return std::unexpected(boxed(LinuxSurveyError::install(start.error().display())));
    return judge_start(*start, upstart_running(root));
}

// ---- removal ----

// The text of the line's value between its first and second '='.
std::string_view value_between_equals(std::string_view line) {
    // With "DAEMON=/opt/zorv/agent.exe" this gives "/opt/zorv/agent.exe", and with "A=b=c" it
    // gives "b". A line without '=' gives an empty view. The result points into `line` and lives
    // only as long as its text.
    auto first = line.find('=');
    if (first == std::string_view::npos) return {};
    auto rest = line.substr(first + 1);
    auto second = rest.find('=');
    return second == std::string_view::npos ? rest : rest.substr(0, second);
}

std::string remove_all_of(std::string text, std::string_view what) { return replace_all(std::move(text), what, ""); }

std::string first_word(std::string_view text) {
    auto words = support::split_whitespace(text);
    return words.empty() ? std::string() : std::string(words.front());
}

std::string describe_directory(const fs::path& dir) {
    return support::is_valid_utf8(dir.native()) ? dir.native() : std::string("(unknown)");
}

void report_leftovers(const std::string& dir, const std::vector<std::string>& leftovers) {
    if (leftovers.empty()) return;
    support::log::warn(TARGET, "Not removing what the agent did not create in {}: {}", dir,
                       describe_leftovers(leftovers));
}

void trace_stop_output(const support::CommandOutput& out) {
    // Checked first so that the conversions to valid UTF-8 are not done for messages that would be
    // dropped.
    if (!support::log::enabled(support::log::Level::Trace, TARGET)) return;
    support::log::trace(TARGET, "Service stopped (stdout): {}", support::utf8_lossy(out.out));
    support::log::trace(TARGET, "Service stopped (stderr): {}", support::utf8_lossy(out.err));
}

// Carries one finished message through the removal steps; uninstall_service wraps it into the
// error it logs and returns.
struct UninstallFailure {
    std::string text;
};

using Step = std::expected<void, UninstallFailure>;

[[nodiscard]] Step fail(std::string text) { return std::unexpected(UninstallFailure{std::move(text)}); }

[[nodiscard]] Step remove_definition(const fs::path& path) {
    // unlink removes a link itself and not its target. A definition that has vanished since it was
    // read is a failure too.
    if (::unlink(path.c_str()) != 0)
        return fail(fmt::format("Cannot remove service file {}: {}", lossy(path), IoError::last_os_error().display()));
    return {};
}

// Fails only when the command cannot be run. A non-zero exit has been reported by run_reported and
// does not stop the removal.
[[nodiscard]] Step run_deregistration(const std::vector<std::string>& argv, const HostRoot& root) {
    if (auto r = run_reported(argv, root, TARGET); !r) return fail("Cannot reload services: " + r.error().display());
    return {};
}

[[nodiscard]] Step run_stop(const std::vector<std::string>& argv, const HostRoot& root) {
    auto r = run_reported(argv, root, TARGET);
    if (!r) return fail(r.error().display());
    trace_stop_output(*r);
    return {};
}

// An empty `dir` means that agent_install_directory rejected the path in the definition; nothing
// is deleted then, and `shown_dir` serves only for the message. Entries that are left over are
// logged as a warning and do not make the step fail.
[[nodiscard]] Step remove_directory(const std::optional<std::string>& dir, const std::string& shown_dir,
                                    const HostRoot& root) {
    if (!dir) return fail(fmt::format("Cannot remove install directory {}: not an agent install directory", shown_dir));
    std::vector<std::string> leftovers;
    // The deletion works on the path under the host root, while messages show the path as it
    // stands in the definition.
    if (auto r = clear_install_directory(root.path(*dir), leftovers); !r)
        return fail(
            fmt::format("Cannot remove install directory {}: {}", describe_directory(*dir), r.error().display()));
    report_leftovers(*dir, leftovers);
    return {};
}

// Reads the definition before anything is deleted, because it is the only source for the install
// directory. When it cannot be read or names no agent, the function returns with nothing changed.
// After that each step runs only if the one before did not fail, apart from an install directory
// that is not recognised.
[[nodiscard]] Step uninstall_with(InitSystem system, const HostRoot& root) {
    const fs::path def = root.path(fs::path(std::string(definition_path(system))));
    auto text = support::read_host_text(def, DEFINITION_LIMIT);
    if (!text) return fail(text.error().display());
    auto agent = agent_path_from_definition(system, *text);
    if (!agent) return fail("Unable to parse service config file " + lossy(def));
    const std::string shown_dir = fs::path(first_word(*agent)).parent_path().native();
    const auto dir = agent_install_directory(*agent);
    const std::string service(SERVICE_NAME);

    if (system == InitSystem::Upstart) {
        // Upstart stops the job while its definition is still there; the two other systems remove
        // the definition first and stop the service at the end.
        if (auto r = run_deregistration({"initctl", "stop", std::string(UPSTART_JOB_NAME)}, root); !r) return r;
        if (auto r = remove_definition(def); !r) return r;
        return remove_directory(dir, shown_dir, root);
    }
    if (auto r = remove_definition(def); !r) return r;
    if (system == InitSystem::Systemd) {
        if (auto r = run_deregistration({"systemctl", "daemon-reload"}, root); !r) return r;
    } else {
        if (auto r = run_deregistration({"chkconfig", "--del", service}, root); !r) return r;
    }
    // A directory that is not the agent's is left alone, and the service is still stopped.
    auto removal = remove_directory(dir, shown_dir, root);
    // Returns early only when the directory was recognised but could not be cleared. With an
    // unrecognised one `dir` is empty, so control goes on to the stop, and the removal's failure
    // is returned at the end.
    if (!removal && dir) return removal;
    auto stop = system == InitSystem::Systemd ? run_stop({"systemctl", "stop", service}, root)
                                              : run_stop({"service", service, "stop"}, root);
    if (!stop) return stop;
    return removal;
}

}  // namespace

bool has_systemctl(const HostRoot& root) { return probe("systemctl", root); }
bool has_chkconfig(const HostRoot& root) { return probe("chkconfig", root); }

bool service_running(const HostRoot& root) {
    if (!has_systemctl(root)) return false;
    // The exit status is not consulted, only the printed text. Without systemctl the answer is
    // false, so a service under System V or Upstart is not seen here.
    auto out = support::run_command({"systemctl", "status", std::string(SERVICE_NAME)}, root);
    return out && status_shows_running(out->out);
}

bool status_shows_running(std::string_view status_output) {
    const std::string text = support::utf8_lossy(status_output);
    for (auto line : support::split_lines(text)) {
        line = support::trim(line);
        // The first line starting with "Active:" decides and later lines are not read. "Active:
        // active (running) since ..." gives true, "Active: active (exited)" gives false, and
        // output without such a line gives false.
        if (line.starts_with("Active:")) return line.find("(running)") != std::string_view::npos;
    }
    return false;
}
bool has_initctl(const HostRoot& root) { return probe("initctl", root); }

// The order is a priority: a systemd host may also carry chkconfig or initctl for compatibility
// and must still be treated as systemd. install_service tests in the same order, and the two have
// to agree, or installation and removal would look at different definitions.
std::optional<InitSystem> detect_init_system(const HostRoot& root) {
    if (has_systemctl(root)) return InitSystem::Systemd;
    if (has_chkconfig(root)) return InitSystem::SystemV;
    if (has_initctl(root)) return InitSystem::Upstart;
    return std::nullopt;
}

std::expected<void, BoxedError> check_not_installed(const HostRoot& root) {
    auto system = detect_init_system(root);
    if (!system) return std::unexpected(boxed(LinuxSurveyError::unsupported_init_system("Unknown")));
    const fs::path def = root.path(fs::path(std::string(definition_path(*system))));
    // lstat does not follow a link, so a definition that is a link counts as present even when its
    // target is gone.
    auto st = support::lstat_path(def);
    if (!st) {
        // Only a definition that is not there is "not installed"; one that
        // cannot be examined might be.
        const auto err = st.error().raw_os_error();
        if (err == ENOENT || err == ENOTDIR) return {};
        return std::unexpected(
            BoxedError::message(fmt::format("Cannot examine {}: {}", lossy(def), st.error().display())));
    }
    switch (*system) {
        case InitSystem::Systemd:
            return std::unexpected(BoxedError::message("DIZ Oruzi is already installed via systemd"));
        case InitSystem::SystemV:
            return std::unexpected(BoxedError::message("DIZ Oruzi is already installed via systemv/init.d"));
        case InitSystem::Upstart:
            return std::unexpected(BoxedError::message("DIZ Oruzi is already installed via upstart"));
    }
    return {};
}

// Any error of the check counts as installed, so a host without a detected init system or with a
// definition that cannot be examined also gives true.
bool is_installed(const HostRoot& root) { return !check_not_installed(root).has_value(); }

// The service runs the agent from this directory, so only root may be able to change its entries:
// 0755 owned by root passes, 0775 or another owner does not.
bool acceptable_install_directory(const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0;
}

// Turns the given directory into an absolute, normalised path without a trailing slash and without
// the host root prefix. A refusal has `missing` set when no directory was given, and otherwise a
// text that quotes the input as it was typed.
std::expected<fs::path, InstallDirectoryRefusal> resolve_install_directory(const InstallOptions& options,
                                                                           const HostRoot& root) {
    if (!options.install_directory || options.install_directory->empty())
        return std::unexpected(InstallDirectoryRefusal{true, {}});
    const std::string& given = *options.install_directory;
    auto refuse = [&] {
        return std::unexpected(
            InstallDirectoryRefusal{false, "Invalid install directory: " + support::utf8_lossy(given)});
    };
    if (!support::is_valid_utf8(given)) return refuse();
    for (char c : given)
        if (!allowed_directory_char(c)) return refuse();
    fs::path dir(given);
    if (dir.is_relative()) {
        std::error_code ec;
        fs::path cwd = fs::current_path(ec);
        if (ec) return refuse();
        dir = cwd / dir;
    }
    // Purely textual, without looking at links: "/opt/./x/../zorv/" becomes "/opt/zorv/", and the
    // loop below takes off the last slash. A path such as "/opt/.." collapses to "/" and is
    // refused after that.
    dir = dir.lexically_normal();
    std::string text = dir.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    dir = fs::path(text);
    if (text == "/" || !dir.is_absolute()) return refuse();
    // The working directory may bring characters of its own.
    for (char c : text)
        if (!allowed_directory_char(c)) return refuse();
    // An existing directory must pass the ownership and mode test. One that does not exist is
    // accepted, since setup_install_directory creates it, and any other stat error is a refusal
    // because the state of the path is then unknown.
    if (auto st = support::stat_path(root.path(dir))) {
        if (!acceptable_install_directory(*st)) return refuse();
    } else if (st.error().kind() != support::IoErrorKind::NotFound) {
        return refuse();
    }
    return dir;
}

// Pairs each config.toml key with its option, in the order in which they are handed to the writer.
// The install directory and the config_loads callback steer only the installation and are not
// among the keys.
TomlLines install_options_lines(const InstallOptions& o) {
    TomlLines lines;
    lines.add("log-directory", o.log_directory)
        .add("api-url", o.api_url)
        .add("interval", o.interval)
        .add("enforce-https-certs", o.enforce_https_certs)
        .add("log-level", o.log_level)
        .add("server-key", o.server_key)
        .add("friendly-name", o.friendly_name)
        .add("log-backup-count", o.log_backup_count)
        .add("proxy", o.proxy)
        .add("ignore-versioning", o.ignore_versioning)
        .add("database-name", o.database_name)
        .add("file-retrieval-jobs", o.file_retrieval_jobs)
        .add("authenticator", o.authenticator)
        .add("retention", o.retention)
        .add("log-retention", o.log_retention);
    return lines;
}

std::expected<void, TomlWriteError> serialize_install_options(const InstallOptions& options, std::string& out) {
    return write_toml_lines(install_options_lines(options).entries(), out);
}

// Creates the directory, then places the executable and then the configuration. It stops at the
// first failure and leaves what was already put there. The returned path has no host root prefix,
// as it is meant for the service definition.
std::expected<fs::path, ServiceInstallError> setup_install_directory(const InstallOptions& options,
                                                                     const HostRoot& root) {
    auto dir = resolve_install_directory(options, root);
    if (!dir) {
        if (dir.error().missing) return std::unexpected(ServiceInstallError::no_install_directory());
        return std::unexpected(
            ServiceInstallError::copy_files(IoError::custom(support::IoErrorKind::InvalidInput, dir.error().text)));
    }
    const fs::path host_dir = root.path(*dir);
    if (auto r = make_directories(host_dir); !r) return std::unexpected(ServiceInstallError::copy_files(r.error()));
    auto dir_fd = open_directory(host_dir);
    if (!dir_fd) return std::unexpected(ServiceInstallError::copy_files(dir_fd.error()));
    if (auto r = copy_executable(dir_fd->get(), root); !r)
        return std::unexpected(ServiceInstallError::copy_files(r.error()));

    std::string config;
    config.reserve(128);
    // The whole text is built in memory first, so a value that cannot be written as TOML fails
    // before an existing config.toml is touched.
    if (auto r = serialize_install_options(options, config); !r)
        return std::unexpected(ServiceInstallError::setup_service(r.error().display()));
    // Mode 0600 is passed explicitly, so an older config.toml with wider permissions does not hand
    // them on to the new one.
    if (auto r = write_config_toml(host_dir, config, 0600, options.config_loads); !r)
        return std::unexpected(ServiceInstallError::copy_files(r.error()));
    return *dir / "agent.exe";
}

// Replaces config.toml in `directory`. A given `mode` is used exactly; without one the mode of an
// existing regular file is kept, and 0600 applies when there is none. `loads` decides whether the
// old file is usable, with toml_loads standing in when it is empty.
std::expected<void, IoError> write_config_toml(const fs::path& directory, std::string_view text,
                                               std::optional<unsigned> mode,
                                               const std::function<bool(std::string_view)>& loads) {
    auto dir_fd = open_directory(directory);
    if (!dir_fd) return std::unexpected(dir_fd.error());
    mode_t new_mode = mode ? static_cast<mode_t>(*mode) : 0600;
    struct stat st {};
    // Links are not followed, so a link here is not a regular file: it is neither read nor backed
    // up, and the rename in replace_file_with_text replaces the link and leaves its target alone.
    if (::fstatat(dir_fd->get(), "config.toml", &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISREG(st.st_mode)) {
            if (!mode) new_mode = st.st_mode & 07777;
            auto existing = read_existing_config(dir_fd->get());
            const bool ok = existing && (loads ? loads(*existing) : toml_loads(*existing));
            // Only an old file that does not load is kept as config.toml.bak, replacing an earlier
            // backup; one that loads is overwritten without a copy. A file that could not be read
            // or is over the limit counts as not loading, so it is kept as well.
            if (!ok && ::renameat(dir_fd->get(), "config.toml", dir_fd->get(), "config.toml.bak") != 0)
                return std::unexpected(IoError::last_os_error());
        }
    } else if (errno != ENOENT) {
        return std::unexpected(IoError::last_os_error());
    }
    return replace_file_with_text(dir_fd->get(), "config.toml", NewFileMode::exactly(new_mode), text);
}

std::expected<void, BoxedError> install_service(InstallOptions options, const HostRoot& root) {
    // The check comes before any file is written, so an existing installation is not disturbed. It
    // also fails on a host without a detected init system.
    if (auto check = check_not_installed(root); !check)
        return std::unexpected(boxed(LinuxSurveyError::install(check.error().display())));
    if (has_systemctl(root)) return install_systemd(options, root);
    if (has_chkconfig(root)) return install_systemv(options, root);
    if (has_initctl(root)) return install_upstart(options, root);
    return std::unexpected(boxed(LinuxSurveyError::unsupported_init_system("Unknown")));
}

// Returns the command of the first matching line without "--service" and, for System V and
// Upstart, without '&'. The systemd line "ExecStart=/opt/zorv/agent.exe --service" gives
// "/opt/zorv/agent.exe". Other arguments would stay in the result, which is why callers take its
// first word. Nothing is returned when no line matches.
std::optional<std::string> agent_path_from_definition(InitSystem system, std::string_view text) {
    std::size_t pos = 0;
    while (pos <= text.size()) {
        auto end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        switch (system) {
            case InitSystem::Systemd:
                if (line.starts_with("ExecStart="))
                    return std::string(support::trim(remove_all_of(std::string(value_between_equals(line)), "--service")));
                break;
            case InitSystem::SystemV:
                if (line.starts_with("DAEMON=")) {
                    std::string value = remove_all_of(std::string(value_between_equals(line)), "--service");
                    return std::string(support::trim(remove_all_of(std::move(value), "&")));
                }
                break;
            case InitSystem::Upstart: {
                // Upstart lines are trimmed first, so an indented exec inside a script block is
                // found; the keys of the other two formats must start the line.
                std::string_view trimmed = support::trim(line);
                if (trimmed.starts_with("exec")) {
                    std::string value(trimmed.substr(4));
                    value = remove_all_of(remove_all_of(std::move(value), "--service"), "&");
                    return std::string(support::trim(value));
                }
                break;
            }
        }
        // The last line had no newline after it, so there is nothing further to read.
        if (end == text.size()) break;
    }
    return std::nullopt;
}

// Decides whether a path from a definition may lead to a deletion, and returns the directory to
// clear. It must be absolute, free of control characters and of "." and ".." parts, and end in
// agent.exe below at least one directory. "/opt/zorv/agent.exe" gives "/opt/zorv", while
// "/opt/zorv/other" gives nothing.
std::optional<std::string> agent_install_directory(std::string_view agent_path) {
    const std::string word = first_word(agent_path);
    if (word.empty() || word.front() != '/') return std::nullopt;
    if (!support::is_valid_utf8(word)) return std::nullopt;
    std::size_t at = 0;
    while (at < word.size()) {
        char32_t c = support::next_code_point(word, at);
        // Refuses the control characters below U+0020 and from U+007F to U+009F. The check goes by
        // code point, because the bytes 0x80 to 0x9F also occur inside ordinary multi-byte
        // characters.
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return std::nullopt;
    }
    std::vector<std::string_view> parts;
    std::string_view rest = word;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        // Empty parts come from the leading slash and from doubled ones and are dropped, so
        // "//opt//zorv/agent.exe" also gives "/opt/zorv".
        if (!part.empty()) {
            if (part == "." || part == "..") return std::nullopt;
            parts.push_back(part);
        }
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    // "/agent.exe" has a single part and is refused; otherwise the directory to clear would be the
    // root of the file system.
    if (parts.size() < 2 || parts.back() != "agent.exe") return std::nullopt;
    std::string dir;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        dir += '/';
        dir += parts[i];
    }
    return dir;
}

namespace {

// The canonical path and the device and inode of a host path.
struct FileIdentity {
    fs::path canonical;
    dev_t device = 0;
    ino_t inode = 0;
};

// Empty when the path does not exist or cannot be resolved or examined. surely_different then
// answers false, so an unknown file is never reported as removable.
std::optional<FileIdentity> identity_of(const fs::path& path) {
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    auto st = support::stat_path(canonical);
    if (!st) return std::nullopt;
    return FileIdentity{std::move(canonical), st->st_dev, st->st_ino};
}

// Another file for sure: both known, and neither the path nor the inode shared.
bool surely_different(const std::optional<FileIdentity>& a, const std::optional<FileIdentity>& b) {
    if (!a || !b) return false;
    // Both tests are needed. Two hard links have different paths but one device and inode, so they
    // count as the same file; a file replaced between the two lookups has a new inode but the same
    // path, and also counts as the same.
    return a->canonical != b->canonical && (a->device != b->device || a->inode != b->inode);
}

}  // namespace

// Tells whether the running executable and its database may be removed while a systemd service is
// installed, that is, when they are surely not the ones that the unit uses. A unit without a
// recognisable agent path gives the default result.
RemovableOwnFiles removable_beside_service(std::string_view unit_text, const fs::path& running_executable,
                                           const fs::path& database, const HostRoot& root) {
    auto agent = agent_path_from_definition(InitSystem::Systemd, unit_text);
    if (!agent) return {};
    auto dir = agent_install_directory(*agent);
    if (!dir) return {};
    const auto unit_dir = identity_of(root.path(*dir));
    const auto unit_executable = identity_of(root.path(*dir + "/agent.exe"));
    RemovableOwnFiles out;
    out.executable = surely_different(identity_of(root.path(running_executable)), unit_executable);
    // A service started through a link to the copy runs the copy itself and
    // opens the database beside it, wherever the unit's folder is.
    out.database = out.executable && surely_different(identity_of(root.path(database.parent_path())), unit_dir);
    return out;
}

std::expected<void, BoxedError> uninstall_service(InstallOptions /*options*/, const HostRoot& root) {
    support::log::info(TARGET, "Uninstalling linux agent...");
    auto system = detect_init_system(root);
    if (!system) return std::unexpected(boxed(LinuxSurveyError::uninstall_not_implemented()));
    // A missing definition means there is nothing to remove.
    const fs::path def = root.path(fs::path(std::string(definition_path(*system))));
    auto st = support::lstat_path(def);
    // Recorded before uninstall_with runs, because that may delete the definition itself and a
    // later look could not tell the two cases apart.
    const bool missing = !st && st.error().kind() == support::IoErrorKind::NotFound;
    auto result = uninstall_with(*system, root);
    if (result) return {};
    LinuxSurveyError error = LinuxSurveyError::uninstall(result.error().text);
    support::log::error(TARGET, "Unable to uninstall agent: {}", error.display());
    // With no definition the read in uninstall_with has failed before any change. The error is
    // logged, but the caller gets success, so uninstalling twice does not fail the second time.
    if (missing) return {};
    return std::unexpected(boxed(std::move(error)));
}

}  // namespace linux_survey::install
