#pragma once
// One pass over a file or a byte buffer gives every digest that survey
// records carry: MD5, SHA-1, SHA-256, the ssdeep fuzzy hash, the Shannon
// entropy and the size. `to_hex_string` is the one formatter behind every
// digest and identifier text.
//
// Reading: a file is read until a read returns 0 bytes (EINTR retried), so
// kernel files that report size 0 and deliver short reads are hashed whole.
// Large inputs feed the ssdeep accumulator (the slowest) on a second thread
// while the calling thread reads and feeds the others; each accumulator still
// sees every byte in order, so the results are those of a sequential pass.
// The thread is joined before the call returns and nothing is kept between
// calls; small inputs stay on the calling thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/host.hpp"
#include "support/io_error.hpp"

namespace multi_hasher {

// Digests of one file or buffer.
struct FileHashes {
    std::string md5;     // 32 lowercase hex digits
    std::string sha1;    // 40 lowercase hex digits
    std::string sha256;  // 64 lowercase hex digits
    std::string ssdeep;  // "blocksize:sig1:sig2" ("3::" for no input)
    std::uint64_t size = 0;  // bytes hashed
    double entropy = 0.0;    // Shannon entropy in bits per byte; -0.0 for empty or one-valued input
    std::optional<std::string> error;  // never set here; callers record a failure's text in it

    friend bool operator==(const FileHashes&, const FileHashes&) = default;
};

// Two lowercase hexadecimal digits per byte, in byte order.
std::string to_hex_string(std::span<const unsigned char> bytes);
std::string to_hex_string(std::span<const std::byte> bytes);
std::string to_hex_string(std::string_view bytes);

// Hashes bytes already in memory; cannot fail. A library failure here is a
// broken invariant: the process stops with a message on standard error.
FileHashes hash_reader(std::span<const unsigned char> bytes);
FileHashes hash_reader(std::span<const std::byte> bytes);
FileHashes hash_reader(std::string_view bytes);

// One digest of one kind, for callers that need no other: the text is that
// of the matching `FileHashes` member (lowercase hex, or the ssdeep text).
enum class DigestKind { Md5, Sha1, Sha256, Ssdeep };

// `kind`'s digest of bytes in memory, fed in one piece (the fuzzy hash is
// told the exact length first). Cannot fail, as `hash_reader`.
std::string single_digest(DigestKind kind, std::span<const unsigned char> bytes);
std::string single_digest(DigestKind kind, std::string_view bytes);

// The SHA-256 digest alone (64 lowercase hex digits): `single_digest`'s
// SHA-256 case. Cannot fail, as `hash_reader`.
std::string sha256_hex(std::string_view bytes);
// The 16 bytes of the MD5 digest (as a Content-MD5 header encodes them):
// `single_digest`'s MD5 case. Cannot fail, as `hash_reader`.
std::array<unsigned char, 16> md5_digest(std::string_view bytes);

// Where a pass reads its bytes from.
class ReadSource {
public:
    virtual ~ReadSource() = default;
    // The size the source claims before reading (a file's fstat size); 0 when
    // unknown. Only a hint: the pass always reads until `read` returns 0.
    virtual std::uint64_t reported_size() const = 0;
    // Reads at most buffer.size() bytes; 0 at the end.
    [[nodiscard]] virtual std::expected<std::size_t, support::IoError> read(std::span<unsigned char> buffer) = 0;
    // Goes back to the first byte, for a second pass.
    [[nodiscard]] virtual std::expected<void, support::IoError> rewind() = 0;
};

// An open host file as a source: its fstat size, reads until one returns 0,
// rewinds with lseek.
class HostFileSource : public ReadSource {
public:
    explicit HostFileSource(support::HostFile& file) : file_(file) {}
    std::uint64_t reported_size() const override;
    [[nodiscard]] std::expected<std::size_t, support::IoError> read(std::span<unsigned char> buffer) override;
    [[nodiscard]] std::expected<void, support::IoError> rewind() override;

private:
    support::HostFile& file_;
};

// Tuning of a pass; the defaults serve every caller, tests shrink them.
struct PassOptions {
    // Sources reporting at least this many bytes use the second thread.
    std::uint64_t parallel_from = 1u << 20;
    // Bytes asked of the source per read.
    std::size_t chunk_size = 256u << 10;
};

// Hashes everything `source` gives until a read returns 0. When the source
// reports a size, the fuzzy hash is told that length in advance (it is then
// faster); if the bytes read differ from it, the pass is run again from the
// start without the hint, so the record always describes the bytes read.
[[nodiscard]] std::expected<FileHashes, support::IoError> hash_source(ReadSource& source,
                                                                     const PassOptions& options = {});

// `kind`'s digest of everything `source` gives until a read returns 0, on
// the calling thread, `options.chunk_size` bytes asked per read (its
// `parallel_from` does not apply). Only that one accumulator runs, so MD5 of
// a large file costs MD5's time alone. The fuzzy hash takes the reported
// size as its length hint, as `hash_source` does: when the bytes read differ
// from it, the source is rewound and hashed again without the hint. A read
// error (or a refused rewind) is returned unchanged; nothing is kept.
[[nodiscard]] std::expected<std::string, support::IoError> single_digest(DigestKind kind, ReadSource& source,
                                                                        const PassOptions& options = {});

// Opens `path` through the host-file reader (FIFOs, sockets and devices are
// refused with "Not a regular file" without being opened; a directory gives
// "Is a directory (os error 21)") and hashes it in one pass. The path is used
// as given. An open or read error is returned unchanged.
[[nodiscard]] std::expected<FileHashes, support::IoError> hash_file(const std::filesystem::path& path);

// Hashes a file just opened with `support::open_host_file` (nothing read
// from it yet), as `hash_file` does after its open: the size of the open's
// fstat is the pass's hint. The bytes hashed are those of the file that fstat
// describes, even when its path names another file meanwhile. A read error
// is returned unchanged.
[[nodiscard]] std::expected<FileHashes, support::IoError> hash_host_file(support::HostFile& file);

}  // namespace multi_hasher
