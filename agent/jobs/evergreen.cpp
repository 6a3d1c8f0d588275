// The self-update thread: the package downloaded under the client lock,
// unpacked and checked against the announced version, written over the
// running executable, and the hand-over to the new one.
#include "agent/jobs/evergreen.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/config/command_line.hpp"
#include "agent/config/exe_path.hpp"
#include "agent/jobs/agent_version.hpp"
#include "agent/jobs/execute.hpp"
#include "agent/jobs/log_targets.hpp"
#include "compressor/compressor.hpp"
#include "multi_hasher/multi_hasher.hpp"
#include "platforms/linux/install/files.hpp"
#include "platforms/linux/install/install.hpp"
#include "support/command.hpp"
#include "support/fatal.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace agent::jobs::evergreen {

namespace {

namespace fs = std::filesystem;
using linux_survey::install::NewFileMode;
using linux_survey::install::ReplaceFailure;
using linux_survey::install::ReplaceStep;

constexpr std::string_view TARGET = log_targets::kEvergreen;

std::string shown(const fs::path& path) { return support::utf8_lossy(path.native()); }

// The executable's path, while it still names the running image: a regular
// file (not a link) with the image's device and inode. Anything else was put
// there after the start, and is not ours to replace.
[[nodiscard]] std::expected<fs::path, std::string> running_executable() {
    auto failure = [](const std::string& why) {
        return std::unexpected("Could not determine current executable path: " + why);
    };
    auto exe = config::current_exe();
    if (!exe) return failure(exe.error().display());
    auto image = config::running_image();
    if (!image) return failure(image.error().display());
    auto at_path = support::lstat_path(*exe);
    if (!at_path && at_path.error().raw_os_error() != ENOENT)
        return failure(shown(*exe) + ": " + at_path.error().display());
    if (!at_path || !S_ISREG(at_path->st_mode) || config::FileIdentity{at_path->st_dev, at_path->st_ino} != *image)
        return failure(shown(*exe) + " is no longer the running executable");
    return std::move(*exe);
}

std::string replace_failure_text(const ReplaceFailure& failure) {
    switch (failure.step) {
        case ReplaceStep::Status:
        case ReplaceStep::Mode:
            return fmt::format("Could not set file permissions: {}", failure.error.display());
        default:
            return fmt::format("Could not write new agent file: {}", failure.error.display());
    }
}

// Restarts the installed service and reaps the command. Returning means this
// process was not stopped by the restart.
[[nodiscard]] std::expected<void, std::string> restart_service(const support::HostRoot& root) {
    const std::string name(linux_survey::install::SERVICE_NAME);
    const std::vector<std::string> argv = linux_survey::install::has_systemctl(root)
                                              ? std::vector<std::string>{"systemctl", "restart", name}
                                              : std::vector<std::string>{"service", name, "restart"};
    auto pid = support::start_child(argv, support::ChildStdin::DevNull, root);
    if (!pid) {
        support::log::error(TARGET, "Unable to restart service with new version: {}", pid.error().display());
        // The missing "not" is the text the server side knows.
        return std::unexpected(fmt::format("Could restart service with new version: {}", pid.error().display()));
    }
    support::log::info(TARGET, "Replaced with new binary");
    auto status = support::wait_child(*pid);
    if (!status) {
        support::log::warn(TARGET, "Could not wait for the service restart: {}", status.error().display());
    } else if (WIFEXITED(*status) && WEXITSTATUS(*status) != 0) {
        support::log::warn(TARGET, "Service restart exited with status {}", WEXITSTATUS(*status));
    } else if (WIFSIGNALED(*status)) {
        support::log::warn(TARGET, "Service restart was ended by signal {}", WTERMSIG(*status));
    }
    return {};
}

// Starts the new executable in this process's place, with the arguments this
// run was started with except the spent authenticator, then ends this process.
[[nodiscard]] std::expected<void, std::string> start_new_executable(const fs::path& exe,
                                                                    const support::HostRoot& root) {
    std::vector<std::string> argv{exe.native()};
    for (auto& arg : config::command_line::without_auth(config::command_line::started_arguments()))
        argv.push_back(std::move(arg));
    auto pid = support::start_child(argv, support::ChildStdin::Inherit, root);
    if (!pid) {
        support::log::error(TARGET, "Unable to execute new agent version: {}", pid.error().display());
        return std::unexpected(fmt::format("Could not execute new agent: {}", pid.error().display()));
    }
    // Log lines are written whole as they come; the exit flushes C's buffers.
    support::quick_exit(0);
}

}  // namespace

std::expected<void, std::string> verify_package(std::string_view bytes, std::string_view announced,
                                                std::string_view running) {
    const std::string digest = multi_hasher::sha256_hex(bytes);
    if (digest != support::to_lower(announced))
        return std::unexpected(fmt::format(
            "Could not verify new agent: SHA-256 {} does not match the announced version {}", digest,
            support::utf8_lossy(announced)));
    if (digest == running)
        return std::unexpected(std::string("Could not verify new agent: the package is the running version"));
    return {};
}

std::expected<void, std::string> replace_executable(const config::AgentConfig& config, std::string_view bytes,
                                                    const support::HostRoot& root) {
    auto exe = running_executable();
    if (!exe) return std::unexpected(std::move(exe.error()));
    const fs::path folder = exe->has_parent_path() ? exe->parent_path() : fs::path(".");
    auto dir = linux_survey::install::open_directory(folder);
    if (!dir)
        return std::unexpected(
            fmt::format("Could not write new agent file: {}: {}", shown(folder), dir.error().display()));
    auto replaced = linux_survey::install::replace_file_steps(
        dir->get(), exe->filename().native(), NewFileMode::executable_less_umask(),
        [bytes](int fd) { return support::write_all(fd, bytes); });
    if (!replaced) return std::unexpected(replace_failure_text(replaced.error()));
    if (config.is_service_start()) return restart_service(root);
    return start_new_executable(*exe, root);
}

namespace {

// The update up to the hand-over; returns when this process goes on running.
void update(const config::AgentConfig& config, flow::SharedApi& api, std::string_view version,
            const support::HostRoot& root) {
    std::expected<std::string, support::BoxedError> package;
    {
        std::lock_guard lock(api.mutex);
        package = api.client.download_agent();
    }
    if (!package) {
        support::log::error(TARGET, "Could not download new agent: {}", package.error().display());
        return;
    }
    support::log::debug(TARGET, "Downloaded new version with {} bytes", package->size());
    auto unpacked = compressor::decompress(*package);
    std::string().swap(*package);  // up to the reply cap: not held beside the executable
    if (!unpacked) {
        support::log::error(TARGET, "Could not decompress new package: {}", unpacked.error().display());
        return;
    }
    if (auto verified = verify_package(*unpacked, version, agent_version()); !verified) {
        support::log::error(TARGET, "{}", verified.error());
        return;
    }
    if (auto replaced = replace_executable(config, *unpacked, root); !replaced)
        support::log::error(TARGET, "{}", replaced.error());
}

}  // namespace

void thread_main(config::AgentConfig config, SharedApiPtr api, std::string version, ActivityPtr activity,
                 const support::HostRoot& root) {
    support::log::info(TARGET, "Updating DIZ Oruzi");
    update(config, *api, version, root);
    // Still running: no new executable took this process's place, so the
    // loop lets a later update through (after its delay).
    activity->notice_update_ended();
}

}  // namespace agent::jobs::evergreen
