/*
 * Checks the hashing code against three kinds of reference: literal values, the output of
 * command-line tools run on the same bytes, and the result of `hash_reader`. The literals and the
 * file tests tie `hash_reader` to outside references, so the source tests can take its record as
 * the expected one. Those tests drive `hash_source` through a scripted source that gives short
 * reads, false sizes and errors, under options that choose the one-thread or the two-thread pass.
 * The file tests cover temporary files, executables, kernel files and paths that must be refused.
 * Test data comes from seeded generators, so a failing input can be produced again.
 */
#include "multi_hasher/multi_hasher.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/base64.hpp"
#include "support/command.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/testing/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using multi_hasher::FileHashes;
using multi_hasher::hash_file;
using multi_hasher::hash_reader;
using multi_hasher::hash_source;
using multi_hasher::PassOptions;
using multi_hasher::ReadSource;
using support::testing::IsOk;
using support::testing::TempDir;

// The same `n` and `seed` give the same bytes, so tests can derive one seed per input from a
// single generator.
std::string random_bytes(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; i += 8) {
        const std::uint64_t w = rng();
        // The last word is cut to the space left: for n = 20 the copies at 0 and 8 take 8 bytes
        // and the one at 16 takes 4, so nothing is written past the end.
        std::memcpy(out.data() + i, &w, std::min<std::size_t>(8, n - i));
    }
    return out;
}

// Standard output of an oracle command.
std::string run_oracle(const std::vector<std::string>& argv) {
    auto out = support::run_command(argv);
    // EXPECT records a failure but does not leave the function, so the missing result has to be
    // caught by the next line before `out->` is used. The caller then gets an empty string.
    EXPECT_THAT(out, IsOk()) << argv[0];
    if (!out) return {};
    EXPECT_EQ(out->exit_code(), 0) << argv[0] << " failed: " << out->err;
    return out->out;
}

// First word of `md5sum`-style output.
std::string digest_of(const std::string& tool, const fs::path& path) {
    const std::string out = run_oracle({tool, path.string()});
    // Without a space `find` gives npos and the whole output is returned, so a failed tool shows
    // up as a mismatch in the caller's comparison.
    return out.substr(0, out.find(' '));
}

// The hash that `ssdeep -s -b` prints (second line, up to the comma).
std::string ssdeep_of(const fs::path& path) {
    const std::string out = run_oracle({"ssdeep", "-s", "-b", path.string()});
    const auto line = out.find('\n');
    // Output without a line break holds no hash line; the empty result then fails the comparison
    // with a real hash.
    if (line == std::string::npos) return {};
    const auto comma = out.find(',', line + 1);
    // With the first line break at 6 and the comma at 14, the hash is the 14 - 6 - 1 = 7
    // characters from 7 on, such as `3:uG:uG`. If there is no comma the count stays huge and
    // `substr` stops at the end of the text.
    return out.substr(line + 1, comma - line - 1);
}

std::uint64_t wc_bytes(const fs::path& path) {
    // `stoull` stops at the first character after the digits, so the path that `wc` prints behind
    // the count does no harm. Empty output from a failed run makes it throw, which ends the test
    // as failed.
    return std::stoull(run_oracle({"wc", "-c", path.string()}));
}

// What the command-line tools say about a file's bytes.
void expect_matches_tools(const FileHashes& h, const fs::path& path, const fs::path& ssdeep_path) {
    EXPECT_EQ(h.md5, digest_of("md5sum", path)) << path;
    EXPECT_EQ(h.sha1, digest_of("sha1sum", path)) << path;
    EXPECT_EQ(h.sha256, digest_of("sha256sum", path)) << path;
    EXPECT_EQ(h.size, wc_bytes(path)) << path;
    // Only the fuzzy hash is taken from `ssdeep_path`: the kernel-file tests pass an ordinary copy
    // there while the other tools read `path` itself.
    EXPECT_EQ(h.ssdeep, ssdeep_of(ssdeep_path)) << path;
    EXPECT_FALSE(h.error.has_value());
}

// ------------------------------------------------------------------ sources

// Gives `bytes` in random short chunks (1 byte up to `max_chunk`), claiming
// `reported` bytes up front; rewinding replays the same bytes.
class ChunkySource final : public ReadSource {
public:
    ChunkySource(std::string bytes, std::uint64_t reported, std::size_t max_chunk, std::uint64_t seed)
        : bytes_(std::move(bytes)), reported_(reported), max_chunk_(max_chunk), rng_(seed) {}
    std::uint64_t reported_size() const override { return reported_; }
    std::expected<std::size_t, support::IoError> read(std::span<unsigned char> buffer) override {
        // The error comes once the bytes before the offset have been delivered, and again on each
        // later read, since `pos_` no longer moves.
        if (fail_at_ && pos_ >= *fail_at_) return std::unexpected(support::IoError::from_errno(EIO));
        std::uniform_int_distribution<std::size_t> dist(1, max_chunk_);
        // The random length is at least 1, so for a non-empty buffer a count of 0 appears only
        // when no bytes are left. An earlier 0 would be taken as the end of the source and cut the
        // pass short.
        std::size_t n = std::min({buffer.size(), dist(rng_), bytes_.size() - pos_});
        // Shortens the read so that `pos_` lands exactly on the failing offset. The subtraction
        // cannot wrap, because the check at the top has already returned for `pos_ >= *fail_at_`.
        if (fail_at_) n = std::min(n, *fail_at_ - pos_);
        std::memcpy(buffer.data(), bytes_.data() + pos_, n);
        pos_ += n;
        return n;
    }
    std::expected<void, support::IoError> rewind() override {
        // Counted before the failure check, so a refused rewind counts as well.
        ++rewinds_;
        if (fail_rewind_) return std::unexpected(support::IoError::from_errno(ESPIPE));
        // The generator is not reset, so the second pass gets the same bytes cut at different
        // places.
        pos_ = 0;
        return {};
    }
    int rewinds() const { return rewinds_; }
    void fail_reads_at(std::size_t offset) { fail_at_ = offset; }
    void fail_rewind() { fail_rewind_ = true; }

private:
    std::string bytes_;
    std::uint64_t reported_;
    std::size_t max_chunk_;
    std::mt19937_64 rng_;
    // Offset of the next byte to give; it never exceeds `bytes_.size()`, which keeps the
    // subtraction in `read` from wrapping.
    std::size_t pos_ = 0;
    int rewinds_ = 0;
    // Empty means that reads do not fail; 0 would make the very first read fail.
    std::optional<std::size_t> fail_at_;
    bool fail_rewind_ = false;
};

// Small thresholds so that the two-thread pass runs on test-sized data.
constexpr PassOptions kSmallParallel{.parallel_from = 1, .chunk_size = 4096};
// No size reported in these tests reaches UINT64_MAX, so this choice stays on the calling thread.
// `kSmallParallel` does so too when the source reports 0, because `hash_source` requires a
// non-zero size for the second thread.
constexpr PassOptions kSequential{.parallel_from = UINT64_MAX, .chunk_size = 4096};

// ------------------------------------------------------------------ hex text

TEST(ToHexString, TwoLowercaseDigitsPerByteInOrder) {
    // The three values have a zero in both digits, in the high one and in the low one, so a
    // dropped leading zero or swapped digits would show.
    const unsigned char three[] = {0x00, 0x0f, 0xa0};
    EXPECT_EQ(multi_hasher::to_hex_string(std::span<const unsigned char>(three)), "000fa0");
    EXPECT_EQ(multi_hasher::to_hex_string(std::string_view{}), "");
    EXPECT_EQ(multi_hasher::to_hex_string(std::string_view("\xff\x10\x09", 3)), "ff1009");

    // Covers all 256 values, including those from 0x80 on, which are negative where `char` is
    // signed and must still index the digit table as 128 to 255.
    std::string all;
    std::string expected;
    for (int v = 0; v < 256; ++v) {
        all.push_back(static_cast<char>(v));
        char buf[3];
        std::snprintf(buf, sizeof buf, "%02x", v);
        expected += buf;
    }
    EXPECT_EQ(multi_hasher::to_hex_string(all), expected);
}

// ------------------------------------------------------------ known values

TEST(HashReader, EmptyInputGivesStandardDigestsAndNegativeZeroEntropy) {
    const FileHashes h = hash_reader(std::string_view{});
    EXPECT_EQ(h.md5, "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(h.sha1, "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(h.sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(h.ssdeep, "3::");
    EXPECT_EQ(h.size, 0u);
    EXPECT_EQ(h.entropy, 0.0);
    // -0.0 compares equal to 0.0, so the check above cannot tell them apart; the sign bit can.
    EXPECT_TRUE(std::signbit(h.entropy));
    EXPECT_FALSE(h.error.has_value());
}

TEST(HashReader, KnownDigestsOfAbc) {
    const FileHashes h = hash_reader(std::string_view("abc"));
    EXPECT_EQ(h.md5, "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(h.sha1, "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(h.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(h.ssdeep, "3:uG:uG");  // as `ssdeep` prints it
    EXPECT_EQ(h.size, 3u);
}

// Expected values computed outside this code (Python: -sum(p*log(p)/ln2)).
TEST(HashReader, EntropyFollowsTheNaturalLogFormula) {
    struct Case {
        std::string bytes;
        double entropy;
        bool negative_zero;
    };
    std::string all_values;
    // Four rounds give 1024 bytes with each value at 4/1024 = 1/256, hence exactly 8 bits per
    // byte.
    for (int round = 0; round < 4; ++round)
        for (int v = 0; v < 256; ++v) all_values.push_back(static_cast<char>(v));
    const std::vector<Case> cases = {
        {std::string(1000, 'a'), 0.0, true},
        {std::string("\x00", 1), 0.0, true},
        {"aab", 0.9182958340544896, false},
        {"abababab", 1.0, false},
        // log2() would give 0.5916727785823275 here: the last bit shows in JSON.
        {std::string("\x00\x01\x01\x01\x01\x01\x01", 7), 0.5916727785823274, false},
        {all_values, 8.0, false},
    };
    for (const auto& c : cases) {
        const FileHashes h = hash_reader(c.bytes);
        // Compared bit for bit apart from the sign of zero, with no tolerance: a change in the
        // formula or the order of summing may alter the last digit and fail here.
        EXPECT_EQ(h.entropy, c.entropy) << testing::PrintToString(c.bytes);
        EXPECT_EQ(std::signbit(h.entropy), c.negative_zero) << testing::PrintToString(c.bytes);
    }
}

TEST(Sha256Hex, KnownDigestsAndTheSameAsTheFullPass) {
    EXPECT_EQ(multi_hasher::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(multi_hasher::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    std::mt19937_64 rng(5);
    // 55 and 56 lie on either side of a padding limit: SHA-256 adds one marker byte and an 8-byte
    // length, so 55 + 9 = 64 fills one block while 56 needs a second. 64 is a full block of data
    // before any padding.
    for (std::size_t size : {1u, 55u, 56u, 64u, 1000u, 70000u}) {
        const std::string bytes = random_bytes(size, rng());
        EXPECT_EQ(multi_hasher::sha256_hex(bytes), hash_reader(bytes).sha256) << size;
    }
}

TEST(Md5Digest, KnownDigestBytesAndTheSameAsTheFullPass) {
    struct Case {
        std::string_view input;
        std::string_view hex;     // md5sum
        std::string_view base64;  // as a Content-MD5 header carries it
    };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e", "1B2M2Y8AsgTpgAmY7PhCfg=="},
        {"abc", "900150983cd24fb0d6963f7d28e17f72", "kAFQmDzST7DWlj99KOF/cg=="},
        {std::string_view("\0\xff", 2), "d07d34efac6328007ad67c7e0a985e00", ""},
    };
    for (const auto& c : cases) {
        const auto digest = multi_hasher::md5_digest(c.input);
        EXPECT_EQ(multi_hasher::to_hex_string(std::span<const unsigned char>(digest)), c.hex) << c.hex;
        if (!c.base64.empty()) {
            // Encodes the 16 raw bytes, not their 32 hex digits, which gives 24 characters ending
            // in two padding signs.
            EXPECT_EQ(support::base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), 16)),
                      c.base64);
        }
    }
    std::mt19937_64 rng(11);
    // MD5 shares the 64-byte block and the 9 bytes of least padding, so the same sizes probe its
    // limits.
    for (std::size_t size : {1u, 55u, 56u, 64u, 1000u, 70000u}) {
        const std::string bytes = random_bytes(size, rng());
        EXPECT_EQ(multi_hasher::to_hex_string(std::span<const unsigned char>(multi_hasher::md5_digest(bytes))),
                  hash_reader(bytes).md5)
            << size;
    }
}

// The fuzzy hash gets a length hint in memory; an unhinted pass (a source that
// reports no size) must give the same text, at every size class.
TEST(HashReader, EqualsUnhintedPassAcrossSizes) {
    std::mt19937_64 rng(7);
    // The last two sizes, 1048576 and 3145745, reach the default `parallel_from` of 1 << 20, so
    // there `hash_reader` itself uses a second thread; the smaller ones stay on the calling
    // thread.
    for (std::size_t size : {1u, 2u, 63u, 64u, 100u, 1023u, 1024u, 1025u, 2048u, 4097u, 20000u, 196608u,
                             393217u, 1048576u, 3145728u + 17u}) {
        std::string bytes = random_bytes(size, rng());
        // A reported size of 0 becomes a hint of 0, which means no hint. Chunks may be up to 65536
        // bytes, but the 4096-byte buffer of `kSequential` caps each read.
        ChunkySource unhinted(bytes, 0, 65536, rng());
        auto h = hash_source(unhinted, kSequential);
        ASSERT_THAT(h, IsOk());
        EXPECT_EQ(*h, hash_reader(bytes)) << size;
        EXPECT_EQ(unhinted.rewinds(), 0);
    }
}

// ------------------------------------------------------------------- seams

TEST(HashSource, RandomShortChunksGiveWhatHashReaderGives) {
    std::mt19937_64 rng(11);
    for (int round = 0; round < 12; ++round) {
        const std::size_t size = std::uniform_int_distribution<std::size_t>(0, 300000)(rng);
        const std::string bytes = random_bytes(size, rng());
        const FileHashes expected = hash_reader(bytes);
        // With a chunk of 7 bytes the eight slots of the ring hold only 56 bytes, so a large input
        // makes the reader refill the same slots over and over and wait for the worker.
        for (const PassOptions& options : {kSequential, kSmallParallel, PassOptions{.parallel_from = 1, .chunk_size = 7}}) {
            for (std::uint64_t reported : {std::uint64_t{0}, std::uint64_t{size}}) {
                ChunkySource source(bytes, reported, 1 + rng() % 3000, rng());
                auto h = hash_source(source, options);
                ASSERT_THAT(h, IsOk());
                EXPECT_EQ(*h, expected) << "size " << size << " reported " << reported;
                // The size is either unknown or true here, so the first pass must be enough; a
                // rewind would mean that a correct hint was rejected.
                EXPECT_EQ(source.rewinds(), 0);
            }
        }
    }
}

// A source that claims one size and holds another (a file that changed during
// the pass, or a kernel file): no crash, and the record describes the bytes read.
TEST(HashSource, SourceLyingAboutItsSizeIsHashedAgainWithoutTheHint) {
    struct Case {
        std::uint64_t reported;
        std::size_t given;
    };
    // Too few bytes are noticed at the end of the pass, as when 50 of 100 arrive; too many are
    // noticed as soon as a read would take the total past the hint, as with 150 for 100.
    const std::vector<Case> cases = {
        {64u << 20, 3000000},  // fewer: a hinted digest would abort the process
        {2u << 20, 5u << 20},  // more: a hinted digest would fail
        {100, 50},
        {100, 150},
        {1, 0},
    };
    for (const auto& c : cases) {
        const std::string bytes = random_bytes(c.given, c.reported + c.given);
        const FileHashes expected = hash_reader(bytes);
        // With the default options the first two cases report at least 1 MiB and use the second
        // thread, while the small ones do not; the other two options force one path each for all
        // cases.
        for (const PassOptions& options : {PassOptions{}, kSequential, kSmallParallel}) {
            ChunkySource source(bytes, c.reported, 1u << 20, 3);
            auto h = hash_source(source, options);
            ASSERT_THAT(h, IsOk());
            EXPECT_EQ(*h, expected) << c.reported << " reported, " << c.given << " given";
            // One rewind is also the limit: the second pass runs without a hint, so it has no
            // length left to contradict.
            EXPECT_EQ(source.rewinds(), 1);
        }
    }
}

TEST(HashSource, ReadAndRewindErrorsAreReturnedUnchanged) {
    const std::string bytes = random_bytes(500000, 5);
    for (const PassOptions& options : {kSequential, kSmallParallel}) {
        ChunkySource failing(bytes, bytes.size(), 9000, 1);
        // 123456 lies inside the 500000 bytes, so the error comes after data has been hashed. In
        // the two-thread pass the worker must then be stopped and joined before the error is
        // returned.
        failing.fail_reads_at(123456);
        auto h = hash_source(failing, options);
        ASSERT_FALSE(h.has_value());
        EXPECT_EQ(h.error(), support::IoError::from_errno(EIO));

        // Claiming one byte more than it holds leaves the first pass incomplete, which forces the
        // rewind that then fails.
        ChunkySource no_rewind(bytes, bytes.size() + 1, 9000, 1);
        no_rewind.fail_rewind();
        h = hash_source(no_rewind, options);
        ASSERT_FALSE(h.has_value());
        EXPECT_EQ(h.error(), support::IoError::from_errno(ESPIPE));
    }
}

TEST(HashSource, ConcurrentCallsAreIndependent) {
    const std::string bytes = random_bytes(3u << 20, 9);
    const FileHashes expected = hash_reader(bytes);
    std::vector<std::future<bool>> results;
    for (int i = 0; i < 6; ++i) {
        // Odd `i` reports the true size and gets the two-thread pass, under `kSmallParallel` for 1
        // and 5 and under the defaults for 3; even `i` reports 0 and stays on its own thread. `i`
        // is captured by value because the loop changes it while the tasks run.
        results.push_back(std::async(std::launch::async, [&bytes, &expected, i] {
            ChunkySource source(bytes, i % 2 ? bytes.size() : 0, 200000, i);
            auto h = hash_source(source, i % 3 ? kSmallParallel : PassOptions{});
            return h && *h == expected;
        }));
    }
    for (auto& r : results) EXPECT_TRUE(r.get());
}

// ------------------------------------------------------------- real files

TEST(HashFile, MatchesTheCommandLineTools) {
    TempDir dir;
    struct Case {
        std::string name;
        std::string bytes;
    };
    // Only the 3 MiB file reaches the default threshold for the second thread; the others are
    // hashed on the calling thread.
    const std::vector<Case> cases = {
        {"random-3MiB", random_bytes(3u << 20, 1)},
        {"empty", ""},
        {"exactly-1024", random_bytes(1024, 2)},
        {"exactly-2048", random_bytes(2048, 3)},
        {"text", "the quick brown fox jumps over the lazy dog\n"},
    };
    for (const auto& c : cases) {
        const fs::path path = dir.write(c.name, c.bytes);
        auto h = hash_file(path);
        ASSERT_THAT(h, IsOk()) << c.name;
        expect_matches_tools(*h, path, path);
        // Together with the comparison above, this ties `hash_reader` to the tools, which is what
        // lets other tests use it as their reference.
        EXPECT_EQ(*h, hash_reader(c.bytes)) << c.name;
    }
}

TEST(HashFile, SystemExecutableMatchesTheCommandLineTools) {
    // The link must be resolved here: each tool is a process of its own, and `/proc/self/exe`
    // opened there would name the tool's executable instead of this test.
    const fs::path exe = fs::canonical("/proc/self/exe");
    auto h = hash_file(exe);
    ASSERT_THAT(h, IsOk());
    expect_matches_tools(*h, exe, exe);

    const auto shell = support::find_program("sh", "/usr/bin:/bin");
    ASSERT_TRUE(shell.has_value());
    const fs::path sh = fs::canonical(*shell);
    h = hash_file(sh);
    ASSERT_THAT(h, IsOk());
    expect_matches_tools(*h, sh, sh);
}

// A kernel file that reports size 0 and delivers short reads is hashed whole.
// `ssdeep` prints an empty hash for such a file, so its hash is compared with
// that of a copy of the bytes.
TEST(HashFile, KernelFileReportingSizeZeroIsHashedToTheEnd) {
    TempDir dir;
    for (const char* candidate : {"/proc/kallsyms", "/proc/crypto", "/proc/filesystems", "/proc/devices",
                                  "/proc/version"}) {
        struct stat st {};
        if (::stat(candidate, &st) != 0 || st.st_size != 0) continue;
        auto before = support::read_host_file(candidate);
        if (!before || before->size() < 64) continue;
        auto h = hash_file(candidate);
        auto after = support::read_host_file(candidate);
        // Equal contents before and after the hash are taken to mean that it saw the same bytes;
        // otherwise the next candidate is tried.
        if (!after || *after != *before) continue;  // changing contents cannot be checked
        ASSERT_THAT(h, IsOk()) << candidate;
        const fs::path copy = dir.write("copy", *before);
        EXPECT_EQ(h->size, before->size());
        EXPECT_EQ(*h, hash_reader(*before)) << candidate;
        expect_matches_tools(*h, candidate, copy);
        return;
    }
    GTEST_SKIP() << "no stable kernel file reporting size 0 found";
}

// sysfs files report 4096 bytes and hold fewer: the record describes what they hold.
TEST(HashFile, KernelFileReportingMoreThanItHolds) {
    TempDir dir;
    for (const char* candidate : {"/sys/devices/system/cpu/online", "/sys/kernel/mm/transparent_hugepage/enabled",
                                  "/sys/kernel/profiling"}) {
        struct stat st {};
        if (::stat(candidate, &st) != 0 || st.st_size <= 0) continue;
        auto before = support::read_host_file(candidate);
        // Keeps only a file that holds fewer bytes than it reports. With 4 bytes behind a reported
        // 4096, the first pass ends incomplete, the file is rewound with `lseek`, and the second
        // pass must give a size of 4.
        if (!before || before->empty() || before->size() >= static_cast<std::uint64_t>(st.st_size)) continue;
        auto h = hash_file(candidate);
        auto after = support::read_host_file(candidate);
        if (!after || *after != *before) continue;
        ASSERT_THAT(h, IsOk()) << candidate;
        EXPECT_EQ(*h, hash_reader(*before)) << candidate;
        expect_matches_tools(*h, candidate, dir.write("copy", *before));
        return;
    }
    GTEST_SKIP() << "no kernel file found that reports more bytes than it holds";
}

TEST(HashFile, RefusesWhatIsNotARegularFileAtOnce) {
    TempDir dir;
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink(fifo, dir / "link-to-fifo");
    fs::create_directory(dir / "subdir");
    // A symbolic link may point to a name that does not exist yet, so the first link dangles until
    // the second one closes the loop.
    fs::create_symlink(dir / "loop-a", dir / "loop-b");
    fs::create_symlink(dir / "loop-b", dir / "loop-a");

    const fs::path socket_path = dir / "sock";
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Strictly less leaves room for the terminating NUL that `strcpy` writes into the fixed-size
    // array.
    ASSERT_LT(socket_path.string().size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, socket_path.c_str());
    // Binding creates the socket's entry in the directory; no listener is needed for the path to
    // be tested.
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    struct Case {
        fs::path path;
        std::string error;
    };
    const std::vector<Case> cases = {
        {fifo, "Not a regular file"},
        {dir / "link-to-fifo", "Not a regular file"},
        {"/dev/null", "Not a regular file"},
        {"/dev/zero", "Not a regular file"},
        {socket_path, "Not a regular file"},
        {dir / "subdir", "Is a directory (os error 21)"},
        {dir / "missing", "No such file or directory (os error 2)"},
        {dir / "loop-a", "Too many levels of symbolic links (os error 40)"},
    };
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        // Runs on another thread so that an open that blocks shows up as a timeout instead of
        // hanging the whole test.
        auto pending = std::async(std::launch::async, [&c] { return hash_file(c.path); });
        if (pending.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            // Release a reader blocked on the FIFO so that the test ends.
            const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            // A non-blocking open for writing fails when the FIFO has no reader, so there may be
            // nothing to close. If it succeeds, closing it gives the blocked reader its end of
            // file.
            if (w >= 0) ::close(w);
            ADD_FAILURE() << c.path << " did not return within five seconds";
        }
        // Still reached after a timeout, since ADD_FAILURE does not return; it waits until the
        // released call has ended.
        auto h = pending.get();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.path;
        ASSERT_FALSE(h.has_value()) << c.path;
        EXPECT_EQ(h.error().display(), c.error) << c.path;
    }
    ::close(sock);
}

}  // namespace
