/*
 * Writes and reads gzip streams, handling the header, CRC-32 and length itself and leaving only
 * the raw deflate data to zlib. When compressing, bytes go from GzipWriter::write through pump and
 * hand_over to the sink; compress is a GzipWriter whose sink appends to a string. When
 * decompressing, Input pulls bytes from a ByteSource, and read_header and inflate_member take
 * turns, one pair for each member, until the source ends between two members. Failures travel as
 * CompressorError values, and a GzipWriter keeps its first one for later calls.
 */
#include "compressor/compressor.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include <zlib.h>

namespace compressor {

// ------------------------------------------------------------------ errors

std::string CompressorError::display() const {
    switch (kind_) {
        // The fixed text serves an error made with of(Kind::Io), which carries no I/O error to
        // ask.
        case Kind::Io: return io_ ? io_->display() : "I/O error";
        case Kind::CorruptDeflate: return "corrupt deflate stream";
        case Kind::InvalidHeader: return "invalid gzip header";
        case Kind::UnexpectedEnd: return "unexpected end of gzip stream";
        case Kind::ChecksumMismatch: return "gzip CRC-32 does not match the data";
        case Kind::LengthMismatch: return "gzip length does not match the data";
        case Kind::LimitExceeded: return "gzip stream expands beyond the limit";
        case Kind::OutOfMemory: return "out of memory";
    }
    return "gzip error";
}

std::string CompressorError::debug() const {
    switch (kind_) {
        case Kind::Io: return "Io(" + (io_ ? io_->debug() : std::string()) + ")";
        case Kind::CorruptDeflate: return "CorruptDeflate";
        case Kind::InvalidHeader: return "InvalidHeader";
        case Kind::UnexpectedEnd: return "UnexpectedEnd";
        case Kind::ChecksumMismatch: return "ChecksumMismatch";
        case Kind::LengthMismatch: return "LengthMismatch";
        case Kind::LimitExceeded: return "LimitExceeded";
        case Kind::OutOfMemory: return "OutOfMemory";
    }
    return "Unknown";
}

std::optional<support::BoxedError> CompressorError::source() const {
    if (io_) return support::BoxedError(*io_);
    return std::nullopt;
}

// ----------------------------------------------------------------- sources

std::expected<std::size_t, support::IoError> MemorySource::read(std::span<unsigned char> buffer) {
    const std::size_t n = std::min(buffer.size(), bytes_.size());
    // An empty span or view may have a null data pointer, which memcpy must not be given even for
    // zero bytes.
    if (n != 0) std::memcpy(buffer.data(), bytes_.data(), n);
    // Dropping what was copied makes the next read continue there; once the view is empty, n is 0,
    // which callers take as the end.
    bytes_.remove_prefix(n);
    return n;
}

std::expected<std::size_t, support::IoError> FileSource::read(std::span<unsigned char> buffer) {
    return file_.read_some(std::span<char>(reinterpret_cast<char*>(buffer.data()), buffer.size()));
}

namespace {

using Kind = CompressorError::Kind;

std::unexpected<CompressorError> fail(Kind kind) { return std::unexpected(CompressorError::of(kind)); }

// zlib counts in uInt; larger spans are fed in pieces of this size.
constexpr std::size_t kMaxPiece = 1u << 30;

// Lowest byte first, whatever the host's byte order: 0x12345678 is appended as 78 56 34 12.
void put_le32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
// shifted into the sign bit.
std::uint32_t get_le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Continues a running CRC that starts at 0, so data may be split anywhere between calls. Empty
// data skips the loop and leaves crc as it was, which matters because crc32_z returns the initial
// value when its pointer is null.
std::uint32_t crc_update(std::uint32_t crc, const unsigned char* data, std::size_t size) {
    while (size != 0) {
        const std::size_t piece = std::min(size, kMaxPiece);
        crc = static_cast<std::uint32_t>(crc32_z(crc, data, piece));
        data += piece;
        size -= piece;
    }
    return crc;
}

// Buffered reading of the compressed stream.
class Input {
public:
    explicit Input(ByteSource& source) : source_(source), buffer_(32768) {}

    // Makes at least one byte available; false at the end of the source.
    [[nodiscard]] std::expected<bool, CompressorError> fill() {
        // The buffer is refilled only when each byte in it was consumed, so unread input is never
        // overwritten.
        if (pos_ < end_) return true;
        if (eof_) return false;
        auto n = source_.read(buffer_);
        if (!n) return std::unexpected(CompressorError::io(n.error()));
        pos_ = 0;
        end_ = *n;
        // Remembered so that the source is not read again after it reported its end.
        if (*n == 0) eof_ = true;
        return *n != 0;
    }
    // The next byte, or nothing at the end of the source.
    [[nodiscard]] std::expected<std::optional<unsigned char>, CompressorError> next() {
        auto more = fill();
        if (!more) return std::unexpected(more.error());
        if (!*more) return std::optional<unsigned char>{};
        return std::optional<unsigned char>(buffer_[pos_++]);
    }
    // The next byte; the end of the source here is an error.
    [[nodiscard]] std::expected<unsigned char, CompressorError> byte() {
        auto b = next();
        if (!b) return std::unexpected(b.error());
        if (!*b) return fail(Kind::UnexpectedEnd);
        return **b;
    }
    // The unread part of the buffer, empty unless fill() returned true before. The span is good
    // until a later fill() reads again.
    std::span<unsigned char> available() { return std::span(buffer_).subspan(pos_, end_ - pos_); }
    // Not checked: n must not exceed the size of available().
    void consume(std::size_t n) { pos_ += n; }

private:
    ByteSource& source_;
    std::vector<unsigned char> buffer_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    bool eof_ = false;
};

constexpr unsigned char kFlagHcrc = 0x02;
constexpr unsigned char kFlagExtra = 0x04;
constexpr unsigned char kFlagName = 0x08;
constexpr unsigned char kFlagComment = 0x10;
constexpr unsigned char kFlagReserved = 0xe0;

// Reads a member header whose first byte `first` was read already.
[[nodiscard]] std::expected<void, CompressorError> read_header(Input& in, unsigned char first) {
    // The optional header CRC covers each header byte from the first one on, so take() adds every
    // byte it reads, including those that are skipped.
    std::uint32_t crc = 0;
    auto take = [&]() -> std::expected<unsigned char, CompressorError> {
        auto b = in.byte();
        if (b) crc = crc_update(crc, &*b, 1);
        return b;
    };
    crc = crc_update(crc, &first, 1);
    if (first != 0x1f) return fail(Kind::InvalidHeader);
    auto id2 = take();
    if (!id2) return std::unexpected(id2.error());
    if (*id2 != 0x8b) return fail(Kind::InvalidHeader);
    auto method = take();
    if (!method) return std::unexpected(method.error());
    if (*method != 8) return fail(Kind::InvalidHeader);
    auto flags = take();
    if (!flags) return std::unexpected(flags.error());
    // A reserved bit could announce a field of unknown layout, after which the start of the
    // deflate data could not be found.
    if ((*flags & kFlagReserved) != 0) return fail(Kind::InvalidHeader);
    for (int i = 0; i < 6; ++i) {  // modification time, extra flags, operating system
        if (auto b = take(); !b) return std::unexpected(b.error());
    }
    if (*flags & kFlagExtra) {
        auto lo = take();
        if (!lo) return std::unexpected(lo.error());
        auto hi = take();
        if (!hi) return std::unexpected(hi.error());
        // The length is little-endian: 04 00 skips four bytes. The content is not kept.
        for (unsigned n = *lo | (static_cast<unsigned>(*hi) << 8); n != 0; --n) {
            if (auto b = take(); !b) return std::unexpected(b.error());
        }
    }
    // The name comes before the comment in the stream, and either may be there alone. The texts
    // are dropped, but still count in the header CRC.
    for (unsigned char flag : {kFlagName, kFlagComment}) {
        if ((*flags & flag) == 0) continue;
        for (;;) {  // zero-terminated text
            auto b = take();
            if (!b) return std::unexpected(b.error());
            if (*b == 0) break;
        }
    }
    if (*flags & kFlagHcrc) {
        // Only the low 16 bits are stored. They are taken before the stored value is read, and
        // that value is read with in.byte() instead of take(), since it is not part of its own
        // checksum.
        const std::uint32_t expected = crc & 0xffff;
        auto lo = in.byte();
        if (!lo) return std::unexpected(lo.error());
        auto hi = in.byte();
        if (!hi) return std::unexpected(hi.error());
        if ((*lo | (static_cast<std::uint32_t>(*hi) << 8)) != expected) return fail(Kind::InvalidHeader);
    }
    return {};
}

// Owns the zlib state that decompress shares between all members. It cannot be copied, because two
// owners would both call inflateEnd on the same internal state.
class Inflater {
public:
    Inflater() = default;
    ~Inflater() {
        if (ready_) inflateEnd(&stream_);
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    [[nodiscard]] std::expected<void, CompressorError> start() {
        // From the second member on, the allocated state is reset and used again.
        if (ready_) {
            if (inflateReset(&stream_) != Z_OK) return fail(Kind::OutOfMemory);
            return {};
        }
        std::memset(&stream_, 0, sizeof stream_);
        // Negative window bits select raw deflate: zlib then looks for no header and no trailer,
        // which read_header and inflate_member handle.
        const int rc = inflateInit2(&stream_, -MAX_WBITS);
        if (rc != Z_OK) return fail(rc == Z_MEM_ERROR ? Kind::OutOfMemory : Kind::CorruptDeflate);
        // Set only after success, so the destructor does not end a stream that was never set up.
        ready_ = true;
        return {};
    }
    z_stream& stream() { return stream_; }

private:
    z_stream stream_{};
    bool ready_ = false;
};

// Inflates one member's deflate data into `out` and checks its trailer.
[[nodiscard]] std::expected<void, CompressorError> inflate_member(Input& in, Inflater& inflater, std::string& out,
                                                                  std::uint64_t limit) {
    if (auto r = inflater.start(); !r) return r;
    z_stream& zs = inflater.stream();
    // `out` may already hold earlier members, while the length in the trailer counts this member
    // alone.
    const std::size_t member_start = out.size();
    std::uint32_t crc = 0;
    // The number of real output bytes in `out`. Beyond it lies room from the last resize,
    // zero-filled and not yet written by inflate.
    std::size_t produced = out.size();
    for (;;) {
        auto more = in.fill();
        if (!more) return std::unexpected(more.error());
        if (!*more) return fail(Kind::UnexpectedEnd);
        const std::span<unsigned char> avail = in.available();
        // Set again in each round, because fill() may have put new data into the buffer.
        zs.next_in = avail.data();
        zs.avail_in = static_cast<uInt>(std::min(avail.size(), kMaxPiece));

        if (out.size() == produced) {
            // Grow geometrically, but never hold more than limit + 1 bytes.
            const std::uint64_t remaining = limit - std::min<std::uint64_t>(limit, produced);
            // Doubles the output, within bounds: nothing produced adds 64 KiB, 1 MiB adds 1 MiB,
            // 100 MiB adds 16 MiB.
            std::uint64_t grow = std::clamp<std::uint64_t>(produced, 64u << 10, 16u << 20);
            // The extra byte is what reveals an overrun. With limit 1000 and nothing produced, the
            // room is 1001 bytes; output that fills it makes produced greater than limit, while a
            // stream of exactly 1000 bytes can still reach its end.
            if (remaining < grow) grow = remaining + 1;
            try {
                out.resize(produced + static_cast<std::size_t>(grow));
            } catch (const std::bad_alloc&) {
                return fail(Kind::OutOfMemory);
            } catch (const std::length_error&) {
                return fail(Kind::OutOfMemory);
            }
        }
        // Computed after the resize, which may have moved the string's memory.
        auto* dest = reinterpret_cast<unsigned char*>(out.data()) + produced;
        zs.next_out = dest;
        zs.avail_out = static_cast<uInt>(std::min(out.size() - produced, kMaxPiece));
        const uInt before_out = zs.avail_out;
        const uInt before_in = zs.avail_in;

        const int rc = inflate(&zs, Z_NO_FLUSH);
        const std::size_t got = before_out - zs.avail_out;
        // Gives back what inflate left unread, so the trailer, and a following member, start at
        // the right byte.
        in.consume(before_in - zs.avail_in);
        crc = crc_update(crc, dest, got);
        produced += got;
        // Tested before the end of the stream, so a member that finishes just past the limit fails
        // too. Since produced started at out.size(), earlier members count as well.
        if (produced > limit) return fail(Kind::LimitExceeded);

        if (rc == Z_STREAM_END) break;
        // Z_BUF_ERROR only says that no progress was possible; the next round brings fresh input
        // or a larger output.
        if (rc == Z_OK || rc == Z_BUF_ERROR) continue;  // more input or more room needed
        if (rc == Z_MEM_ERROR) return fail(Kind::OutOfMemory);
        return fail(Kind::CorruptDeflate);  // Z_DATA_ERROR, Z_NEED_DICT, Z_STREAM_ERROR
    }
    // Cuts off the room that was not filled; without this the result would end in zero bytes.
    out.resize(produced);

    std::array<unsigned char, 8> trailer{};
    for (auto& b : trailer) {
        auto v = in.byte();
        if (!v) return std::unexpected(v.error());
        b = *v;
    }
    if (get_le32(trailer.data()) != crc) return fail(Kind::ChecksumMismatch);
    // The stored length is modulo 2^32, hence the cast: a member of 4 GiB and 5 bytes stores 5.
    if (get_le32(trailer.data() + 4) != static_cast<std::uint32_t>(produced - member_start))
        return fail(Kind::LengthMismatch);
    return {};
}

}  // namespace

// The deflate state of a GzipWriter (a member of its State, so outside the
// anonymous namespace).
class Deflater {
public:
    ~Deflater() {
        if (ready_) deflateEnd(&stream_);
    }
    // Must succeed at most once per object, since a second call would wipe the stream without
    // freeing its state. GzipWriter::State::start is run by guarded, which sees to that.
    [[nodiscard]] std::expected<void, CompressorError> start(int level) {
        std::memset(&stream_, 0, sizeof stream_);
        const int rc = deflateInit2(&stream_, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
        if (rc != Z_OK) return fail(rc == Z_MEM_ERROR ? Kind::OutOfMemory : Kind::CorruptDeflate);
        ready_ = true;
        return {};
    }
    z_stream& stream() { return stream_; }

private:
    z_stream stream_{};
    bool ready_ = false;
};

// ------------------------------------------------------------- GzipWriter

struct GzipWriter::State {
    Sink sink;
    int zlevel = 6;
    unsigned char xfl = 0;
    Deflater deflater;
    std::vector<unsigned char> out;
    bool started = false;
    bool finished = false;
    // The first failure. Once set, guarded returns it without running anything more.
    std::optional<CompressorError> failed;
    std::uint32_t crc = 0;
    // Kept in 64 bits for the caller; the trailer stores only the low 32.
    std::uint64_t bytes_in = 0;

    // A sink that runs out of memory is reported as Kind::OutOfMemory, the same kind as when zlib
    // does; its other errors are wrapped as Kind::Io.
    [[nodiscard]] std::expected<void, CompressorError> hand_over(std::string_view piece) {
        auto sent = sink(piece);
        if (sent) return {};
        if (sent.error().kind() == support::IoErrorKind::OutOfMemory) return fail(Kind::OutOfMemory);
        return std::unexpected(CompressorError::io(sent.error()));
    }

    // Run by guarded on the first write or finish, so a setup failure or a header the sink refuses
    // is returned from that call.
    [[nodiscard]] std::expected<void, CompressorError> start() {
        if (auto r = deflater.start(zlevel); !r) return r;
        try {
            out.resize(64u << 10);
        } catch (const std::bad_alloc&) {
            return fail(Kind::OutOfMemory);
        }
        started = true;
        // No clock or file name goes in, so equal input gives equal bytes. The view below gets its
        // size explicitly, because the header contains zero bytes.
        const char header[10] = {'\x1f', '\x8b', '\x08', 0, 0, 0, 0, 0, static_cast<char>(xfl), '\xff'};
        return hand_over(std::string_view(header, sizeof header));
    }

    // Deflates what the stream holds as input; with Z_FINISH until the end of the stream.
    [[nodiscard]] std::expected<void, CompressorError> pump(int flush) {
        z_stream& zs = deflater.stream();
        for (;;) {
            // The same buffer is used in each round, so a sink must copy or use its piece before
            // it returns.
            zs.next_out = out.data();
            zs.avail_out = static_cast<uInt>(out.size());
            const int rc = deflate(&zs, flush);
            // Z_BUF_ERROR is no failure: it appears when the round before filled the buffer
            // exactly and nothing was left to do.
            if (rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END) return fail(Kind::CorruptDeflate);
            const std::size_t made = out.size() - zs.avail_out;
            if (made != 0) {
                if (auto r = hand_over(std::string_view(reinterpret_cast<const char*>(out.data()), made)); !r) {
                    return r;
                }
            }
            if (rc == Z_STREAM_END) return {};
            // Room left over: deflate took all the input it could use for now.
            if (flush != Z_FINISH && zs.avail_out != 0 && zs.avail_in == 0) return {};
        }
    }

    // Runs `step` unless the stream already failed; its failure sticks.
    template <class Step>
    [[nodiscard]] std::expected<void, CompressorError> guarded(Step step) {
        if (failed) return std::unexpected(*failed);
        if (!started) {
            if (auto r = start(); !r) {
                failed = r.error();
                return r;
            }
        }
        auto r = step();
        if (!r) failed = r.error();
        return r;
    }
};

GzipWriter::GzipWriter(std::uint32_t level, Sink sink) : state_(std::make_unique<State>()) {
    state_->sink = std::move(sink);
    // Capped before the cast: 4294967295 would otherwise become -1, which zlib takes as its
    // default level.
    state_->zlevel = static_cast<int>(std::min<std::uint32_t>(level, 9));
    state_->xfl = level < 2 ? 4 : (level >= 9 ? 2 : 0);
}

// Defined here because unique_ptr needs the complete State to delete it.
GzipWriter::~GzipWriter() = default;

std::uint64_t GzipWriter::bytes_in() const { return state_->bytes_in; }

std::expected<void, CompressorError> GzipWriter::write(std::string_view bytes) {
    State& s = *state_;
    // A write after finish counts as a failure with kind CorruptDeflate, and it sticks like any
    // other. A failure recorded earlier keeps its own kind.
    if (s.finished && !s.failed) s.failed = CompressorError::of(Kind::CorruptDeflate);
    return s.guarded([&]() -> std::expected<void, CompressorError> {
        const auto* next = reinterpret_cast<const unsigned char*>(bytes.data());
        std::size_t left = bytes.size();
        // Covers the whole input before any of it is deflated, so after a failed write crc and
        // bytes_in include bytes that never reached the sink.
        s.crc = crc_update(s.crc, next, left);
        s.bytes_in += left;
        z_stream& zs = s.deflater.stream();
        while (left != 0) {
            const std::size_t piece = std::min(left, kMaxPiece);
            // Without a special build setting zlib declares next_in as non-const; deflate only
            // reads through it.
            zs.next_in = const_cast<unsigned char*>(next);
            zs.avail_in = static_cast<uInt>(piece);
            next += piece;
            left -= piece;
            if (auto r = s.pump(Z_NO_FLUSH); !r) return r;
        }
        return {};
    });
}

std::expected<void, CompressorError> GzipWriter::finish() {
    State& s = *state_;
    if (s.finished && !s.failed) s.failed = CompressorError::of(Kind::CorruptDeflate);
    return s.guarded([&]() -> std::expected<void, CompressorError> {
        // Set before pumping, so a second finish is refused instead of adding another trailer.
        s.finished = true;
        s.deflater.stream().avail_in = 0;
        if (auto r = s.pump(Z_FINISH); !r) return r;
        std::string trailer;
        put_le32(trailer, s.crc);
        put_le32(trailer, static_cast<std::uint32_t>(s.bytes_in));
        return s.hand_over(trailer);
    });
}

// ---------------------------------------------------------------- compress

std::expected<std::string, CompressorError> compress(std::span<const unsigned char> input, std::uint32_t level) {
    std::string out;
    GzipWriter writer(level, [&out](std::string_view piece) -> std::expected<void, support::IoError> {
        // Exceptions become error values here, so they do not fly through the deflate loop;
        // hand_over turns them into Kind::OutOfMemory.
        try {
            out.append(piece);
        } catch (const std::bad_alloc&) {
            return std::unexpected(support::IoError::out_of_memory());
        } catch (const std::length_error&) {
            return std::unexpected(support::IoError::out_of_memory());
        }
        return {};
    });
    try {
        // Most input shrinks: room for all of it saves the copies of growing.
        out.reserve(std::min<std::size_t>(input.size() + 64, kMaxPiece));
    } catch (const std::bad_alloc&) {
        return fail(Kind::OutOfMemory);
    } catch (const std::length_error&) {
        return fail(Kind::OutOfMemory);
    }
    if (auto r = writer.write(std::string_view(reinterpret_cast<const char*>(input.data()), input.size())); !r) {
        return std::unexpected(r.error());
    }
    if (auto r = writer.finish(); !r) return std::unexpected(r.error());
    return out;
}

std::expected<std::string, CompressorError> compress(std::string_view input, std::uint32_t level) {
    return compress(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(input.data()), input.size()),
                    level);
}

// -------------------------------------------------------------- decompress

std::expected<std::string, CompressorError> decompress(ByteSource& source, std::uint64_t limit) {
    Input in(source);
    Inflater inflater;
    std::string out;
    for (bool first_member = true;; first_member = false) {
        // next() and not byte(), because the source may rightly end here, once at least one member
        // was read.
        auto first = in.next();
        if (!first) return std::unexpected(first.error());
        if (!*first) {
            if (first_member) return fail(Kind::UnexpectedEnd);
            break;  // the end after a whole member
        }
        if (auto r = read_header(in, **first); !r) return std::unexpected(r.error());
        // `out` and `limit` are the same for each member, so the limit applies to the sum. An
        // error drops what earlier members gave.
        if (auto r = inflate_member(in, inflater, out, limit); !r) return std::unexpected(r.error());
    }
    return out;
}

std::expected<std::string, CompressorError> decompress(std::string_view bytes, std::uint64_t limit) {
    MemorySource source(bytes);
    return decompress(source, limit);
}

std::expected<std::string, CompressorError> decompress(support::HostFile& file, std::uint64_t limit) {
    FileSource source(file);
    return decompress(source, limit);
}

}  // namespace compressor

// Stops the build if CompressorError no longer meets what the support code asks of an error type.
static_assert(support::ErrorType<compressor::CompressorError>);
