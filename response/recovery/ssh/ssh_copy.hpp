#pragma once
// The copy loop of an SSH recovery upload: the local file through one fixed
// buffer to a remote writer (an SFTP file, an SCP channel, or a test's fake),
// so short writes, failed writes, read errors and huge files are handled in
// one place and tested without a server.
//
// Every chunk is written whole: a short write is normal (libssh2 returns as
// soon as the first of its pipelined SFTP packets is acknowledged) and the
// rest of the chunk goes again. A write that reports 0 bytes or more than it
// was given is a failure, logged at WARN under `response::recovery::ssh` with
// the same text. The run's stop is asked before every write.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "response/recovery/recovery.hpp"
#include "support/host.hpp"

namespace response::recovery::ssh {

// The copy buffer. Large writes let libssh2 pipeline its SFTP packets and fill
// SCP's channel window; memory stays this one buffer whatever the file size.
inline constexpr std::size_t COPY_BUFFER_BYTES = std::size_t{2} << 20;

inline constexpr const char* LOG_TARGET = "response::recovery::ssh";

// A failed remote write: the library's return value and its message, read
// before anything is released.
struct WriteFailure {
    int code = 0;
    std::string text;
};

class RemoteWriter {
public:
    virtual ~RemoteWriter() = default;
    // Writes a prefix of `data` (never empty): the bytes taken, or the failure.
    [[nodiscard]] virtual std::expected<std::size_t, WriteFailure> write(std::span<const char> data) = 0;
};

struct CopyFailure {
    enum class Kind {
        Write,       // the writer failed; `code` is the library's value
        WrongCount,  // a write took 0 bytes or more than it was given
        Read,        // the local file could not be read
        Shrank,      // fewer bytes than the declared size (SCP)
        Stopped,     // the run's stop was requested
    };
    Kind kind = Kind::Write;
    std::string text;
    int code = 0;
};

struct CopyOptions {
    // Names the transfer in the wrong-count text ("SFTP transfer ...").
    SshProtocol protocol = SshProtocol::SFTP;
    // Copy exactly this many bytes (SCP declares the size up front): a longer
    // file is cut there, a shorter one fails. Absent: to end of file.
    std::optional<std::uint64_t> exact_size;
    // True stops the copy before its next write; empty means never.
    std::function<bool()> stop;
};

// Copies `file` from its current offset to `writer` through `buffer` (not
// empty); the number of bytes delivered, 64-bit.
[[nodiscard]] std::expected<std::uint64_t, CopyFailure> copy_to_remote(support::HostFile& file, RemoteWriter& writer,
                                                                       std::span<char> buffer,
                                                                       const CopyOptions& options);

}  // namespace response::recovery::ssh
