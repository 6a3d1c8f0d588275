/*
 * Deletes the running program and its logs from disk. `self_delete` first proves, by device and
 * inode, that the executable's path still names the running image, and removes nothing without
 * that proof. The executable then goes through `remove_path`, which can also empty whole directory
 * trees, while the log directory takes a narrower route that spares foreign entries. The tree
 * removal works on names relative to open directory descriptors and carries on past a failure,
 * keeping the first error for the log.
 */
#include "agent/self_delete.hpp"

#include <cerrno>
#include <expected>
#include <optional>
#include <fcntl.h>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "agent/config/exe_path.hpp"
#include "platforms/linux/install/files.hpp"
#include "support/host.hpp"
#include "support/io_error.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace agent::self_delete {

namespace {

using linux_survey::install::UniqueFd;
using support::IoError;
namespace fs = std::filesystem;

constexpr std::string_view TARGET = "agent::self_delete";

// The first failure of a removal that goes on past it.
struct FirstFailure {
    // The earliest error is the one kept, since later ones are often its consequence: an entry
    // that cannot be removed makes the rmdir of each directory above it fail too.
    std::optional<IoError> error;
    void note(IoError e) {
        if (!error) error = std::move(e);
    }
};

// Empties the directory open at `dir_fd` (on device `device`), then its
// sub-directories depth first. Entries are unlinked through their directory,
// so a link is removed and never followed; a directory on another device is
// not entered.
void remove_contents(int dir_fd, dev_t device, const fs::path& shown, FirstFailure& failure) {
    auto names = linux_survey::install::list_entries(dir_fd);
    if (!names) return failure.note(names.error());
    for (const auto& name : *names) {
        auto removed = linux_survey::install::unlink_non_directory(dir_fd, name);
        if (!removed) {
            failure.note(removed.error());
            continue;
        }
        // True means the entry is gone; false leaves it to be opened and emptied as a directory.
        if (*removed) continue;
        // O_NOFOLLOW with O_DIRECTORY makes the open fail if a link has taken the directory's
        // place, so the recursion cannot be led out of the tree.
        UniqueFd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) {
            // Replaced by something else meanwhile: try once more as a file.
            if (errno == ENOTDIR || errno == ELOOP) {
                if (auto again = linux_survey::install::unlink_non_directory(dir_fd, name); !again)
                    failure.note(again.error());
            } else if (errno != ENOENT) {
                // ENOENT is no failure here: an entry that has vanished is already in the wanted
                // state.
                failure.note(IoError::last_os_error());
            }
            continue;
        }
        struct stat st {};
        if (::fstat(sub.get(), &st) != 0) {
            failure.note(IoError::last_os_error());
            continue;
        }
        // A differing device number marks a mount point. Skipping it also skips its rmdir, so with
        // /a/b/mnt mounted, removing /a leaves mnt, b and a in place, and the error reported is
        // the one noted here.
        if (st.st_dev != device) {
            failure.note(IoError::custom(
                support::IoErrorKind::Other,
                fmt::format("{} is another file system; not entered", support::utf8_lossy((shown / name).native()))));
            continue;
        }
        // Each level of nesting holds one more descriptor open until its recursion returns.
        remove_contents(sub.get(), device, shown / name, failure);
        sub = UniqueFd();
        // Tried even when the recursion noted failures; the ENOTEMPTY that then follows is dropped
        // by `note`, which already holds the cause.
        if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
            failure.note(IoError::last_os_error());
    }
}

// A path to remove as its folder and its last name ("dir/" names "dir");
// EINVAL for a path without a name of its own ("", ".", "..").
struct PathParts {
    fs::path target;  // the path without a trailing "/"
    fs::path parent;
    std::string name;
};

// "/opt/x/" has an empty filename, so its parent path "/opt/x" becomes the target, giving the name
// "x" in "/opt". A bare "x" gets "." as its folder. "/" still has no name after the first step and
// yields EINVAL.
[[nodiscard]] std::expected<PathParts, IoError> split_path(const fs::path& path) {
    fs::path target = path;
    if (target.filename().empty()) target = target.parent_path();
    std::string name = target.filename().native();
    if (name.empty() || name == "." || name == "..") return std::unexpected(IoError::from_errno(EINVAL));
    fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
    return PathParts{std::move(target), std::move(parent), std::move(name)};
}

// Removes one entry through a descriptor of its folder. Links in the folder part of the path are
// resolved as usual; the last name itself is never followed.
[[nodiscard]] std::expected<void, IoError> remove_entry(const fs::path& path) {
    auto parts = split_path(path);
    if (!parts) return std::unexpected(parts.error());
    const fs::path& parent = parts->parent;
    const std::string& name = parts->name;

    UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent_fd) return std::unexpected(IoError::last_os_error());
    struct stat st {};
    // Without AT_SYMLINK_NOFOLLOW a link to a directory would be reported as a directory; with it,
    // the link takes the plain unlink branch below.
    if (::fstatat(parent_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(IoError::last_os_error());
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(parent_fd.get(), name.c_str(), 0) != 0) return std::unexpected(IoError::last_os_error());
        return {};
    }
    UniqueFd dir(::openat(parent_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return std::unexpected(IoError::last_os_error());
    struct stat dir_st {};
    // The device comes from the opened descriptor, so the mount boundary is that of the very
    // directory being emptied.
    if (::fstat(dir.get(), &dir_st) != 0) return std::unexpected(IoError::last_os_error());
    FirstFailure failure;
    remove_contents(dir.get(), dir_st.st_dev, parts->target, failure);
    dir = UniqueFd();
    // After a failure inside, the top directory is left standing and its rmdir is not attempted.
    if (failure.error) return std::unexpected(*failure.error);
    if (::unlinkat(parent_fd.get(), name.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(IoError::last_os_error());
    return {};
}

}  // namespace

void remove_path(const fs::path& path) {
    if (auto r = remove_entry(path); !r) support::log::error(TARGET, "Error self deleting: {}", r.error().display());
}

void remove_logs_path(const fs::path& path) {
    auto parts = split_path(path);
    if (!parts) {
        support::log::error(TARGET, "Error self deleting: {}", parts.error().display());
        return;
    }
    const fs::path& holder = parts->parent;
    const std::string& name = parts->name;
    auto parent = linux_survey::install::open_directory(holder);
    if (!parent) {
        support::log::error(TARGET, "Error self deleting: {}", parent.error().display());
        return;
    }
    std::vector<std::string> leftovers;
    // `leftovers` is looked at whether or not this call succeeds, so one run can log both an error
    // and the warning.
    if (auto r = linux_survey::install::clear_log_directory(parent->get(), name, leftovers); !r)
        support::log::error(TARGET, "Error self deleting: {}", r.error().display());
    if (!leftovers.empty())
        support::log::warn(TARGET, "Not removing what the agent did not create in {}: {}",
                           support::utf8_lossy(holder.native()), linux_survey::install::describe_leftovers(leftovers));
}

void self_delete() {
    auto exe = config::current_exe();
    if (!exe) {
        support::log::error(TARGET, "Error self deleting: {}", exe.error().display());
        return;
    }
    // The path must still name the running image: after a replacement it
    // names another file (or ends in " (deleted)"), and neither it nor the
    // logs beside it are ours to remove then.
    auto image = config::running_image();
    if (!image) {
        support::log::error(TARGET, "Error self deleting: {}", image.error().display());
        return;
    }
    auto at_path = support::lstat_path(*exe);
    if (!at_path) {
        support::log::error(TARGET, "Error self deleting: {}: {}", support::utf8_lossy(exe->native()),
                            at_path.error().display());
        return;
    }
    // `lstat_path` describes the entry itself, so a link standing at the path has its own inode
    // and does not match the image.
    if (config::FileIdentity{at_path->st_dev, at_path->st_ino} != *image) {
        support::log::error(TARGET, "Error self deleting: {} is no longer the running program",
                            support::utf8_lossy(exe->native()));
        return;
    }
    remove_path(*exe);
    // The logs path is computed from the path text, so it still works once the executable is gone:
    // /opt/x/agent leads to /opt/x/logs.
    remove_logs_path(exe->parent_path() / "logs");
}

}  // namespace agent::self_delete
