#pragma once
// The host seam: every host path is built from a root prefix and every child
// process is started through the root's command runner, so tests put fixture
// trees in place of /proc and /etc, and fake commands first on the search path.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "support/io_error.hpp"

namespace support {

class CommandRunner;

// The most a whole-file read holds unless its caller asks for another bound:
// a huge or endless host file must not exhaust the service's memory.
inline constexpr std::uint64_t DEFAULT_READ_LIMIT = 64ull << 20;

struct HostRoot {
    // Root prefix, "/" for the real host.
    std::filesystem::path prefix = "/";
    // Command search path; absent means the process's PATH (or confstr(_CS_PATH)
    // when PATH is unset) at the time of the call.
    std::optional<std::string> search_path;
    // Runner used for child processes; absent means the real spawning runner.
    std::shared_ptr<CommandRunner> runner;

    // The real host: prefix "/", PATH, real runner.
    static const HostRoot& real();

    // prefix + absolute path. "/proc/1/stat" under "/tmp/x" is "/tmp/x/proc/1/stat".
    std::filesystem::path path(const std::filesystem::path& absolute) const;
    // The effective search path text.
    std::string effective_search_path() const;
    // The runner to use (the real one when none is set).
    CommandRunner& command_runner() const;
};

// The system reads a path only up to its first NUL byte, so a path holding one
// would name another file ("/usr/bin/ls\0x" is /usr/bin/ls). Every call below
// that takes a path refuses such a path before any system call, with
// IoError::nul_in_path().
bool holds_nul(std::string_view path);

// An open host file. Move-only; closes on destruction.
class HostFile {
public:
    HostFile() = default;
    explicit HostFile(int fd, const struct stat& st) : fd_(fd), st_(st) {}
    HostFile(HostFile&& o) noexcept : fd_(o.fd_), st_(o.st_) { o.fd_ = -1; }
    HostFile& operator=(HostFile&& o) noexcept;
    HostFile(const HostFile&) = delete;
    HostFile& operator=(const HostFile&) = delete;
    ~HostFile();

    int fd() const { return fd_; }
    // The fstat taken at open (size is 64-bit).
    const struct stat& status() const { return st_; }

    // One read, EINTR retried. 0 at end of file.
    [[nodiscard]] std::expected<std::size_t, IoError> read_some(std::span<char> buffer);
    // One positioned read, EINTR retried.
    [[nodiscard]] std::expected<std::size_t, IoError> pread_some(std::span<char> buffer, std::uint64_t offset);
    // Reads until a read returns 0 and appends to `out`. Stops with an error
    // when more than `limit` bytes read by this call would be held ("File too
    // large"; exactly `limit` bytes are read whole), or when memory for them
    // cannot be had ("out of memory"); `out` then holds part of them.
    [[nodiscard]] std::expected<void, IoError> read_to_end(std::string& out,
                                                          std::uint64_t limit = DEFAULT_READ_LIMIT);

private:
    int fd_ = -1;
    struct stat st_ {};
};

// The lines of an open host file, one at a time, as bytes without their line
// feed (a carriage return stays). A line longer than `max_line` is skipped
// without being held; a last line without a line feed counts. Reading ends
// only at end of file or on a read error, which `error()` then holds.
class LineReader {
public:
    LineReader(HostFile& file, std::size_t max_line) : file_(file), max_line_(max_line) {}

    std::optional<std::string> next();
    const std::optional<IoError>& error() const { return error_; }
    // Lines passed over for their length so far.
    std::uint64_t skipped() const { return skipped_; }

private:
    [[nodiscard]] bool fill();

    HostFile& file_;
    std::size_t max_line_;
    std::string buffer_;
    std::size_t start_ = 0;
    bool eof_ = false;
    std::optional<IoError> error_;
    std::uint64_t skipped_ = 0;
};

// The one way host files are opened: stat (following links) first, refusing
// anything that is not a regular file without opening it (FIFOs, sockets and
// devices: "Not a regular file"; a directory: "Is a directory (os error 21)"),
// then open O_RDONLY|O_NONBLOCK|O_NOCTTY|O_CLOEXEC and fstat again, refusing
// unless it is the same regular file (device and inode).
[[nodiscard]] std::expected<HostFile, IoError> open_host_file(const std::filesystem::path& path);
// The same open of `name` relative to the directory open at `dir_fd` (fstatat
// and openat; links in `name` followed as above).
[[nodiscard]] std::expected<HostFile, IoError> open_host_file_at(int dir_fd, const std::string& name);

// The running program's own image: root.path("/proc/self/exe") (with the
// real root exactly "/proc/self/exe") opened first, O_NONBLOCK so that a
// FIFO put there never holds the open, then the open file's fstat decides:
// anything but a regular file is "Not a regular file". O_NONBLOCK is cleared
// before the file is handed out.
// Not open_host_file's stat-then-open: under a user-mode emulator, stat of
// that path describes the emulator while open gives the program it runs, so
// the two would never agree; only what was opened is judged here.
[[nodiscard]] std::expected<HostFile, IoError> open_own_executable(const HostRoot& root);

// Whole file as bytes (read to end of file; short reads are normal on /proc),
// at most `limit` bytes (see HostFile::read_to_end).
[[nodiscard]] std::expected<std::string, IoError> read_host_file(const std::filesystem::path& path,
                                                                 std::uint64_t limit = DEFAULT_READ_LIMIT);
// Whole file as UTF-8 text; invalid bytes give "stream did not contain valid UTF-8".
[[nodiscard]] std::expected<std::string, IoError> read_host_text(const std::filesystem::path& path,
                                                                 std::uint64_t limit = DEFAULT_READ_LIMIT);

// stat / lstat as values.
[[nodiscard]] std::expected<struct stat, IoError> stat_path(const std::filesystem::path& path);
[[nodiscard]] std::expected<struct stat, IoError> lstat_path(const std::filesystem::path& path);

// Writes every byte to `fd` (EINTR retried, short writes continued).
[[nodiscard]] std::expected<void, IoError> write_all(int fd, std::string_view bytes);

// readlink with a growing buffer; the link text as bytes.
[[nodiscard]] std::expected<std::string, IoError> read_link(const std::filesystem::path& path);

}  // namespace support
