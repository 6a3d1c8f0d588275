// One digest of one kind, over bytes and over a read source: the same text
// as the matching member of a full pass, whatever the source's read sizes and
// whatever size it claims.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "multi_hasher/multi_hasher.hpp"
#include "support/testing/expected_matchers.hpp"

namespace single_digest_testing {

using multi_hasher::DigestKind;
using multi_hasher::FileHashes;
using multi_hasher::single_digest;

// The standard fixes what mt19937_64 yields for a seed, so the same `n` and `seed` give the same
// bytes on each run and a failing size can be reproduced. Each byte is the low 8 bits of one draw.
std::string seeded_bytes(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(rng() & 0xff);
    return out;
}

// Lets a loop over kinds pick the expected text out of a full pass, so one test body serves the
// four digests.
const std::string& member(const FileHashes& h, DigestKind kind) {
    switch (kind) {
        case DigestKind::Md5: return h.md5;
        case DigestKind::Sha1: return h.sha1;
        case DigestKind::Sha256: return h.sha256;
        case DigestKind::Ssdeep: return h.ssdeep;
    }
    // Reached only by a kind without a case above. A new kind needs its case here, or its digest
    // would be compared with the MD5 text.
    return h.md5;
}

// Three tests loop over this list; a kind left out of it is not exercised by them.
constexpr DigestKind ALL_KINDS[] = {DigestKind::Md5, DigestKind::Sha1, DigestKind::Sha256, DigestKind::Ssdeep};

// Short reads of a random length up to `max_read`; claims `reported` bytes.
class StringSource final : public multi_hasher::ReadSource {
public:
    // `reported` is independent of `bytes.size()`, which is how tests make a wrong claim.
    // `max_read` must be at least 1, because read() draws from the range 1 to `max_read`.
    StringSource(std::string bytes, std::uint64_t reported, std::size_t max_read)
        : bytes_(std::move(bytes)), reported_(reported), max_read_(max_read) {}
    std::uint64_t reported_size() const override { return reported_; }
    std::expected<std::size_t, support::IoError> read(std::span<unsigned char> buffer) override {
        ++reads_;
        // The test is `>=` because `pos_` moves in random steps and seldom lands on the offset
        // itself. With an offset of 5,000 and reads of up to 100, the bytes before it are
        // delivered and the error comes with `pos_` between 5,000 and 5,099.
        if (fail_at_ && pos_ >= *fail_at_) return std::unexpected(support::IoError::from_errno(EIO));
        std::uniform_int_distribution<std::size_t> dist(1, max_read_);
        // The smallest of room, drawn length and bytes left. With 10 bytes left and a draw of 600,
        // `n` is 10; at the end it is 0. As a draw is at least 1, a buffer with room gets 0 only
        // at the end.
        const std::size_t n = std::min({buffer.size(), dist(rng_), bytes_.size() - pos_});
        std::memcpy(buffer.data(), bytes_.data() + pos_, n);
        pos_ += n;
        return n;
    }
    std::expected<void, support::IoError> rewind() override {
        // Counted before the refusal, so rewinds() also shows attempts that failed. A refused
        // rewind leaves `pos_` where it was.
        ++rewinds_;
        if (refuse_rewind_) return std::unexpected(support::IoError::from_errno(ESPIPE));
        pos_ = 0;
        return {};
    }
    std::size_t fail_at(std::size_t offset) { return *(fail_at_ = offset); }
    void refuse_rewind() { refuse_rewind_ = true; }
    int rewinds() const { return rewinds_; }
    int reads() const { return reads_; }

private:
    std::string bytes_;
    std::uint64_t reported_;
    std::size_t max_read_;
    std::mt19937_64 rng_{7};
    std::size_t pos_ = 0;
    // Empty means reads do not fail. Once set it survives a rewind, so a second pass would fail at
    // the same place.
    std::optional<std::size_t> fail_at_;
    bool refuse_rewind_ = false;
    int rewinds_ = 0;
    int reads_ = 0;
};

TEST(SingleDigest, KnownTextsOfEmptyAndShortInput) {
    struct Case {
        DigestKind kind;
        std::string input;
        const char* digest;
    };
    // "3::" is ssdeep's form for no data: block size 3 followed by two empty signatures.
    const Case cases[] = {
        {DigestKind::Md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {DigestKind::Sha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {DigestKind::Sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {DigestKind::Ssdeep, "", "3::"},
        {DigestKind::Md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {DigestKind::Sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {DigestKind::Sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // A NUL is a byte like any other.
        {DigestKind::Md5, std::string("\0", 1), "93b885adfe0da089cdf634904fd59f71"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(single_digest(c.kind, c.input), c.digest) << static_cast<int>(c.kind) << " " << c.input;
        // Reads of at most 3 bytes hand over "abc" in one to three pieces, while the empty input
        // gives 0 on the first read.
        StringSource source(c.input, c.input.size(), 3);
        EXPECT_THAT(single_digest(c.kind, source), support::testing::IsOkAnd(std::string(c.digest)));
    }
}

TEST(SingleDigest, EqualsTheFullPassForEveryKind) {
    for (const std::size_t size : {std::size_t{1}, std::size_t{1024}, std::size_t{1025}, std::size_t{300'000}}) {
        const std::string bytes = seeded_bytes(size, size);
        const FileHashes all = multi_hasher::hash_reader(bytes);
        for (const DigestKind kind : ALL_KINDS) {
            EXPECT_EQ(single_digest(kind, bytes), member(all, kind)) << size;
            StringSource source(bytes, size, 5000);
            EXPECT_THAT(single_digest(kind, source, {.chunk_size = 4096}),
                        support::testing::IsOkAnd(member(all, kind)))
                << size;
            EXPECT_EQ(source.rewinds(), 0) << "a source that holds its size is read once";
        }
    }
}

TEST(SingleDigest, MisreportedSizesStillDescribeTheBytesRead) {
    const std::string bytes = seeded_bytes(70'000, 3);
    // The reference comes from the bytes themselves, with no claimed size involved. Of the claims
    // below, 0, 1 and 69,999 fall short of the 70,000 bytes held and the other two exceed them, so
    // stopping at the claim or insisting on it would both show.
    const FileHashes all = multi_hasher::hash_reader(bytes);
    // 0 is a kernel file that reports nothing; the others were wrong claims.
    for (const std::uint64_t reported : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{69'999},
                                         std::uint64_t{70'001}, std::uint64_t{1} << 40}) {
        for (const DigestKind kind : ALL_KINDS) {
            // A new source for each kind, since a finished pass leaves `pos_` at the end and the
            // next digest would see no bytes.
            StringSource source(bytes, reported, 777);
            EXPECT_THAT(single_digest(kind, source, {.chunk_size = 1024}),
                        support::testing::IsOkAnd(member(all, kind)))
                << reported << " kind " << static_cast<int>(kind);
        }
    }
}

TEST(SingleDigest, ReadAndRewindFailuresComeBackUnchanged) {
    const std::string bytes = seeded_bytes(10'000, 4);
    for (const DigestKind kind : ALL_KINDS) {
        StringSource source(bytes, bytes.size(), 100);
        // The claimed size is right here, so the read error is the only thing that goes wrong,
        // halfway through the data. A digest of the first half must not come back as a result.
        source.fail_at(5'000);
        const auto r = single_digest(kind, source);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), "Input/output error (os error 5)");
    }
    // Only the fuzzy hash ever goes back: its hint was wrong and the rewind is refused.
    StringSource wrong(bytes, 20'000, 100);
    wrong.refuse_rewind();
    const auto r = single_digest(DigestKind::Ssdeep, wrong);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "Illegal seek (os error 29)");
    StringSource sha(bytes, 20'000, 100);
    sha.refuse_rewind();
    EXPECT_THAT(single_digest(DigestKind::Sha256, sha), support::testing::IsOk());
    // Refused attempts count too, so 0 shows that SHA-256 did not even try to go back, despite the
    // same wrong claim.
    EXPECT_EQ(sha.rewinds(), 0);
}

TEST(SingleDigest, ReadsUntilAReadGivesNothing) {
    // Reads shorter than asked are not the end: only a read of 0 is.
    const std::string bytes = seeded_bytes(4096, 5);
    StringSource source(bytes, 0, 10);
    EXPECT_THAT(single_digest(DigestKind::Md5, source, {.chunk_size = 1024}),
                support::testing::IsOkAnd(multi_hasher::hash_reader(bytes).md5));
    // At most 10 bytes a read means 4,096 bytes need at least 410 reads: 4096 / 10 is 409 in
    // integers, plus 1 for the remaining 6 bytes.
    EXPECT_GE(source.reads(), 4096 / 10 + 1);
}

TEST(SingleDigest, NamedCasesKeepTheirResults) {
    const std::string bytes = seeded_bytes(2000, 6);
    const FileHashes all = multi_hasher::hash_reader(bytes);
    EXPECT_EQ(multi_hasher::sha256_hex(bytes), all.sha256);
    // md5_digest gives raw bytes, so they go through to_hex_string before they can be compared
    // with the text form.
    const auto md5 = multi_hasher::md5_digest(bytes);
    EXPECT_EQ(multi_hasher::to_hex_string(std::span<const unsigned char>(md5)), all.md5);
}

}  // namespace single_digest_testing
