#include "platforms/linux/install/files.hpp"

#include <array>
#include <cerrno>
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

bool is_agent_file(std::string_view name) {
    static constexpr std::array<std::string_view, 11> names = {
        "agent.exe",   "agent.outgoing.exe", "config.toml",     "config.toml.bak", "config.json", "config.json.bak",
        "zorv-agent.pid", "data.db",         "data.db-journal", "data.db-wal",     "data.db-shm"};
    for (auto n : names)
        if (name == n) return true;
    return name.starts_with(TEMP_FILE_PREFIX);
}

bool is_agent_log(std::string_view name) {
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
    if (!S_ISDIR(st.st_mode) || st.st_dev != device) {
        leftovers.push_back(name);
        return {};
    }
    UniqueFd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) return std::unexpected(IoError::last_os_error());
    struct stat sub_st {};
    if (::fstat(sub.get(), &sub_st) != 0) return std::unexpected(IoError::last_os_error());
    if (sub_st.st_dev != device) {
        leftovers.push_back(name);
        return {};
    }
    auto names = list_entries(sub.get());
    if (!names) return std::unexpected(names.error());
    bool kept = false;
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
        if (errno == ENOTEMPTY || errno == EEXIST || errno == EBUSY)
            leftovers.push_back(name);
        else if (errno != ENOENT)
            return std::unexpected(IoError::last_os_error());
    }
    return {};
}

}  // namespace

std::expected<std::vector<std::string>, IoError> list_entries(int dir_fd) {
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
    errno = 0;
    while (dirent* ent = ::readdir(dir)) {
        std::string_view n = ent->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
        errno = 0;
    }
    int err = errno;
    ::closedir(dir);
    if (err != 0) return std::unexpected(IoError::from_errno(err));
    return names;
}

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
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(IoError::last_os_error());
    return fd;
}

std::expected<std::string, IoError> temp_file_name() {
    std::array<unsigned char, 8> bytes{};
    if (auto r = system_random(bytes); !r) return std::unexpected(r.error());
    std::string out(TEMP_FILE_PREFIX);
    for (auto b : bytes) fmt::format_to(std::back_inserter(out), "{:02x}", static_cast<unsigned>(b));
    return out;
}

std::expected<void, ReplaceFailure> replace_file_steps(int dir_fd, std::string_view name, NewFileMode mode,
                                                       const std::function<std::expected<void, IoError>(int fd)>& fill,
                                                       const FileStep& before_rename) {
    const auto failed = [](ReplaceStep step, IoError e) { return std::unexpected(ReplaceFailure{step, std::move(e)}); };
    std::string temp;
    UniqueFd fd;
    for (int attempt = 0; attempt < 64 && !fd; ++attempt) {
        auto candidate = temp_file_name();
        if (!candidate) return failed(ReplaceStep::Create, candidate.error());
        temp = std::move(*candidate);
        fd = UniqueFd(::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                               mode.from_umask ? mode.mode : 0600));
        if (!fd && errno != EEXIST) return failed(ReplaceStep::Create, IoError::last_os_error());
    }
    if (!fd) return failed(ReplaceStep::Create, IoError::from_errno(EEXIST));

    auto fail = [&](ReplaceStep step, IoError e) -> std::expected<void, ReplaceFailure> {
        fd = UniqueFd();
        ::unlinkat(dir_fd, temp.c_str(), 0);
        return failed(step, std::move(e));
    };
    if (auto r = fill(fd.get()); !r) return fail(ReplaceStep::Fill, r.error());
    mode_t final_mode = mode.mode;
    if (mode.from_umask) {
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return fail(ReplaceStep::Status, IoError::last_os_error());
        final_mode = st.st_mode & 0777;
    }
    if (mode.owner_all) final_mode |= 0700;
    if (mode.from_umask) final_mode &= ~static_cast<mode_t>(022);
    if (::fchmod(fd.get(), final_mode) != 0) return fail(ReplaceStep::Mode, IoError::last_os_error());
    if (::fsync(fd.get()) != 0) return fail(ReplaceStep::Sync, IoError::last_os_error());
    // A close that reports a deferred write error fails; an interrupted one has closed.
    if (::close(fd.release()) != 0 && errno != EINTR) return fail(ReplaceStep::Sync, IoError::last_os_error());
    if (before_rename) {
        if (auto r = before_rename(); !r) return fail(ReplaceStep::BeforeRename, r.error());
    }
    const std::string target(name);
    if (::renameat(dir_fd, temp.c_str(), dir_fd, target.c_str()) != 0)
        return fail(ReplaceStep::Rename, IoError::last_os_error());
    if (::fsync(dir_fd) != 0) return failed(ReplaceStep::DirectorySync, IoError::last_os_error());
    return {};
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

std::expected<void, IoError> make_directories(const std::filesystem::path& path) {
    std::filesystem::path current;
    for (const auto& part : path) {
        current /= part;
        if (part == "/" || part.empty()) continue;
        if (::mkdir(current.c_str(), 0755) == 0) continue;
        int err = errno;
        struct stat st {};
        if (err == EEXIST && ::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return std::unexpected(IoError::from_errno(err == EEXIST ? ENOTDIR : err));
    }
    return {};
}

std::expected<void, IoError> clear_log_directory(int dir_fd, const std::string& name,
                                                 std::vector<std::string>& leftovers) {
    struct stat st {};
    if (::fstat(dir_fd, &st) != 0) return std::unexpected(IoError::last_os_error());
    return clear_sub_directory(dir_fd, st.st_dev, name, is_agent_log, leftovers);
}

std::string describe_leftovers(const std::vector<std::string>& leftovers) {
    constexpr std::size_t shown = 20;
    std::string names;
    for (std::size_t i = 0; i < leftovers.size() && i < shown; ++i) {
        if (!names.empty()) names += ", ";
        names += support::utf8_lossy(leftovers[i]);
    }
    if (leftovers.size() > shown) names += fmt::format(" and {} more", leftovers.size() - shown);
    return names;
}

std::expected<void, IoError> clear_install_directory(const std::filesystem::path& path,
                                                     std::vector<std::string>& leftovers) {
    std::filesystem::path parent = path.parent_path();
    std::string name = path.filename().native();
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

    UniqueFd dir(::openat(parent_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return std::unexpected(IoError::last_os_error());
    struct stat dir_st {};
    if (::fstat(dir.get(), &dir_st) != 0) return std::unexpected(IoError::last_os_error());

    auto names = list_entries(dir.get());
    if (!names) return std::unexpected(names.error());
    const std::size_t before = leftovers.size();
    for (const auto& entry : *names) {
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
