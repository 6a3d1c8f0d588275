/*
 * Turns a download path into a pending file replacement and later settles it. `open` resolves the
 * path to a directory and a name, opens that directory and begins the replacement in it, so path
 * errors surface before any body exists. The `stat` taken while resolving decides mode, owner and
 * in-place fallback, and whether a failed fetch abandons the replacement or commits an empty file.
 * After a successful `open`, the caller settles the outcome with either `finish` or
 * `fetch_failed`.
 */
#include "response/web/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "support/host.hpp"

namespace response::web {

namespace download_detail {

namespace fs = std::filesystem;
namespace install = linux_survey::install;
using support::IoError;

// `dir` and `name` are separate because the replacement works by name relative to an open
// directory. An empty `existing` means the file is yet to be created.
struct Target {
    fs::path dir;
    std::string name;
    std::optional<struct stat> existing;
};

constexpr int MAX_LINK_HOPS = 40;

// The file `path` leads to, as an open(O_CREAT) of it would reach it.
std::expected<Target, IoError> resolve_target(const std::string& path) {
    if (path.empty()) return std::unexpected(IoError::from_errno(ENOENT));
    const auto st = support::stat_path(path);  // refuses a NUL byte
    if (st) {
        if (S_ISDIR(st->st_mode)) return std::unexpected(IoError::from_errno(EISDIR));
        if (!S_ISREG(st->st_mode)) return std::unexpected(IoError::not_regular_file());
        // Resolving links here makes the replacement act on the real file, so the link itself
        // survives. `realpath` allocates its result with malloc, hence the `free` deleter.
        std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
        if (real == nullptr) return std::unexpected(IoError::last_os_error());
        const fs::path file(real.get());
        return Target{file.parent_path(), file.filename().native(), *st};
    }
    if (st.error().raw_os_error() != ENOENT) return std::unexpected(st.error());
    // Nothing there. A dangling link names the file to create.
    fs::path file(path);
    // Forty links are followed; a forty-first gives ELOOP, which also ends a cycle.
    for (int hop = 0;; ++hop) {
        // Tested on every hop, since a link's text may end in a slash too, and such a path has no
        // file name.
        if (file.native().ends_with('/')) return std::unexpected(IoError::from_errno(EISDIR));
        const auto link = support::lstat_path(file);
        if (!link || !S_ISLNK(link->st_mode)) break;
        if (hop == MAX_LINK_HOPS) return std::unexpected(IoError::from_errno(ELOOP));
        auto text = support::read_link(file);
        if (!text) return std::unexpected(text.error());
        const fs::path next(*text);
        // A relative link counts from the link's own directory: `/data/a` holding `b/c` leads to
        // `/data/b/c`.
        file = next.is_absolute() ? next : file.parent_path() / next;
    }
    fs::path dir = file.parent_path();
    // A bare name such as `out.bin` has an empty parent, which `open` would reject.
    if (dir.empty()) dir = ".";
    return Target{dir, file.filename().native(), std::nullopt};
}

// The target's directory; one that cannot be read is still usable for the
// *at calls (its sync is then skipped as failed).
std::expected<install::UniqueFd, IoError> open_target_directory(const fs::path& dir) {
    install::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) return fd;
    if (errno != EACCES) return std::unexpected(IoError::last_os_error());
    // `O_PATH` needs no read permission on the directory itself.
    fd = install::UniqueFd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(IoError::last_os_error());
    return fd;
}

}  // namespace download_detail

std::expected<DownloadDestination, support::IoError> DownloadDestination::open(const std::string& path) {
    using namespace download_detail;
    auto target = resolve_target(path);
    if (!target) return std::unexpected(target.error());
    auto dir = open_target_directory(target->dir);
    if (!dir) return std::unexpected(dir.error());
    install::ReplaceOptions options;
    if (target->existing) {
        const struct stat& st = *target->existing;
        // The mask drops the file type bits: 0100644 becomes 0644.
        options.mode = install::NewFileMode::exactly(st.st_mode & 07777);
        options.owner = install::FileOwner{st.st_uid, st.st_gid};
        options.in_place_fallback = true;
    } else {
        // As open(O_CREAT, 0666) gives a new file.
        options.mode = install::NewFileMode::umask_only_less(0666);
    }
    auto replacement = install::FileReplacement::begin(dir->get(), target->name, options);
    if (!replacement) return std::unexpected(std::move(replacement.error().error));
    return DownloadDestination(std::move(*dir), std::move(*replacement), target->existing.has_value());
}

std::expected<void, support::IoError> DownloadDestination::finish(std::string_view body) {
    auto done = replacement_.commit([body](int fd) { return support::write_all(fd, body); });
    // A failed sync of the directory comes after the rename: the file is in place.
    if (!done && done.error().step != linux_survey::install::ReplaceStep::DirectorySync) {
        return std::unexpected(std::move(done.error().error));
    }
    return {};
}

// The empty commit's result is dropped, so a failure there goes unreported.
void DownloadDestination::fetch_failed() {
    if (existed_) {
        replacement_.abandon();
        return;
    }
    (void)replacement_.commit([](int) -> std::expected<void, support::IoError> { return {}; });
}

}  // namespace response::web
