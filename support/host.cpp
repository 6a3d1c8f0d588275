/*
 * Turns POSIX file calls into values: a result, or an IoError built from errno or from a refusal
 * made here. HostRoot maps absolute paths below its prefix and picks the search path and the
 * runner. The open functions judge a file by fstat on its descriptor and hand it to a HostFile,
 * which owns and closes it; read_host_file, and read_host_text above it, drain that file under a
 * limit. LineReader borrows a HostFile instead, so the file must outlive the reader, and both
 * share one file position.
 */
#include "support/host.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <stdexcept>
#include <vector>

#include "support/command.hpp"
#include "support/text.hpp"

namespace support {

// Needs the view's full length: a C string would already end at the NUL being looked for.
bool holds_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

const HostRoot& HostRoot::real() {
    static const HostRoot root{};
    return root;
}

std::filesystem::path HostRoot::path(const std::filesystem::path& absolute) const {
    // Joining with an absolute right side would drop the prefix: join its relative part.
    if (prefix.empty() || prefix == "/") {
        // A relative argument is anchored at the root, so "proc/stat" gives "/proc/stat" and the
        // working directory plays no part.
        return absolute.is_absolute() ? absolute : std::filesystem::path("/") / absolute;
    }
    return prefix / absolute.relative_path();
}

std::string HostRoot::effective_search_path() const {
    // A search path that is set but empty still counts as set and is returned as it is.
    return search_path ? *search_path : default_search_path();
}

CommandRunner& HostRoot::command_runner() const {
    // One runner, built on first use, serves each HostRoot that has none of its own. A runner that
    // was set is returned by reference, so it must be kept alive by its shared_ptr while in use.
    static SpawnRunner real_runner;
    return runner ? *runner : real_runner;
}

HostFile& HostFile::operator=(HostFile&& o) noexcept {
    // Without this test, a self-move would close the descriptor and then keep its number.
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        st_ = o.st_;
        // Ownership moves with the number; leaving it in both objects would close it twice,
        // perhaps after the system had reused it for another file.
        o.fd_ = -1;
    }
    return *this;
}

HostFile::~HostFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, IoError> HostFile::read_some(std::span<char> buffer) {
    for (;;) {
        const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        return std::unexpected(IoError::last_os_error());
    }
}

std::expected<std::size_t, IoError> HostFile::pread_some(std::span<char> buffer, std::uint64_t offset) {
    // off_t is signed: a larger offset would turn negative in the cast below.
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) return std::unexpected(IoError::from_errno(EINVAL));
    for (;;) {
        const ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        return std::unexpected(IoError::last_os_error());
    }
}

std::expected<void, IoError> HostFile::read_to_end(std::string& out, std::uint64_t limit) {
    // Growing `out` may fail however small the limit: that is an error of this
    // read, never an exception that ends the service.
    try {
        const std::uint64_t hinted = st_.st_size > 0 ? static_cast<std::uint64_t>(st_.st_size) : 0;
        // The size is only a hint, since /proc files commonly report 0 and a file can grow. With a
        // size of 10000 and a limit of 4096, 4096 bytes are reserved plus one; no hint reserves
        // more than 64 MiB ahead of the data.
        const std::uint64_t reserve = std::min<std::uint64_t>({hinted, limit, 64ull << 20});
        out.reserve(out.size() + static_cast<std::size_t>(reserve) + 1);
        std::uint64_t held = 0;
        // Allocated inside the try block so that a failure here also becomes an error value.
        std::vector<char> chunk(64 * 1024);
        for (;;) {
            auto n = read_some(chunk);
            if (!n) return std::unexpected(n.error());
            if (*n == 0) return {};
            held += *n;
            // Tested before the append, so `out` never gains more than `limit` bytes. `held`
            // counts this call alone, not what `out` contained before.
            if (held > limit) return std::unexpected(IoError::custom(IoErrorKind::InvalidData, "File too large"));
            out.append(chunk.data(), *n);
        }
    } catch (const std::bad_alloc&) {
        return std::unexpected(IoError::out_of_memory());
    } catch (const std::length_error&) {
        return std::unexpected(IoError::out_of_memory());
    }
}

std::expected<struct stat, IoError> stat_path(const std::filesystem::path& path) {
    if (holds_nul(path.native())) return std::unexpected(IoError::nul_in_path());
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(IoError::last_os_error());
    return st;
}

std::expected<struct stat, IoError> lstat_path(const std::filesystem::path& path) {
    if (holds_nul(path.native())) return std::unexpected(IoError::nul_in_path());
    struct stat st {};
    // Describes a symbolic link itself, where stat_path describes its target.
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(IoError::last_os_error());
    return st;
}

namespace {

// `name` relative to `dir_fd` (AT_FDCWD: as given), stat first with links
// followed, then opened and checked to be the same regular file.
std::expected<HostFile, IoError> open_regular_at(int dir_fd, const char* name) {
    struct stat before {};
    if (::fstatat(dir_fd, name, &before, 0) != 0) return std::unexpected(IoError::last_os_error());
    // Directories get the system's own error code, so callers see the same error as from a read of
    // a directory.
    if (S_ISDIR(before.st_mode)) return std::unexpected(IoError::from_errno(EISDIR));
    // A FIFO without a writer would block, a device acts when opened: never open them.
    if (!S_ISREG(before.st_mode)) return std::unexpected(IoError::not_regular_file());
    int fd;
    do {
        // O_NONBLOCK matters even after the check above: if the name now leads to a FIFO, the open
        // returns instead of waiting for a writer. O_CLOEXEC keeps the descriptor out of programs
        // started later.
        fd = ::openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(IoError::last_os_error());
    struct stat after {};
    if (::fstat(fd, &after) != 0) {
        // Taken before close, which may overwrite errno.
        const IoError e = IoError::last_os_error();
        ::close(fd);
        return std::unexpected(e);
    }
    // The path may have been swapped between stat and open.
    if (!S_ISREG(after.st_mode) || after.st_dev != before.st_dev || after.st_ino != before.st_ino) {
        ::close(fd);
        return std::unexpected(IoError::not_regular_file());
    }
    // From here the HostFile owns the descriptor; its status is the one read from the open file,
    // not from the name.
    return HostFile(fd, after);
}

}  // namespace

std::expected<HostFile, IoError> open_host_file(const std::filesystem::path& path) {
    if (holds_nul(path.native())) return std::unexpected(IoError::nul_in_path());
    return open_regular_at(AT_FDCWD, path.c_str());
}

std::expected<HostFile, IoError> open_host_file_at(int dir_fd, const std::string& name) {
    if (holds_nul(name)) return std::unexpected(IoError::nul_in_path());
    // As openat defines it, an absolute `name` ignores `dir_fd`.
    return open_regular_at(dir_fd, name.c_str());
}

std::expected<HostFile, IoError> open_own_executable(const HostRoot& root) {
    const std::filesystem::path path = root.path("/proc/self/exe");
    if (holds_nul(path.native())) return std::unexpected(IoError::nul_in_path());
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(IoError::last_os_error());
    // Closes the descriptor on each failure after the open. The argument is evaluated before the
    // call, so last_os_error() still reads the errno of the step that failed.
    auto refuse = [fd](IoError error) {
        ::close(fd);
        return std::unexpected(std::move(error));
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return refuse(IoError::last_os_error());
    if (!S_ISREG(st.st_mode)) return refuse(IoError::not_regular_file());
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return refuse(IoError::last_os_error());
    return HostFile(fd, st);
}

std::expected<std::string, IoError> read_host_file(const std::filesystem::path& path, std::uint64_t limit) {
    auto file = open_host_file(path);
    if (!file) return std::unexpected(file.error());
    std::string out;
    // On failure the partly filled text is dropped, and the file closes when this function
    // returns.
    if (auto r = file->read_to_end(out, limit); !r) return std::unexpected(r.error());
    return out;
}

std::expected<std::string, IoError> read_host_text(const std::filesystem::path& path, std::uint64_t limit) {
    auto bytes = read_host_file(path, limit);
    if (!bytes) return bytes;
    if (!is_valid_utf8(*bytes)) return std::unexpected(IoError::invalid_utf8());
    return bytes;
}

// Empty input succeeds without a system call. After an error, a leading part of the bytes may
// already have been written.
std::expected<void, IoError> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::last_os_error());
        }
        // Going on after a write of 0 could loop forever with nothing consumed.
        if (n == 0) return std::unexpected(IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer"));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<std::string, IoError> read_link(const std::filesystem::path& path) {
    if (holds_nul(path.native())) return std::unexpected(IoError::nul_in_path());
    std::vector<char> buf(256);
    for (;;) {
        const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0) return std::unexpected(IoError::last_os_error());
        // readlink cuts long text silently, so a full buffer may mean a cut. A 256-byte link fills
        // the first buffer and is read again with 512; only a result shorter than the buffer is
        // known to be whole.
        if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
        buf.resize(buf.size() * 2);
    }
}

// Drops the consumed bytes, then adds one read's worth. Returns false at end of file or on an
// error, and both are final: later calls don't read again. Moving start_ to 0 is harmless to
// next(), whose `scanned` counts from start_.
bool LineReader::fill() {
    if (eof_ || error_) return false;
    buffer_.erase(0, start_);
    start_ = 0;
    constexpr std::size_t kChunk = 64 * 1024;
    const std::size_t old = buffer_.size();
    buffer_.resize(old + kChunk);
    auto got = file_.read_some(std::span<char>(buffer_.data() + old, kChunk));
    if (!got) {
        // Removes the unread space again, so the buffer holds only bytes that came from the file.
        buffer_.resize(old);
        error_ = got.error();
        return false;
    }
    buffer_.resize(old + *got);
    if (*got == 0) eof_ = true;
    return *got != 0;
}

// Returns nullopt at the end or on a read error; an empty line is an empty string. With max_line 5
// and "abcdefgh" held without a line feed, the 8 bytes are dropped and skipping begins; if
// "\nok\n" follows, the line feed ends the skip, skipped_ rises by one and "ok" is returned.
std::optional<std::string> LineReader::next() {
    bool skipping = false;
    std::size_t scanned = 0;  // bytes of the current line already searched
    for (;;) {
        const std::size_t nl = buffer_.find('\n', start_ + scanned);
        if (nl != std::string::npos) {
            const std::size_t length = nl - start_;
            if (skipping || length > max_line_) {
                ++skipped_;
                start_ = nl + 1;
                skipping = false;
                scanned = 0;
                continue;
            }
            std::string line = buffer_.substr(start_, length);
            start_ = nl + 1;
            return line;
        }
        // The next search starts at the newly read bytes, so a long line arriving in pieces isn't
        // searched from its start each time.
        scanned = buffer_.size() - start_;
        if (scanned > max_line_) {
            // Too long already: drop what is held and skip to its line feed.
            skipping = true;
            buffer_.clear();
            start_ = 0;
            scanned = 0;
        }
        if (!fill()) {
            // End of file or a read error: a last line without its line feed
            // counts at the end of file; after an error it is incomplete.
            std::string rest = buffer_.substr(start_);
            buffer_.clear();
            start_ = 0;
            if (skipping || rest.size() > max_line_) {
                ++skipped_;
                return std::nullopt;
            }
            // A file ending in a line feed leaves nothing here, so it yields no extra empty line.
            if (rest.empty() || error_) return std::nullopt;
            return rest;
        }
    }
}

}  // namespace support
