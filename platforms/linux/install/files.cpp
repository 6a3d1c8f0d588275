/*
 * Replaces single files through a temporary file and a rename, and clears the agent's own files
 * from its directories. A replacement runs in two stages: FileReplacement::begin opens the file to
 * write, and commit fills it, syncs it and puts it in place, while the destructor removes a
 * temporary file that was not used. The replace_file functions wrap both stages in one call.
 * Clearing works on directory descriptors, deletes entries whose names it knows, and reports what
 * it leaves in a list that the caller supplies. System failures are returned as IoError, for
 * replacements together with the step that failed.
 */
#include "platforms/linux/install/files.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <utility>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platforms/linux/identity.hpp"
#include "platforms/linux/install/install.hpp"
#include "support/text.hpp"

namespace linux_survey::install {

using support::IoError;

// Closes the descriptor held so far before taking over the other one. The self-check matters:
// without it, a self-move would close the descriptor and then keep its number.
UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.release();
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

// Matches the fixed names exactly, and the temporary prefix as well, so files left by an
// interrupted replacement are also cleared.
bool is_agent_file(std::string_view name) {
    static constexpr std::array<std::string_view, 11> names = {
        "agent.exe",   "agent.outgoing.exe", "config.toml",     "config.toml.bak", "config.json", "config.json.bak",
        "zorv-agent.pid", "data.db",         "data.db-journal", "data.db-wal",     "data.db-shm"};
    for (auto n : names)
        if (name == n) return true;
    return name.starts_with(TEMP_FILE_PREFIX);
}

bool is_agent_log(std::string_view name) {
    // The prefix and suffix take 10 characters, so "agent-.log" is refused and "agent-1.log", with
    // 11, is accepted.
    return name.size() > 10 && name.starts_with("agent-") && name.ends_with(".log");
}

bool is_database_copy(std::string_view name) {
    return name == "data.db" || name == "data.db-journal" || name == "data.db-wal" || name == "data.db-shm";
}

// Clears one of the agent's sub-directories (logs/ or agent/), then removes it
// when it is empty. A link in its place is removed; another file system or a
// file of another kind is a leftover.
[[nodiscard]] std::expected<void, IoError> clear_sub_directory(int dir_fd, dev_t device, const std::string& name,
                                                               bool (*owned)(std::string_view),
                                                               std::vector<std::string>& leftovers) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return std::unexpected(IoError::last_os_error());
    }
    if (S_ISLNK(st.st_mode)) {
        if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT)
            return std::unexpected(IoError::last_os_error());
        return {};
    }
    // The device comparison keeps the clearing on the file system of the directory above:
    // something mounted here is reported, not emptied.
    if (!S_ISDIR(st.st_mode) || st.st_dev != device) {
        leftovers.push_back(name);
        return {};
    }
    UniqueFd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) return std::unexpected(IoError::last_os_error());
    // Checked again on the opened directory, since a mount may have appeared after the first
    // status call.
    struct stat sub_st {};
    if (::fstat(sub.get(), &sub_st) != 0) return std::unexpected(IoError::last_os_error());
    if (sub_st.st_dev != device) {
        leftovers.push_back(name);
        return {};
    }
    auto names = list_entries(sub.get());
    if (!names) return std::unexpected(names.error());
    bool kept = false;
    // An entry with an unknown name, or a directory under a known one, is reported as "logs/x" and
    // keeps its parent in place.
    for (const auto& entry : *names) {
        if (owned(entry)) {
            auto removed = unlink_non_directory(sub.get(), entry);
            if (!removed) return std::unexpected(removed.error());
            if (*removed) continue;
        }
        leftovers.push_back(name + "/" + entry);
        kept = true;
    }
    if (!kept && ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) {
        // The directory was filled again or is in use, which makes it a leftover and not an error;
        // if it is already gone, the aim is reached.
        if (errno == ENOTEMPTY || errno == EEXIST || errno == EBUSY)
            leftovers.push_back(name);
        else if (errno != ENOENT)
            return std::unexpected(IoError::last_os_error());
    }
    return {};
}

}  // namespace

// Returns all names except "." and ".." as one finished list, so callers can delete entries while
// they go through it without disturbing the directory stream.
std::expected<std::vector<std::string>, IoError> list_entries(int dir_fd) {
    // closedir closes the descriptor under its stream, so the stream gets a duplicate and the
    // caller's `dir_fd` stays open. A duplicate shares the read position with the original, hence
    // the rewind below.
    int dup_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0) return std::unexpected(IoError::last_os_error());
    DIR* dir = ::fdopendir(dup_fd);
    if (!dir) {
        IoError e = IoError::last_os_error();
        ::close(dup_fd);
        return std::unexpected(e);
    }
    ::rewinddir(dir);
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; only errno tells them apart, so it must
    // be 0 before each call.
    errno = 0;
    while (dirent* ent = ::readdir(dir)) {
        std::string_view n = ent->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
        errno = 0;
    }
    // Saved before closedir, which may change errno.
    int err = errno;
    ::closedir(dir);
    if (err != 0) return std::unexpected(IoError::from_errno(err));
    return names;
}

// True means that the name is gone, whether removed here or already missing; false means that it
// is a directory and was left alone. A symbolic link is removed itself, not its target.
std::expected<bool, IoError> unlink_non_directory(int dir_fd, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return true;
        return std::unexpected(IoError::last_os_error());
    }
    if (S_ISDIR(st.st_mode)) return false;
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(IoError::last_os_error());
    return true;
}

std::expected<UniqueFd, IoError> open_directory(const std::filesystem::path& path) {
    // A link to a directory is followed here, unlike in the openat calls of the clearing
    // functions.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(IoError::last_os_error());
    return fd;
}

std::expected<std::string, IoError> temp_file_name() {
    std::array<unsigned char, 8> bytes{};
    if (auto r = system_random(bytes); !r) return std::unexpected(r.error());
    std::string out(TEMP_FILE_PREFIX);
    // Two digits for each byte, so 0x0a is written as "0a" and the 8 bytes make 16 characters
    // after the prefix.
    for (auto b : bytes) fmt::format_to(std::back_inserter(out), "{:02x}", static_cast<unsigned>(b));
    return out;
}

namespace {

std::unexpected<ReplaceFailure> replace_failed(ReplaceStep step, IoError e) {
    return std::unexpected(ReplaceFailure{step, std::move(e)});
}

// Opens an existing regular file for writing in place, not truncated.
std::expected<UniqueFd, IoError> replace_open_in_place(int dir_fd, const std::string& name) {
    int raw;
    do {
        // O_NONBLOCK keeps the open from waiting on a FIFO; the fstat below then refuses whatever
        // is not a regular file.
        raw = ::openat(dir_fd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    UniqueFd fd(raw);
    if (!fd) return std::unexpected(IoError::last_os_error());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::last_os_error());
    if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::not_regular_file());
    return fd;
}

// Copies the whole file open at `from` (from its start) to `to`.
std::expected<void, IoError> replace_copy_contents(int from, int to) {
    std::string buffer(64 * 1024, '\0');
    std::uint64_t offset = 0;
    for (;;) {
        // pread uses its own offset and does not depend on the position of `from`. A file of 150
        // KiB normally takes reads of 64, 64 and 22 KiB, then one of 0 bytes that ends the loop.
        const ssize_t n = ::pread(from, buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::last_os_error());
        }
        if (n == 0) return {};
        if (auto w = write_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(n))); !w) return w;
        offset += static_cast<std::uint64_t>(n);
    }
}

// Closes `fd` now; a close that reports a deferred write error fails, an
// interrupted one has closed.
std::expected<void, IoError> replace_close_checked(UniqueFd& fd) {
    // release() empties `fd` before the close, so no destructor closes the same number again,
    // whatever close reports.
    if (::close(fd.release()) != 0 && errno != EINTR) return std::unexpected(IoError::last_os_error());
    return {};
}

}  // namespace

// Opens the file that commit will write: normally a new temporary one in `dir_fd`, or `name`
// itself when that fails and the options allow it. `dir_fd` is borrowed, so the caller must keep
// it open until the object is committed or destroyed, because abandon() also uses it.
std::expected<FileReplacement, ReplaceFailure> FileReplacement::begin(int dir_fd, std::string_view name,
                                                                      ReplaceOptions options) {
    FileReplacement r;
    r.dir_fd_ = dir_fd;
    r.name_ = std::string(name);
    r.options_ = options;
    const NewFileMode& mode = options.mode;
    std::optional<IoError> create_error;
    std::string temp;
    // Only a name that is already taken leads to another try, and after 64 of them the error is
    // EEXIST. A failed random source or another open error ends the loop at once.
    for (int attempt = 0; attempt < 64 && !r.fd_; ++attempt) {
        auto candidate = temp_file_name();
        if (!candidate) {
            create_error = candidate.error();
            break;
        }
        temp = std::move(*candidate);
        // With from_umask the kernel applies the umask to the wanted mode here, and commit reads
        // the result back. Otherwise the file starts as 0600, so others cannot open it until
        // commit has set its mode.
        r.fd_ = UniqueFd(::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                  mode.from_umask ? mode.mode : 0600));
        if (!r.fd_ && errno != EEXIST) {
            create_error = IoError::last_os_error();
            break;
        }
    }
    if (r.fd_) {
        // Recorded only once the file exists, so abandon() does not unlink a name that this object
        // did not create.
        r.temp_ = std::move(temp);
        return r;
    }
    if (!create_error) create_error = IoError::from_errno(EEXIST);
    if (!options.in_place_fallback) return replace_failed(ReplaceStep::Create, std::move(*create_error));
    // No temporary file here: the existing file itself, when it can be written.
    auto in_place = replace_open_in_place(dir_fd, r.name_);
    // The error returned is that of opening the existing file; the earlier one from the temporary
    // file is dropped.
    if (!in_place) return replace_failed(ReplaceStep::Create, std::move(in_place.error()));
    r.fd_ = std::move(*in_place);
    r.in_place_ = true;
    return r;
}

// exchange leaves the source with an empty temp_, so its destructor does not remove the file that
// now belongs to this object.
FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : dir_fd_(other.dir_fd_),
      name_(std::move(other.name_)),
      options_(other.options_),
      temp_(std::exchange(other.temp_, {})),
      fd_(std::move(other.fd_)),
      in_place_(other.in_place_),
      committed_(other.committed_) {}

FileReplacement& FileReplacement::operator=(FileReplacement&& other) noexcept {
    if (this != &other) {
        // Has to come before the members change, since it removes the old temporary file through
        // the old dir_fd_.
        abandon();
        dir_fd_ = other.dir_fd_;
        name_ = std::move(other.name_);
        options_ = other.options_;
        temp_ = std::exchange(other.temp_, {});
        fd_ = std::move(other.fd_);
        in_place_ = other.in_place_;
        committed_ = other.committed_;
    }
    return *this;
}

FileReplacement::~FileReplacement() { abandon(); }

// Closes the file and removes the temporary one, if there is one. It may run repeatedly, as temp_
// is emptied afterwards; in in-place mode temp_ is empty from the start, so the target itself is
// not unlinked.
void FileReplacement::abandon() noexcept {
    fd_ = UniqueFd();
    if (!temp_.empty()) {
        ::unlinkat(dir_fd_, temp_.c_str(), 0);
        temp_.clear();
    }
}

// Works once for each object: a second call, or one without an open file, fails with EBADF at the
// Create step. `fill` writes the contents to the descriptor it is given, and an empty
// `before_rename` is skipped.
std::expected<void, ReplaceFailure> FileReplacement::commit(
    const std::function<std::expected<void, IoError>(int fd)>& fill, const FileStep& before_rename) {
    if (committed_ || !fd_) return replace_failed(ReplaceStep::Create, IoError::from_errno(EBADF));
    committed_ = true;
    // The error is built by the caller before abandon() runs, so the cleanup cannot change the
    // errno it reports.
    auto fail = [&](ReplaceStep step, IoError e) -> std::expected<void, ReplaceFailure> {
        abandon();
        return replace_failed(step, std::move(e));
    };
    if (in_place_) {
        // Here before_rename runs ahead of the truncation, the last moment at which the old
        // contents are still in the file.
        if (before_rename) {
            if (auto r = before_rename(); !r) return fail(ReplaceStep::BeforeRename, r.error());
        }
        if (::ftruncate(fd_.get(), 0) != 0) return fail(ReplaceStep::Fill, IoError::last_os_error());
        if (auto r = fill(fd_.get()); !r) return fail(ReplaceStep::Fill, r.error());
        // No directory sync follows, because writing in place changes no directory entry. The
        // owner and mode options are not applied on this path.
        if (::fsync(fd_.get()) != 0) return fail(ReplaceStep::Sync, IoError::last_os_error());
        if (auto r = replace_close_checked(fd_); !r) return fail(ReplaceStep::Sync, r.error());
        return {};
    }

    const NewFileMode& mode = options_.mode;
    if (auto r = fill(fd_.get()); !r) return fail(ReplaceStep::Fill, r.error());
    // Ownership comes before the mode, because a change of owner can clear the set-user-ID and
    // set-group-ID bits. Neither failure stops the replacement.
    if (options_.owner) {
        // As far as allowed: the owner and group, else the group alone.
        if (::fchown(fd_.get(), options_.owner->uid, options_.owner->gid) != 0) {
            (void)::fchown(fd_.get(), static_cast<uid_t>(-1), options_.owner->gid);
        }
    }
    mode_t final_mode = mode.mode;
    // Asking for 0644 under umask 0027 gives a file of 0640, and that is the mode kept. Asking for
    // 0775 under umask 0002 gives 0775, which becomes 0755 below unless umask_only is set.
    if (mode.from_umask) {
        struct stat st {};
        if (::fstat(fd_.get(), &st) != 0) return fail(ReplaceStep::Status, IoError::last_os_error());
        final_mode = st.st_mode & 0777;
    }
    if (mode.owner_all) final_mode |= 0700;
    if (mode.from_umask && !mode.umask_only) final_mode &= ~static_cast<mode_t>(022);
    if (::fchmod(fd_.get(), final_mode) != 0) return fail(ReplaceStep::Mode, IoError::last_os_error());
    // The contents must reach the disk before the rename; otherwise a crash could leave `name`
    // pointing to an incomplete file.
    if (::fsync(fd_.get()) != 0) return fail(ReplaceStep::Sync, IoError::last_os_error());
    if (auto r = replace_close_checked(fd_); !r) return fail(ReplaceStep::Sync, r.error());
    // Called when the new file is complete and closed, so an earlier failure leaves whatever this
    // step would change as it was.
    if (before_rename) {
        if (auto r = before_rename(); !r) return fail(ReplaceStep::BeforeRename, r.error());
    }
    if (::renameat(dir_fd_, temp_.c_str(), dir_fd_, name_.c_str()) != 0) {
        const IoError refused = IoError::last_os_error();
        // A rename over a mount point fails with EBUSY, as with a single file mounted into a
        // container. The temporary file is kept in that case, since it is the source of the copy.
        if (refused.raw_os_error() == EBUSY && options_.in_place_fallback) return write_in_place_from_temp();
        return fail(ReplaceStep::Rename, refused);
    }
    // Without this, abandon() would go on treating the old temporary name as its own.
    temp_.clear();  // it is `name` now
    // The sync makes the rename itself durable. If it fails, the error is returned although the
    // new file is already in place.
    if (::fsync(dir_fd_) != 0) return replace_failed(ReplaceStep::DirectorySync, IoError::last_os_error());
    return {};
}

// `name` is a mount point: its contents are replaced from the temporary file,
// which then goes.
std::expected<void, ReplaceFailure> FileReplacement::write_in_place_from_temp() {
    auto fail = [&](IoError e) -> std::expected<void, ReplaceFailure> {
        abandon();
        return replace_failed(ReplaceStep::InPlace, std::move(e));
    };
    // commit has closed its write descriptor by now, so the finished file is opened again for
    // reading.
    UniqueFd source(::openat(dir_fd_, temp_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!source) return fail(IoError::last_os_error());
    auto target = replace_open_in_place(dir_fd_, name_);
    if (!target) return fail(target.error());
    // Source and target are both open and checked before the old contents are cut off.
    if (::ftruncate(target->get(), 0) != 0) return fail(IoError::last_os_error());
    if (auto r = replace_copy_contents(source.get(), target->get()); !r) return fail(r.error());
    if (::fsync(target->get()) != 0) return fail(IoError::last_os_error());
    if (auto r = replace_close_checked(*target); !r) return fail(r.error());
    abandon();
    return {};
}

// Runs begin and commit in one go and keeps the failed step in the error; replace_file below
// passes on the IoError alone.
std::expected<void, ReplaceFailure> replace_file_steps(int dir_fd, std::string_view name, NewFileMode mode,
                                                       const std::function<std::expected<void, IoError>(int fd)>& fill,
                                                       const FileStep& before_rename) {
    auto replacement = FileReplacement::begin(dir_fd, name, ReplaceOptions{.mode = mode});
    if (!replacement) return std::unexpected(std::move(replacement.error()));
    return replacement->commit(fill, before_rename);
}

std::expected<void, IoError> replace_file(int dir_fd, std::string_view name, NewFileMode mode,
                                          const std::function<std::expected<void, IoError>(int fd)>& fill,
                                          const FileStep& before_rename) {
    if (auto r = replace_file_steps(dir_fd, name, mode, fill, before_rename); !r)
        return std::unexpected(std::move(r.error().error));
    return {};
}

std::expected<void, IoError> replace_file_with_text(int dir_fd, std::string_view name, NewFileMode mode,
                                                    std::string_view text) {
    return replace_file(dir_fd, name, mode, [&](int fd) { return write_all(fd, text); });
}

// Creates the missing parts from the top down, so /opt/a/b leads to mkdir for /opt, /opt/a and
// /opt/a/b in turn.
std::expected<void, IoError> make_directories(const std::filesystem::path& path) {
    std::filesystem::path current;
    for (const auto& part : path) {
        current /= part;
        // The root needs no mkdir, and a path with a trailing slash ends in an empty part.
        if (part == "/" || part.empty()) continue;
        if (::mkdir(current.c_str(), 0755) == 0) continue;
        int err = errno;
        struct stat st {};
        // An existing directory, or a link to one, is fine. Anything else under that name is
        // reported as ENOTDIR instead of EEXIST.
        if (err == EEXIST && ::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return std::unexpected(IoError::from_errno(err == EEXIST ? ENOTDIR : err));
    }
    return {};
}

std::expected<void, IoError> clear_log_directory(int dir_fd, const std::string& name,
                                                 std::vector<std::string>& leftovers) {
    struct stat st {};
    // The device of `dir_fd` is the one that the log directory has to share to be cleared.
    if (::fstat(dir_fd, &st) != 0) return std::unexpected(IoError::last_os_error());
    return clear_sub_directory(dir_fd, st.st_dev, name, is_agent_log, leftovers);
}

std::string describe_leftovers(const std::vector<std::string>& leftovers) {
    constexpr std::size_t shown = 20;
    std::string names;
    for (std::size_t i = 0; i < leftovers.size() && i < shown; ++i) {
        if (!names.empty()) names += ", ";
        // A file name may hold arbitrary bytes, so it is converted before it becomes part of a
        // message.
        names += support::utf8_lossy(leftovers[i]);
    }
    // With 23 leftovers, 20 names are followed by " and 3 more".
    if (leftovers.size() > shown) names += fmt::format(" and {} more", leftovers.size() - shown);
    return names;
}

// Removes the agent's known files and then the directory, if nothing else is in it. Whatever stays
// is added to `leftovers` and is not an error, and a directory or parent that is already missing
// counts as success.
std::expected<void, IoError> clear_install_directory(const std::filesystem::path& path,
                                                     std::vector<std::string>& leftovers) {
    std::filesystem::path parent = path.parent_path();
    std::string name = path.filename().native();
    // The last part must be a real name, because it is looked up in the parent; a path with a
    // trailing slash has an empty one and is refused.
    if (name.empty() || name == "." || name == "..") return std::unexpected(IoError::from_errno(EINVAL));

    UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent_fd) {
        if (errno == ENOENT) return {};
        return std::unexpected(IoError::last_os_error());
    }
    struct stat st {};
    if (::fstatat(parent_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return std::unexpected(IoError::last_os_error());
    }
    if (S_ISLNK(st.st_mode)) {
        // A link standing for the directory: remove the link, not its target.
        if (::unlinkat(parent_fd.get(), name.c_str(), 0) != 0 && errno != ENOENT)
            return std::unexpected(IoError::last_os_error());
        return {};
    }
    if (!S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(ENOTDIR));

    // O_NOFOLLOW makes this fail if a link has taken the directory's place since the check above.
    UniqueFd dir(::openat(parent_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return std::unexpected(IoError::last_os_error());
    struct stat dir_st {};
    if (::fstat(dir.get(), &dir_st) != 0) return std::unexpected(IoError::last_os_error());

    auto names = list_entries(dir.get());
    if (!names) return std::unexpected(names.error());
    // The caller's list may already hold entries, so only growth beyond this count shows that
    // something was left here.
    const std::size_t before = leftovers.size();
    for (const auto& entry : *names) {
        // These two names go to clear_sub_directory whatever they are; it also handles a link or a
        // plain file in their place.
        if (entry == "logs") {
            if (auto r = clear_sub_directory(dir.get(), dir_st.st_dev, entry, is_agent_log, leftovers); !r) return r;
            continue;
        }
        if (entry == "agent") {
            if (auto r = clear_sub_directory(dir.get(), dir_st.st_dev, entry, is_database_copy, leftovers); !r)
                return r;
            continue;
        }
        if (is_agent_file(entry)) {
            auto removed = unlink_non_directory(dir.get(), entry);
            if (!removed) return std::unexpected(removed.error());
            // A directory under one of the known file names is not removed and falls through to
            // the leftovers.
            if (*removed) continue;
        }
        leftovers.push_back(entry);
    }
    if (leftovers.size() == before) {
        if (::unlinkat(parent_fd.get(), name.c_str(), AT_REMOVEDIR) != 0) {
            // Still in use as a mount point, or filled meanwhile: it stays.
            if (errno == EBUSY)
                leftovers.push_back("(the directory itself, a mount point)");
            else if (errno == ENOTEMPTY || errno == EEXIST)
                leftovers.push_back("(entries added meanwhile)");
            else if (errno != ENOENT)
                return std::unexpected(IoError::last_os_error());
        }
    }
    return {};
}

}  // namespace linux_survey::install
