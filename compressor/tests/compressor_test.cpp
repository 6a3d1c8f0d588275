/*
 * Checks the gzip code against itself and against the gzip program, in both directions. The
 * helpers generate repeatable input, run commands and compress with the check built in; the tests
 * then cover the fixed header, the optional header fields, cut and damaged streams, the output
 * limit and read errors. The GzipWriter tests feed input in pieces and use a recording sink, which
 * can be told to fail, to follow what is handed over and when. The tests that call the gzip
 * program need it to be installed.
 */
#include "compressor/compressor.hpp"

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "support/command.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/host.hpp"
#include "support/testing/test_support.hpp"

namespace {

using compressor::compress;
using compressor::CompressorError;
using compressor::decompress;
using Kind = compressor::CompressorError::Kind;
using support::testing::IsOk;
using support::testing::TempDir;

// The same seed gives the same bytes on each run. Such data hardly compresses, so the compressed
// stream is about as long as the input, which forces many buffer rounds.
std::string random_bytes(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(rng());
    return out;
}

// JSON-lines-like text: repetitive keys, varying values.
std::string json_lines(std::size_t lines) {
    std::string out;
    // The fixed seed makes the text depend on the line count alone.
    std::mt19937 rng(42);
    for (std::size_t i = 0; i < lines; ++i) {
        out += "{\"itemId\":\"" + std::to_string(rng()) + "\",\"path\":\"/usr/lib/x86_64-linux-gnu/lib" +
               std::to_string(rng() % 500) + ".so\",\"size\":" + std::to_string(rng() % 100000) + "}\n";
    }
    return out;
}

// Returns a command's standard output. A failed start or a non-zero exit is recorded without
// stopping the test; a command that could not run gives an empty string, since a function that
// returns a value cannot use ASSERT.
std::string stdout_of(const std::vector<std::string>& argv) {
    auto out = support::run_command(argv);
    EXPECT_THAT(out, IsOk()) << argv[0];
    if (!out) return {};
    EXPECT_EQ(out->exit_code(), 0) << argv[0] << ": " << out->err;
    return out->out;
}

// Level 1 unless told otherwise, which puts 04 into the extra flags byte of the header. A failure
// is recorded and gives an empty string, which later size or round-trip checks trip over.
std::string must_compress(std::string_view input, std::uint32_t level = 1) {
    auto z = compress(input, level);
    EXPECT_THAT(z, IsOk());
    return z ? *z : std::string();
}

// -------------------------------------------------------------- compress

TEST(Compress, EmptyInputHasTheFixedHeaderAndAnEmptyTrailer) {
    const std::string z = must_compress("");
    // 10 bytes of header and 8 of trailer; also keeps the size() - 8 below from wrapping around.
    ASSERT_GE(z.size(), 18u);
    // The length is passed because the literal contains zero bytes, at the first of which the
    // string would otherwise end.
    EXPECT_EQ(z.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x04\xff", 10));
    EXPECT_EQ(z.substr(z.size() - 8), std::string(8, '\0'));  // CRC-32 and length of nothing
    auto back = decompress(z);
    ASSERT_THAT(back, IsOk());
    EXPECT_EQ(*back, "");
}

TEST(Compress, ExtraFlagsFollowTheLevel) {
    const std::string input = json_lines(200);
    // Both sides of each border: 1 and 2, 8 and 9. Level 12 must act like 9.
    const std::vector<std::pair<std::uint32_t, unsigned char>> cases = {
        {0, 0x04}, {1, 0x04}, {2, 0x00}, {6, 0x00}, {8, 0x00}, {9, 0x02}, {12, 0x02}};
    for (const auto& [level, xfl] : cases) {
        const std::string z = must_compress(input, level);
        ASSERT_GE(z.size(), 10u);
        EXPECT_EQ(static_cast<unsigned char>(z[8]), xfl) << "level " << level;
        EXPECT_EQ(static_cast<unsigned char>(z[9]), 0xff);
        auto back = decompress(z);
        ASSERT_THAT(back, IsOk()) << "level " << level;
        EXPECT_EQ(*back, input);
    }
}

TEST(Compress, GzipRestoresTheInput) {
    TempDir dir;
    // Nothing, a single byte, repetitive text, data that does not shrink and one long run. The 3
    // MiB of random bytes give far more output than the writer's 64 KiB buffer holds, so many
    // pieces are joined.
    const std::vector<std::string> inputs = {"", "x", json_lines(20000), random_bytes(3u << 20, 1),
                                             std::string(5u << 20, 'a')};
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const auto path = dir.write("part" + std::to_string(i) + ".gz", must_compress(inputs[i]));
        EXPECT_EQ(stdout_of({"gzip", "-dc", path.string()}), inputs[i]) << "input " << i;
    }
}

TEST(Compress, StreamIsByteForByteReproducible) {
    const std::string input = json_lines(1000);
    EXPECT_EQ(must_compress(input), must_compress(input));
}

// ------------------------------------------------------------ decompress

TEST(Decompress, ReadsWhatGzipWrites) {
    TempDir dir;
    const std::string text = json_lines(5000);
    const auto plain = dir.write("mtree", text);
    // gzip stores the file name (FNAME); -n leaves it out; two members concatenated.
    const std::string named = stdout_of({"gzip", "-c", "-9", plain.string()});
    const std::string unnamed = stdout_of({"gzip", "-c", "-n", "-1", plain.string()});
    // Makes sure that the file name is really in the stream; without the flag, this test would not
    // exercise skipping it.
    ASSERT_NE(static_cast<unsigned char>(named[3]) & 0x08, 0);
    // The third case joins two members, whose texts must come out one after the other as a single
    // result.
    for (const auto& [stream, expected] : std::vector<std::pair<std::string, std::string>>{
             {named, text}, {unnamed, text}, {named + unnamed, text + text}}) {
        auto back = decompress(stream);
        ASSERT_THAT(back, IsOk());
        EXPECT_EQ(*back, expected);
    }
}

TEST(Decompress, ReadsFromAnOpenHostFile) {
    TempDir dir;
    // The random part alone keeps the file well above Input's buffer of 32768 bytes, so the data
    // arrives in several reads.
    const std::string text = random_bytes(200000, 3) + json_lines(3000);
    const auto path = dir.write("data.gz", must_compress(text));
    auto file = support::open_host_file(path);
    ASSERT_THAT(file, IsOk());
    auto back = decompress(*file);
    ASSERT_THAT(back, IsOk());
    EXPECT_EQ(*back, text);
}

// Header with every optional field; `hcrc` is the header CRC-16 to store.
std::string header_with_all_fields(std::optional<std::uint16_t> hcrc = std::nullopt) {
    // The flags byte 0x1e is 0x02 + 0x04 + 0x08 + 0x10, so each of the four optional parts must
    // follow in the order the format sets.
    std::string h("\x1f\x8b\x08\x1e\x00\x00\x00\x00\x00\x03", 10);  // FHCRC|FEXTRA|FNAME|FCOMMENT
    // The literal is split because "\x00ab" would be read as one long hex escape. The zero among
    // the four bytes shows that this field is skipped by its length, not up to a zero.
    h += std::string("\x04\x00" "ab\x00\x01", 6);                      // XLEN 4 and four bytes
    // 8 characters and the terminating zero, kept by the explicit length; the comment below is 9
    // and a zero.
    h += std::string("name.txt\0", 9);
    h += std::string("a comment\0", 10);
    // Taken over each byte so far and cut to its low 16 bits, the same rule that read_header
    // applies.
    const auto crc = static_cast<std::uint16_t>(
        crc32(0, reinterpret_cast<const Bytef*>(h.data()), static_cast<uInt>(h.size())) & 0xffff);
    const std::uint16_t stored = hcrc.value_or(crc);
    h.push_back(static_cast<char>(stored & 0xff));
    h.push_back(static_cast<char>(stored >> 8));
    return h;
}

TEST(Decompress, HonoursOptionalHeaderFields) {
    const std::string text = json_lines(100);
    // Drops the plain 10-byte header. The deflate data and trailer do not depend on it, so they
    // fit behind another header.
    const std::string body = must_compress(text).substr(10);
    auto back = decompress(header_with_all_fields() + body);
    ASSERT_THAT(back, IsOk());
    EXPECT_EQ(*back, text);
}

TEST(Decompress, EveryTruncationIsAnError) {
    const std::string z = must_compress(json_lines(300));
    // Starts at the empty prefix and stops one byte short of the whole, so the cuts fall in the
    // header, the deflate data and the trailer. Each must give UnexpectedEnd, not a checksum or
    // data error.
    for (std::size_t n = 0; n < z.size(); ++n) {
        auto r = decompress(std::string_view(z).substr(0, n));
        ASSERT_FALSE(r.has_value()) << "prefix of " << n << " bytes";
        EXPECT_EQ(r.error().kind(), Kind::UnexpectedEnd) << n;
        EXPECT_EQ(r.error().display(), "unexpected end of gzip stream");
    }
}

TEST(Decompress, DamagedStreamsGiveClearErrors) {
    const std::string text = json_lines(300);
    const std::string good = must_compress(text);
    auto with = [&](std::size_t at, char value) {
        std::string s = good;
        s[at] = value;
        return s;
    };
    // Flipping a bit changes the byte whatever it was, while a fixed value might happen to equal
    // it.
    auto flipped = [&](std::size_t at) { return with(at, static_cast<char>(good[at] ^ 0x01)); };
    struct Case {
        std::string name;
        std::string stream;
        Kind kind;
        std::string display;
    };
    // Each stream has one fault, placed so that the checks before it pass. The CRC starts 8 bytes
    // before the end and the length 4; the length case keeps a correct CRC, because that is
    // compared first.
    const std::vector<Case> cases = {
        {"not gzip", "plain text, not gzip\n", Kind::InvalidHeader, "invalid gzip header"},
        {"second magic byte", with(1, '\x8c'), Kind::InvalidHeader, "invalid gzip header"},
        {"method not deflate", with(2, '\x07'), Kind::InvalidHeader, "invalid gzip header"},
        {"reserved flag", with(3, '\x20'), Kind::InvalidHeader, "invalid gzip header"},
        {"header CRC", header_with_all_fields(0x1234) + good.substr(10), Kind::InvalidHeader,
         "invalid gzip header"},
        // A final block of the reserved type 3.
        {"damaged deflate byte", with(10, '\x07'), Kind::CorruptDeflate, "corrupt deflate stream"},
        {"wrong CRC", flipped(good.size() - 8), Kind::ChecksumMismatch, "gzip CRC-32 does not match the data"},
        {"wrong length", flipped(good.size() - 4), Kind::LengthMismatch, "gzip length does not match the data"},
        {"trailing garbage", good + "garbage", Kind::InvalidHeader, "invalid gzip header"},
    };
    for (const auto& c : cases) {
        auto r = decompress(c.stream);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().kind(), c.kind) << c.name;
        EXPECT_EQ(r.error().display(), c.display) << c.name;
        // Only Kind::Io carries a cause.
        EXPECT_FALSE(r.error().source().has_value());
    }
}

TEST(Decompress, StopsAtTheLimit) {
    const std::string text(1u << 20, '\0');
    const std::string z = must_compress(text);
    // Output of exactly the limit is allowed; the loop below goes down to one byte less, which
    // must fail.
    auto exact = decompress(z, text.size());
    ASSERT_THAT(exact, IsOk());
    EXPECT_EQ(exact->size(), text.size());

    for (std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{1000}, std::uint64_t{text.size() - 1}}) {
        auto r = decompress(z, limit);
        ASSERT_FALSE(r.has_value()) << limit;
        EXPECT_EQ(r.error().display(), "gzip stream expands beyond the limit");
    }
    // Across members: the limit counts the whole output.
    auto two = decompress(z + z, text.size() + 10);
    ASSERT_FALSE(two.has_value());
    EXPECT_EQ(two.error().kind(), Kind::LimitExceeded);
}

TEST(Decompress, DefaultLimitIs256MiB) {
    EXPECT_EQ(compressor::DEFAULT_DECOMPRESS_LIMIT, 256ull << 20);
}

// Hands out its prefix and then fails with EIO where other sources report their end with 0, so a
// read error can be told from a stream that is cut short.
class FailingSource final : public compressor::ByteSource {
public:
    explicit FailingSource(std::string prefix) : prefix_(std::move(prefix)) {}
    std::expected<std::size_t, support::IoError> read(std::span<unsigned char> buffer) override {
        if (prefix_.empty()) return std::unexpected(support::IoError::from_errno(EIO));
        const std::size_t n = std::min(buffer.size(), prefix_.size());
        std::memcpy(buffer.data(), prefix_.data(), n);
        prefix_.erase(0, n);
        return n;
    }

private:
    std::string prefix_;
};

TEST(Decompress, ReadErrorOfTheSourceIsReturned) {
    const std::string z = must_compress(random_bytes(100000, 4));
    // Random data keeps its size, so half the stream is about 50000 bytes: more than one read of
    // 32768, and the error strikes in the middle of the deflate data.
    FailingSource source(z.substr(0, z.size() / 2));
    auto r = decompress(source);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Kind::Io);
    EXPECT_EQ(r.error().io_error(), support::IoError::from_errno(EIO));
    EXPECT_EQ(r.error().display(), support::IoError::from_errno(EIO).display());
    ASSERT_TRUE(r.error().source().has_value());
    EXPECT_EQ(r.error().source()->display(), r.error().display());
    // rfind with position 0 matches only at the start, so this tests the prefix.
    EXPECT_EQ(r.error().debug().rfind("Io(", 0), 0u);
}

// ------------------------------------------------------------ GzipWriter

using compressor::GzipWriter;

// A sink that keeps every piece; with `fail_after`, the call that would hold
// more than that many bytes fails with `error` instead.
struct RecordingSink {
    std::string bytes;
    std::size_t calls = 0;
    std::optional<std::size_t> fail_after;
    support::IoError error = support::IoError::custom(support::IoErrorKind::Other, "archive larger than 300 bytes");

    // The returned function holds a pointer to this object, which must therefore outlive the
    // writer and stay where it is.
    GzipWriter::Sink sink() {
        return [this](std::string_view piece) -> std::expected<void, support::IoError> {
            // Counts refused calls too, so a test can see whether the sink was called at all.
            ++calls;
            // A refused piece is not kept, so bytes never grows past fail_after.
            if (fail_after && bytes.size() + piece.size() > *fail_after) return std::unexpected(error);
            bytes.append(piece);
            return {};
        };
    }
};

// Writes `input` in pieces of `piece` bytes (0: all at once), then finishes.
std::string stream_of(std::string_view input, std::uint32_t level, std::size_t piece) {
    RecordingSink out;
    GzipWriter writer(level, out.sink());
    const std::size_t step = piece == 0 ? std::max<std::size_t>(input.size(), 1) : piece;
    // substr shortens the last piece when the input is not a multiple of step. Empty input means
    // no write at all, and finish alone has to produce the header.
    for (std::size_t at = 0; at < input.size(); at += step) {
        EXPECT_THAT(writer.write(input.substr(at, step)), IsOk());
    }
    EXPECT_THAT(writer.finish(), IsOk());
    EXPECT_EQ(writer.bytes_in(), input.size());
    return out.bytes;
}

TEST(GzipWriter, GivesTheBytesOfCompressWhateverThePieces) {
    // Repetitive text, random bytes and a long run make deflate meet very different data within
    // one stream.
    const std::string mixed = json_lines(3000) + random_bytes(300000, 5) + std::string(200000, 'z');
    struct Case {
        std::string_view input;
        std::uint32_t level;
        std::size_t piece;
    };
    const std::vector<Case> cases = {
        {"", 6, 0}, {"x", 1, 0}, {mixed, 6, 0}, {mixed, 6, 1}, {mixed, 6, 7}, {mixed, 6, 512},
        {mixed, 6, 70001}, {mixed, 1, 4096}, {mixed, 9, 4096}, {mixed, 0, 0},
    };
    // (Level 0 stores the input in blocks whose sizes follow the writes, so
    // only whole-input writes give compress's bytes there.)
    for (const auto& c : cases) {
        if (c.piece == 1 && c.input.size() > 100000) {
            // One-byte writes over the first 100 KB are enough to show it.
            const std::string_view head = c.input.substr(0, 100000);
            // The expected bytes are made from the same shortened head, not from the whole input.
            EXPECT_EQ(stream_of(head, c.level, 1), must_compress(head, c.level));
            continue;
        }
        EXPECT_EQ(stream_of(c.input, c.level, c.piece), must_compress(c.input, c.level))
            << "size " << c.input.size() << ", level " << c.level << ", pieces of " << c.piece;
    }
}

TEST(GzipWriter, GzipReadsTheStream) {
    TempDir dir;
    const std::string input = json_lines(20000) + random_bytes(1u << 20, 6);
    const auto path = dir.write("stream.gz", stream_of(input, 6, 3000));
    // Only the exit code counts here, and stdout_of checks it.
    stdout_of({"gzip", "-t", path.string()});
    EXPECT_EQ(stdout_of({"gzip", "-dc", path.string()}), input);
}

TEST(GzipWriter, HandsPiecesOverAsTheyAreMadeNotAtTheEnd) {
    RecordingSink out;
    GzipWriter writer(6, out.sink());
    const std::string input = random_bytes(1u << 20, 7);
    ASSERT_THAT(writer.write(input), IsOk());
    // Random bytes do not shrink: most of them are out before finish.
    EXPECT_GT(out.bytes.size(), input.size() / 2);
    ASSERT_THAT(writer.finish(), IsOk());
    auto back = decompress(out.bytes);
    ASSERT_THAT(back, IsOk());
    EXPECT_EQ(*back, input);
}

TEST(GzipWriter, TheSinksFailureComesBackWithItsTextAndEndsTheStream) {
    RecordingSink out;
    // Room for the 10-byte header, but not for the first piece of compressed random data, so the
    // failure comes out of write while it is deflating.
    out.fail_after = 300;
    GzipWriter writer(6, out.sink());
    const std::string input = random_bytes(1u << 20, 8);
    auto written = writer.write(input);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind(), Kind::Io);
    EXPECT_EQ(written.error().display(), "archive larger than 300 bytes");
    // Includes the refused call; the count must stay the same through the write and finish below.
    const std::size_t calls = out.calls;
    // Later calls give the same error without touching the sink again.
    auto again = writer.write("more");
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), written.error());
    auto finished = writer.finish();
    ASSERT_FALSE(finished.has_value());
    EXPECT_EQ(finished.error(), written.error());
    EXPECT_EQ(out.calls, calls);
}

TEST(GzipWriter, ASinkFailureAtTheHeaderOrTrailerIsReported) {
    // With 15, write succeeds because deflate still holds back the four bytes. At finish they
    // become one block of 3 + 4 * 8 + 7 = 42 bits, so 6 bytes; 10 + 6 = 16 passes 15.
    for (const std::size_t limit : {std::size_t{0}, std::size_t{15}}) {
        RecordingSink out;
        out.fail_after = limit;
        GzipWriter writer(6, out.sink());
        auto written = writer.write("tiny");
        auto finished = writer.finish();
        // The header (10 bytes) fails at once with no room; with 15, only the
        // final deflate block and trailer pass the limit.
        if (limit == 0) {
            ASSERT_FALSE(written.has_value());
        } else {
            ASSERT_THAT(written, IsOk());
        }
        // For limit 0 this is the error that write already met, returned again.
        ASSERT_FALSE(finished.has_value()) << "limit " << limit;
        EXPECT_EQ(finished.error().display(), "archive larger than 300 bytes");
    }
}

TEST(GzipWriter, OutOfMemoryInTheSinkIsOutOfMemory) {
    RecordingSink out;
    // The header is the first piece and is refused at once, so the error passes through hand_over
    // before any data is deflated. It must arrive there as OutOfMemory and not be wrapped as Io.
    out.fail_after = 0;
    out.error = support::IoError::out_of_memory();
    GzipWriter writer(6, out.sink());
    auto written = writer.write("x");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind(), Kind::OutOfMemory);
    EXPECT_EQ(written.error().display(), "out of memory");
}

}  // namespace
