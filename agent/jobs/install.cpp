// The install job: a temporary run installs the service, hands its database
// over to the installation, reports the outcome and removes its own files,
// then ends. Sent to a run that is the installed service, it refuses.
#include "agent/jobs/install.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/config/exe_path.hpp"
#include "agent/jobs/execute.hpp"
#include "agent/jobs/log_targets.hpp"
#include "agent/self_delete.hpp"
#include "agent_types/db/connection.hpp"
#include "platforms/linux/error.hpp"
#include "platforms/linux/install/files.hpp"
#include "platforms/linux/install/install.hpp"
#include "support/fatal.hpp"
#include "support/io_error.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace agent::jobs::install {

namespace {

namespace fs = std::filesystem;
namespace lsi = linux_survey::install;
using agent_types::db::Connection;
using agent_types::db::SqliteError;
using lsi::UniqueFd;
using support::BoxedError;
using support::IoError;

constexpr std::string_view TARGET = log_targets::kInstall;
constexpr std::string_view ALREADY_A_SERVICE = "the agent already runs as an installed service";

std::string shown(const fs::path& path) { return support::utf8_lossy(path.native()); }

BoxedError message(std::string text) { return BoxedError::message(std::move(text)); }

// The path without a trailing "/" ("logs/" is "logs").
fs::path without_trailing_separator(fs::path path) {
    if (path.has_filename() || !path.has_parent_path()) return path;
    return path.parent_path();
}

// The temporary copy inside the target folder, removed unless it was renamed
// into place (with the journal SQLite may have left beside it).
class TempCopy {
public:
    TempCopy(int dir_fd, std::string name) : dir_fd_(dir_fd), name_(std::move(name)) {}
    TempCopy(const TempCopy&) = delete;
    TempCopy& operator=(const TempCopy&) = delete;
    ~TempCopy() {
        if (!placed_) {
            ::unlinkat(dir_fd_, name_.c_str(), 0);
            ::unlinkat(dir_fd_, (name_ + "-journal").c_str(), 0);
        }
    }
    const std::string& name() const { return name_; }
    void placed() { placed_ = true; }

private:
    int dir_fd_;
    std::string name_;
    bool placed_ = false;
};

// One online backup step over the whole database, then the backup's end.
[[nodiscard]] std::expected<void, SqliteError> backup(Connection& from, Connection& to) {
    sqlite3_backup* b = sqlite3_backup_init(to.raw(), "main", from.raw(), "main");
    if (b == nullptr) return std::unexpected(SqliteError::from_connection(to.raw()));
    const int step = sqlite3_backup_step(b, -1);
    const int finish = sqlite3_backup_finish(b);
    // The backup's error is the destination connection's once it has ended.
    if (step != SQLITE_DONE) return std::unexpected(SqliteError::from_connection(to.raw(), step));
    if (finish != SQLITE_OK) return std::unexpected(SqliteError::from_connection(to.raw(), finish));
    return {};
}

// Writes the snapshot of `database` into the new file `temp` of the folder.
[[nodiscard]] std::expected<void, BoxedError> fill_copy(const fs::path& database, const fs::path& target_dir,
                                                        const std::string& temp) {
    auto from = Connection::open(database, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX);
    if (!from) return std::unexpected(message(fmt::format("{}: {}", shown(database), from.error().display())));
    auto to = Connection::open(target_dir / temp, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX);
    if (!to) return std::unexpected(message(fmt::format("{}: {}", shown(target_dir / temp), to.error().display())));
    if (auto copied = backup(*from, *to); !copied) return std::unexpected(BoxedError(copied.error()));
    return {};
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The outcome for the server, under the client lock: complete, or failed
// with the installation's error text. The text of a report that failed.
[[nodiscard]] std::optional<std::string> report(std::string_view id,
                                                const std::expected<void, BoxedError>& installed,
                                                flow::SharedApi& api) {
    std::lock_guard lock(api.mutex);
    if (installed) {
        if (auto sent = api.client.complete_job(id); !sent)
            return fmt::format("Unable to complete API job: {}", sent.error().display());
        return std::nullopt;
    }
    if (auto sent = api.client.fail_job(id, nlohmann::ordered_json{{"message", installed.error().display()}}); !sent)
        return fmt::format("Unable to fail API job: {}", sent.error().display());
    return std::nullopt;
}

// Steps 2 and 3: the folder for the database and the copy into it. Their
// warnings never stop the installation.
void hand_over_database(const config::AgentConfig& config, const support::HostRoot& root) {
    auto dir = lsi::resolve_install_directory(config.install_options(), root);
    if (!dir) {
        // Nothing is written into a refused path; the installation names the
        // refusal again.
        const std::string why =
            dir.error().missing ? linux_survey::ServiceInstallError::no_install_directory().display() : dir.error().text;
        support::log::warn(TARGET, "Unable to create installation directory: {}", why);
        support::log::warn(TARGET, "Unable to copy database file to install location: {}", why);
        return;
    }
    const fs::path target = root.path(*dir) / DATABASE_FOLDER;
    if (auto made = lsi::make_directories(target); !made)
        support::log::warn(TARGET, "Unable to create installation directory: {}", made.error().display());
    auto copied = check_database_folder(target);
    if (copied) copied = copy_database(config.database_path(), target);
    if (!copied)
        support::log::warn(TARGET, "Unable to copy database file to install location: {}", copied.error().display());
}

}  // namespace

std::expected<void, BoxedError> check_database_folder(const fs::path& path) {
    auto st = support::lstat_path(path);
    if (!st) return std::unexpected(message(fmt::format("{}: {}", shown(path), st.error().display())));
    if (!lsi::acceptable_install_directory(*st))
        return std::unexpected(message(fmt::format(
            "{} is not a directory owned by root and closed to writes by group and others", shown(path))));
    return {};
}

std::expected<void, BoxedError> copy_database(const fs::path& database, const fs::path& target_dir) {
    const std::string name = database.filename().native();
    if (name.empty() || name == "." || name == "..")
        return std::unexpected(message(fmt::format("the database path {} has no file name", shown(database))));

    UniqueFd dir(::open(target_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return std::unexpected(message(fmt::format("{}: {}", shown(target_dir), IoError::last_os_error().display())));

    // Copying the database over itself would truncate it.
    struct stat source {};
    struct stat at_target {};
    if (::stat(database.c_str(), &source) == 0 && ::fstatat(dir.get(), name.c_str(), &at_target, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(source, at_target))
        return std::unexpected(message(fmt::format("the database {} is already at the install location", shown(database))));

    auto temp_name = lsi::temp_file_name();
    if (!temp_name) return std::unexpected(BoxedError(temp_name.error()));
    UniqueFd file(::openat(dir.get(), temp_name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return std::unexpected(BoxedError(IoError::last_os_error()));
    TempCopy temp(dir.get(), *temp_name);

    // SQLite writes the copy by its name: closed before the checks below.
    if (auto filled = fill_copy(database, target_dir, temp.name()); !filled) return std::unexpected(filled.error());

    // The name must still be the file created above.
    struct stat created {};
    struct stat by_name {};
    if (::fstat(file.get(), &created) != 0) return std::unexpected(BoxedError(IoError::last_os_error()));
    if (::fstatat(dir.get(), temp.name().c_str(), &by_name, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(BoxedError(IoError::last_os_error()));
    if (!same_file(created, by_name))
        return std::unexpected(message(fmt::format("{} was replaced during the copy", temp.name())));
    if (::fsync(file.get()) != 0) return std::unexpected(BoxedError(IoError::last_os_error()));
    file = UniqueFd();
    if (::renameat(dir.get(), temp.name().c_str(), dir.get(), name.c_str()) != 0)
        return std::unexpected(
            message(fmt::format("{}: {}", shown(target_dir / name), IoError::last_os_error().display())));
    temp.placed();
    if (::fsync(dir.get()) != 0) return std::unexpected(BoxedError(IoError::last_os_error()));
    return {};
}

void remove_database_files(const fs::path& database) {
    const fs::path path = without_trailing_separator(database);
    const std::string name = path.filename().native();
    if (name.empty() || name == "." || name == "..") {
        support::log::warn(TARGET, "Not removing the database {}: it has no file name", shown(database));
        return;
    }
    auto dir = lsi::open_directory(path.has_parent_path() ? path.parent_path() : fs::path("."));
    if (!dir) {
        if (dir.error().kind() != support::IoErrorKind::NotFound)
            support::log::error(TARGET, "Error self deleting: {}", dir.error().display());
        return;
    }
    for (std::string_view suffix : {"", "-journal", "-wal", "-shm"}) {
        const std::string entry = name + std::string(suffix);
        auto removed = lsi::unlink_non_directory(dir->get(), entry);
        if (!removed) {
            support::log::error(TARGET, "Error self deleting: {}: {}", shown(path.parent_path() / entry),
                                removed.error().display());
        } else if (!*removed) {
            support::log::warn(TARGET, "Not removing {}: it is a directory", shown(path.parent_path() / entry));
        }
    }
}

bool lies_inside(const fs::path& path, const fs::path& directory) {
    std::error_code ec;
    const fs::path container = fs::canonical(directory, ec);
    if (ec) return false;
    const fs::path plain = without_trailing_separator(fs::absolute(path, ec));
    if (ec) return false;
    // The folder holding it resolved, its own name as it stands.
    const fs::path parent = fs::weakly_canonical(plain.parent_path(), ec);
    if (ec) return false;
    const fs::path where = plain.has_filename() ? parent / plain.filename() : parent;
    auto inner = where.begin();
    for (const auto& part : container) {
        if (inner == where.end() || *inner != part) return false;
        ++inner;
    }
    return true;
}

void clean_up(const config::AgentConfig& config, const fs::path& install_dir) {
    auto kept = [&](const fs::path& path) {
        if (!lies_inside(path, install_dir)) return false;
        support::log::warn(TARGET, "Not removing {}: it lies inside the installation directory {}", shown(path),
                           shown(install_dir));
        return true;
    };
    if (const fs::path logs = config.log_directory(); !kept(logs)) self_delete::remove_logs_path(logs);
    if (const fs::path database = config.database_path(); !kept(database)) remove_database_files(database);
    auto exe = config::current_exe();
    if (exe && kept(*exe)) return;
    // Its own checks (and its failures) for the executable and the logs beside it.
    self_delete::self_delete();
}

std::expected<void, std::string> run(const InstallJob& job, const config::AgentConfig& config, flow::SharedApi& api,
                                     const support::HostRoot& root) {
    support::log::info(TARGET, "Installing DIZ Oruzi");
    if (config.is_service_start()) {
        // Its clean-up would remove the installed service's own files.
        const std::expected<void, BoxedError> refused =
            std::unexpected(BoxedError(linux_survey::LinuxSurveyError::install(std::string(ALREADY_A_SERVICE))));
        support::log::error(TARGET, "Unable to perform installation: {}", refused.error().display());
        if (auto problem = report(job.id, refused, api))
            support::log::error(TARGET, "Unable to perform installation: {}", *problem);
        return {};
    }

    hand_over_database(config, root);
    const auto installed = lsi::install_service(config.install_options(), root);
    if (auto problem = report(job.id, installed, api))
        support::log::error(TARGET, "Unable to perform installation: {}", *problem);

    std::error_code ec;
    clean_up(config, root.path(fs::absolute(config.install_directory(), ec)));
    // The log outputs are written without a buffer of their own; the quick
    // exit flushes C's, and no static destructor races the threads still running.
    support::quick_exit(0);
}

}  // namespace agent::jobs::install
