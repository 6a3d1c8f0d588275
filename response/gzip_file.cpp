// zorv.gzip(source, destination[, level]): the source file compressed into
// the destination as one gzip stream, streamed block by block.
//
// Refusals, each before anything is changed:
//   - a source that is not a regular file: the host-file reader's own
//     refusal ("Not a regular file", "Is a directory (os error 21)"), so a
//     FIFO, /dev/zero or a device is never read;
//   - a destination that exists and is not a regular file: a directory with
//     "Is a directory (os error 21)", a FIFO, socket or device with "Not a
//     regular file", found by stat before any open (a FIFO would block it, a
//     device would be overwritten); checked again on the open descriptor;
//   - a destination that is the source itself (the same path, a hard link or
//     a symbolic link to it): "source and destination are the same file";
//   - a path holding a NUL byte: "path contains a NUL byte".
// Only then is the destination truncated. A failure while copying keeps what
// was written. The run's stop is looked at after each block.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "compressor/compressor.hpp"
#include "response/extra_functions.hpp"
#include "support/host.hpp"
#include "support/io_error.hpp"

namespace response::extra {

namespace {

constexpr std::string_view GZIP_USAGE =
    "Invalid argument, must be: gzip(string, string, level), where level is optional (0-9)";
constexpr std::uint32_t GZIP_DEFAULT_LEVEL = 6;
constexpr std::size_t GZIP_BLOCK = 32 * 1024;

// The destination's descriptor, closed on every way out.
class GzipDestination {
public:
    explicit GzipDestination(int fd) : fd_(fd) {}
    GzipDestination(const GzipDestination&) = delete;
    GzipDestination& operator=(const GzipDestination&) = delete;
    ~GzipDestination() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }
    // Closes now; a late write error (a full disk on some file systems) shows here.
    [[nodiscard]] std::expected<void, support::IoError> close() {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 && errno != EINTR) return std::unexpected(support::IoError::last_os_error());
        return {};
    }

private:
    int fd_;
};

// What an existing destination of this kind is refused with, if it is.
std::optional<support::IoError> refused_destination(const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return support::IoError::from_errno(EISDIR);
    if (!S_ISREG(st.st_mode)) return support::IoError::not_regular_file();
    return std::nullopt;
}

[[nodiscard]] std::expected<void, std::string> compress_file(lua_State* L, const std::string& source_path,
                                                             const std::string& destination_path,
                                                             std::uint32_t level) {
    auto source = support::open_host_file(source_path);
    if (!source) return std::unexpected(source.error().display());

    if (support::holds_nul(destination_path)) return std::unexpected(support::IoError::nul_in_path().display());
    if (const auto st = support::stat_path(destination_path)) {
        if (auto refused = refused_destination(*st)) return std::unexpected(refused->display());
    } else if (st.error().raw_os_error() != ENOENT) {
        return std::unexpected(st.error().display());
    }
    int fd;
    do {
        fd = ::open(destination_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(support::IoError::last_os_error().display());
    GzipDestination destination(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(support::IoError::last_os_error().display());
    if (auto refused = refused_destination(st)) return std::unexpected(refused->display());
    if (st.st_dev == source->status().st_dev && st.st_ino == source->status().st_ino) {
        return std::unexpected("source and destination are the same file");
    }
    if (::ftruncate(fd, 0) != 0) return std::unexpected(support::IoError::last_os_error().display());

    compressor::GzipWriter writer(level, [fd](std::string_view piece) { return support::write_all(fd, piece); });
    compressor::FileSource input(*source);
    std::array<unsigned char, GZIP_BLOCK> block;
    for (;;) {
        const auto n = input.read(block);
        if (!n) return std::unexpected(n.error().display());
        if (*n == 0) break;
        if (auto w = writer.write(std::string_view(reinterpret_cast<const char*>(block.data()), *n)); !w) {
            return std::unexpected(w.error().display());
        }
        check_stop(L);
    }
    if (auto f = writer.finish(); !f) return std::unexpected(f.error().display());
    if (auto c = destination.close(); !c) return std::unexpected(c.error().display());
    return {};
}

}  // namespace

int gzip(Call& call) {
    lua_State* L = call.state();
    // Paths must be strings by type: a number is not taken for a path.
    if (call.count() < 2 || lua_type(L, 1) != LUA_TSTRING || lua_type(L, 2) != LUA_TSTRING) {
        throw ApiError::runtime(GZIP_USAGE);
    }
    const std::string source = call.text(1);
    const std::string destination = call.text(2);
    std::uint32_t level = GZIP_DEFAULT_LEVEL;
    if (lua_isinteger(L, 3)) {
        const lua_Integer n = lua_tointeger(L, 3);
        if (n >= 0 && n <= 9) level = static_cast<std::uint32_t>(n);
    }
    if (auto done = compress_file(L, source, destination, level); !done) return result_pair_error(L, done.error());
    lua_pushboolean(L, 1);
    return result_pair_ok(L);
}

}  // namespace response::extra
