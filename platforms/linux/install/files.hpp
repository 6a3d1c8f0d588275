#pragma once
// File operations of the installer: atomic replacement of a file inside a
// directory, and the clearing of an install directory that removes only what
// the agent puts there.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "support/host.hpp"
#include "support/io_error.hpp"

namespace linux_survey::install {

// An open file descriptor, closed on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// The mode of a new file: exactly `mode`, or (when `from_umask`) `mode` less
// the process umask and never writable by group or others.
// With `owner_all`, the owner's read, write and execute bits are added to
// the mode the umask gave (an executable the agent writes for itself).
struct NewFileMode {
    bool from_umask = false;
    mode_t mode = 0600;
    bool owner_all = false;
    // With `from_umask`: the umask alone decides (group and others may write
    // when it lets them), as for a file a plain open(O_CREAT) makes.
    bool umask_only = false;
    static NewFileMode exactly(mode_t m) { return {false, m}; }
    static NewFileMode less_umask(mode_t m) { return {true, m}; }
    static NewFileMode umask_default() { return less_umask(0666); }
    // 0666 less the umask, then the owner's 0700 added, never writable by
    // group or others: 0744 under umask 022.
    static NewFileMode executable_less_umask() { return {true, 0666, true}; }
    // `m` less the umask and nothing else: 0666 gives 0664 under umask 002.
    static NewFileMode umask_only_less(mode_t m) { return {true, m, false, true}; }
};

// An owner and group for a new file.
struct FileOwner {
    uid_t uid;
    gid_t gid;
};

// Opens a directory (links in its path followed).
[[nodiscard]] std::expected<UniqueFd, support::IoError> open_directory(const std::filesystem::path& path);

// A fresh name for a temporary file: TEMP_FILE_PREFIX and 16 hexadecimal
// digits from the system's random source, whose failure is returned.
[[nodiscard]] std::expected<std::string, support::IoError> temp_file_name();

using FileStep = std::function<std::expected<void, support::IoError>()>;

// Replaces `name` in the directory atomically, checking every step: a new
// temporary file (temp_file_name(), created exclusively, never through a
// link) filled by `fill`, given its mode, synced and closed; then
// `before_rename` when given (the identity file keeps its backup there); the
// rename over `name` (a link or any other file there is replaced, never
// followed); and the sync of the directory. A failure before the rename
// removes the temporary file and leaves `name` untouched; a failed directory
// sync is returned although `name` already holds the new file, since it may
// not outlive a power cut.
[[nodiscard]] std::expected<void, support::IoError> replace_file(
    int dir_fd, std::string_view name, NewFileMode mode,
    const std::function<std::expected<void, support::IoError>(int fd)>& fill, const FileStep& before_rename = {});
// The step of `replace_file` that failed.
enum class ReplaceStep {
    Create,        // the temporary file's name or creation
    Fill,          // `fill`
    Status,        // fstat of the temporary file
    Mode,          // fchmod
    Sync,          // fsync or close of the temporary file
    BeforeRename,  // `before_rename`
    Rename,        // renameat over `name`
    DirectorySync, // fsync of the directory (`name` already replaced)
    InPlace,       // writing `name` in place after its rename was refused (FileReplacement)
};
struct ReplaceFailure {
    ReplaceStep step;
    support::IoError error;
};
// `replace_file`, naming the step that failed.
[[nodiscard]] std::expected<void, ReplaceFailure> replace_file_steps(
    int dir_fd, std::string_view name, NewFileMode mode,
    const std::function<std::expected<void, support::IoError>(int fd)>& fill, const FileStep& before_rename = {});

// What a `FileReplacement` does beyond `replace_file`.
struct ReplaceOptions {
    NewFileMode mode;
    // The new file's owner and group, given as far as the process may: the
    // group alone when the owner cannot be given, neither when the group
    // cannot either (no failure). Given before the mode, which a change of
    // owner may clear set-user-ID bits of.
    std::optional<FileOwner> owner;
    // For an existing regular file at `name`: when no temporary file can be
    // made in the directory (a read-only or special directory), or the rename
    // is refused because `name` is a mount point (EBUSY), `name` itself is
    // written instead, truncated only once `commit` runs. It keeps its inode,
    // mode, owner, links, ACLs and extended attributes.
    bool in_place_fallback = false;
};

// `replace_file` in two steps, for a caller that must have its file ready
// before it knows the contents (a download: no request before the
// destination is known to be writable). `begin` makes the temporary file (or,
// with the fallback, opens `name` in place); `commit` fills it and puts it in
// place with `replace_file`'s steps and checks. Destroying it without a
// commit (or after a failed one) removes the temporary file, so `name` stays
// as it was. Move-only; the directory descriptor must outlive it.
class FileReplacement {
public:
    [[nodiscard]] static std::expected<FileReplacement, ReplaceFailure> begin(int dir_fd, std::string_view name,
                                                                             ReplaceOptions options);
    FileReplacement(FileReplacement&& other) noexcept;
    FileReplacement& operator=(FileReplacement&& other) noexcept;
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;
    ~FileReplacement();

    // Whether `name` is written in place (no temporary file could be made).
    bool in_place() const { return in_place_; }
    // The temporary file's name; empty in place.
    const std::string& temp_name() const { return temp_; }

    // Fills the file and puts it in place; at most once. In place: before
    // `before_rename`, then truncation, `fill`, fsync and close (no mode,
    // owner or rename). Otherwise `replace_file`'s steps, with the owner given
    // before the mode; a rename refused with EBUSY and the fallback on copies
    // the temporary file into `name` in place (step InPlace) and removes it.
    [[nodiscard]] std::expected<void, ReplaceFailure> commit(
        const std::function<std::expected<void, support::IoError>(int fd)>& fill, const FileStep& before_rename = {});
    // Removes the temporary file now (nothing in place is touched).
    void abandon() noexcept;

private:
    FileReplacement() = default;
    [[nodiscard]] std::expected<void, ReplaceFailure> write_in_place_from_temp();

    int dir_fd_ = -1;
    std::string name_;
    ReplaceOptions options_;
    std::string temp_;  // present in the directory while non-empty
    UniqueFd fd_;
    bool in_place_ = false;
    bool committed_ = false;
};

[[nodiscard]] std::expected<void, support::IoError> replace_file_with_text(int dir_fd, std::string_view name,
                                                                           NewFileMode mode, std::string_view text);

using support::write_all;

// Creates a directory with its missing parents, each mkdir'd with 0o755 (the
// umask applies). An existing directory is fine.
[[nodiscard]] std::expected<void, support::IoError> make_directories(const std::filesystem::path& path);

// Names of a directory's entries ("." and ".." left out).
[[nodiscard]] std::expected<std::vector<std::string>, support::IoError> list_entries(int dir_fd);

// Unlinks `name` in the directory unless it is a directory; a link is removed,
// never followed. True when it is gone (or was not there), false for a
// directory, which stays.
[[nodiscard]] std::expected<bool, support::IoError> unlink_non_directory(int dir_fd, const std::string& name);

// Clears the agent's log directory `name` inside the directory open at
// `dir_fd` as `clear_install_directory` clears logs/: its agent-*.log files go,
// then the directory when it is empty. A link in its place is unlinked, never
// followed; a directory on another file system is not entered. Entries that
// stay are added to `leftovers` ("logs/notes.txt"). A missing one is fine.
[[nodiscard]] std::expected<void, support::IoError> clear_log_directory(int dir_fd, const std::string& name,
                                                                        std::vector<std::string>& leftovers);

// The leftovers as one text for a warning: the first 20 names (invalid UTF-8
// replaced) joined by ", ", then " and N more".
std::string describe_leftovers(const std::vector<std::string>& leftovers);

// Removes from the install directory only what the agent puts there (its
// executables, configuration files, pid file, database files, logs/agent-*.log,
// the database copy in agent/, and temporary files), then logs/, agent/ and
// the directory itself when they are empty. Links are removed, never followed
// (also a link standing for the directory itself); other file systems are not
// entered. Entries that stay are added to `leftovers` (relative names).
// A directory that does not exist is taken as removed.
[[nodiscard]] std::expected<void, support::IoError> clear_install_directory(const std::filesystem::path& path,
                                                                            std::vector<std::string>& leftovers);

}  // namespace linux_survey::install
