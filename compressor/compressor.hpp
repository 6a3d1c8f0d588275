#pragma once
// gzip streams (RFC 1952) through zlib: upload parts and the stand-alone
// survey's output are compressed here, package databases decompressed.
//
// compress and GzipWriter: a fixed 10-byte header (1f 8b 08, no flags, modification time 0,
// extra flags 04 below level 2, 02 at level 9 or more, else 00, operating
// system ff), the deflate data, then CRC-32 and length, little-endian.
//
// decompress: every member of the stream, header flags honoured (extra field,
// name, comment, header CRC); the whole result or an error, never a partial
// result: damaged deflate data, a stream that ends early, a CRC or length
// that does not match, bytes after a member that do not start another one,
// or output past a limit.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/host.hpp"
#include "support/io_error.hpp"

namespace compressor {

class CompressorError {
public:
    enum class Kind {
        Io,                // the source's read failed (display: the I/O error's text)
        CorruptDeflate,    // "corrupt deflate stream"
        InvalidHeader,     // "invalid gzip header"
        UnexpectedEnd,     // "unexpected end of gzip stream"
        ChecksumMismatch,  // "gzip CRC-32 does not match the data"
        LengthMismatch,    // "gzip length does not match the data"
        LimitExceeded,     // "gzip stream expands beyond the limit"
        OutOfMemory,       // "out of memory"
    };

    static CompressorError io(support::IoError error) { return CompressorError(Kind::Io, std::move(error)); }
    static CompressorError of(Kind kind) { return CompressorError(kind, std::nullopt); }

    Kind kind() const { return kind_; }
    // The I/O error of a failed read (Kind::Io only).
    const std::optional<support::IoError>& io_error() const { return io_; }

    std::string display() const;
    // Variant name, and for Io the I/O error's debug form in parentheses.
    std::string debug() const;
    std::optional<support::BoxedError> source() const;

    friend bool operator==(const CompressorError&, const CompressorError&) = default;

private:
    CompressorError(Kind kind, std::optional<support::IoError> io) : kind_(kind), io_(std::move(io)) {}
    Kind kind_;
    std::optional<support::IoError> io_;
};

// Where `decompress` reads from.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Reads at most buffer.size() bytes; 0 at the end.
    [[nodiscard]] virtual std::expected<std::size_t, support::IoError> read(std::span<unsigned char> buffer) = 0;
};

// Bytes already in memory (not copied: they must outlive the source).
class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
    [[nodiscard]] std::expected<std::size_t, support::IoError> read(std::span<unsigned char> buffer) override;

private:
    std::string_view bytes_;
};

// An open host file, read from its current position.
class FileSource final : public ByteSource {
public:
    explicit FileSource(support::HostFile& file) : file_(file) {}
    [[nodiscard]] std::expected<std::size_t, support::IoError> read(std::span<unsigned char> buffer) override;

private:
    support::HostFile& file_;
};

// gzip stream of `input` at `level` (0-9; higher levels act as 9).
[[nodiscard]] std::expected<std::string, CompressorError> compress(std::string_view input, std::uint32_t level);
[[nodiscard]] std::expected<std::string, CompressorError> compress(std::span<const unsigned char> input,
                                                                  std::uint32_t level);

// A gzip stream written piece by piece: the same bytes `compress` gives for
// the whole input at the same level. Each compressed piece goes to the sink
// as soon as it is made, so only the deflate state and one output buffer are
// held here. A failure (the sink's, whose error comes back as Kind::Io with
// its own text, or "out of memory") ends the stream: every later call fails
// with the same error.
class GzipWriter {
public:
    using Sink = std::function<std::expected<void, support::IoError>(std::string_view)>;

    GzipWriter(std::uint32_t level, Sink sink);
    ~GzipWriter();
    GzipWriter(const GzipWriter&) = delete;
    GzipWriter& operator=(const GzipWriter&) = delete;

    [[nodiscard]] std::expected<void, CompressorError> write(std::string_view bytes);
    // The rest of the deflate data and the trailer. Nothing can be written afterwards.
    [[nodiscard]] std::expected<void, CompressorError> finish();

    // Input bytes taken so far.
    std::uint64_t bytes_in() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

inline constexpr std::uint64_t DEFAULT_DECOMPRESS_LIMIT = 256ull << 20;

// The bytes the gzip stream read from `source` holds; more than `limit`
// bytes of output stop with "gzip stream expands beyond the limit".
[[nodiscard]] std::expected<std::string, CompressorError> decompress(ByteSource& source,
                                                                    std::uint64_t limit = DEFAULT_DECOMPRESS_LIMIT);
[[nodiscard]] std::expected<std::string, CompressorError> decompress(std::string_view bytes,
                                                                    std::uint64_t limit = DEFAULT_DECOMPRESS_LIMIT);
[[nodiscard]] std::expected<std::string, CompressorError> decompress(support::HostFile& file,
                                                                    std::uint64_t limit = DEFAULT_DECOMPRESS_LIMIT);

}  // namespace compressor
