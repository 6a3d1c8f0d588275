// The SSH upload's copy loop against scripted writers: short writes are
// written again until the chunk is taken, a write of 0 or of more than asked
// fails with its WARN text, writer and read errors fail with their own texts,
// SCP's declared size is sent exactly, the stop is asked between writes, and
// the count is 64-bit.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "response/recovery/ssh/ssh_copy.hpp"
#include "support/host.hpp"
#include "support/testing/test_support.hpp"

namespace ssh_copy_testing {

namespace fs = std::filesystem;
using response::recovery::SshProtocol;
using response::recovery::ssh::copy_to_remote;
using response::recovery::ssh::CopyFailure;
using response::recovery::ssh::CopyOptions;
using response::recovery::ssh::RemoteWriter;
using response::recovery::ssh::WriteFailure;
using support::log::Level;
using support::testing::CaptureLog;
using support::testing::TempDir;

// The same seed gives the same bytes in each run, so a failure can be repeated.
std::string random_bytes(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(rng() & 0xff);
    return out;
}

// Throws instead of returning an error, which ends the calling test at once with the open's own
// text.
support::HostFile open_file(const fs::path& path) {
    auto file = support::open_host_file(path);
    if (!file) throw std::runtime_error(file.error().display());
    return std::move(*file);
}

// Answers each write with what `answer` says for (call number, bytes offered):
// a count (which may be wrong on purpose) or a failure. Keeps the bytes it
// reports as taken, up to the count offered.
class ScriptedWriter final : public RemoteWriter {
public:
    using Answer = std::function<std::expected<std::size_t, WriteFailure>(int call, std::size_t offered)>;
    // With keep false the bytes are only counted, which the 4 GiB test needs to stay small in
    // memory.
    explicit ScriptedWriter(Answer answer, bool keep = true) : answer_(std::move(answer)), keep_(keep) {}

    // The offered size is noted and the call counted before the answer is known, so failed writes
    // show up in both. The answer goes back unchanged even when it is larger than the data, but
    // the kept part is cut to what was offered, so append can't read past the span.
    [[nodiscard]] std::expected<std::size_t, WriteFailure> write(std::span<const char> data) override {
        offered.push_back(data.size());
        auto n = answer_(calls++, data.size());
        if (n) {
            const std::size_t kept = std::min(*n, data.size());
            if (keep_) received.append(data.data(), kept);
            total += kept;
        }
        return n;
    }

    int calls = 0;
    std::vector<std::size_t> offered;
    std::string received;
    // Counted apart from received, in 64 bits, so it holds when the bytes are not kept.
    std::uint64_t total = 0;

private:
    Answer answer_;
    bool keep_;
};

// Picks the records at exactly Warn, in the order they were logged.
std::vector<support::testing::CapturedRecord> warnings(const CaptureLog& log) {
    std::vector<support::testing::CapturedRecord> out;
    for (const auto& r : log.records()) {
        if (r.level == Level::Warn) out.push_back(r);
    }
    return out;
}

TEST(SshCopy, ShortWritesAreWrittenAgainUntilEveryByteArrives) {
    TempDir tmp;
    // Three buffers and a tail, so chunk borders and short writes cross.
    const std::string bytes = random_bytes(3 * 4096 + 1234, 7);
    const fs::path path = tmp.write("data", bytes);
    struct Row {
        const char* name;
        ScriptedWriter::Answer answer;
    };
    // The rows differ only in how much each call takes. In the cycle the first chunk of 4096 goes
    // as 1, 7, 1000 and then the remaining 3088, because min cuts 4095 down to what is offered;
    // the next chunk therefore starts at another place in the cycle.
    const std::vector<Row> rows = {
        {"whole", [](int, std::size_t offered) { return offered; }},
        {"one byte at a time", [](int, std::size_t) { return std::size_t{1}; }},
        {"a cycle of odd counts",
         [](int call, std::size_t offered) {
             static constexpr std::size_t counts[] = {1, 7, 1000, 4095, 33};
             return std::min(offered, counts[call % 5]);
         }},
    };
    for (const auto& row : rows) {
        for (const auto protocol : {SshProtocol::SFTP, SshProtocol::SCP}) {
            SCOPED_TRACE(std::string(row.name) + " " + std::string(response::recovery::protocol_text(protocol)));
            CaptureLog log;
            auto file = open_file(path);
            ScriptedWriter writer(row.answer);
            std::vector<char> buffer(4096);
            CopyOptions options{protocol};
            // SCP announces the size before the data, so its copy is given that size; SFTP runs
            // without one.
            if (protocol == SshProtocol::SCP) options.exact_size = bytes.size();
            const auto copied = copy_to_remote(file, writer, buffer, options);
            ASSERT_TRUE(copied.has_value()) << copied.error().text;
            EXPECT_EQ(*copied, bytes.size());
            // Compared inside EXPECT_TRUE so that a failure doesn't print 13522 random bytes.
            EXPECT_TRUE(writer.received == bytes);
            // An offer larger than the buffer would mean the loop lost track of what was left of a
            // chunk.
            for (const std::size_t offered : writer.offered) EXPECT_LE(offered, buffer.size());
            EXPECT_TRUE(warnings(log).empty());
        }
    }
}

TEST(SshCopy, AWriteOfNothingOrOfMoreThanAskedFailsWithItsWarning) {
    TempDir tmp;
    const std::string bytes = random_bytes(10'000, 8);
    const fs::path path = tmp.write("data", bytes);
    struct Row {
        SshProtocol protocol;
        ScriptedWriter::Answer answer;
        std::string text;
        int calls;
    };
    // Chunks of 4096: the first goes whole, the second is taken short (2288
    // or 100 bytes) and its rest answered with 0 or one byte too many.
    const ScriptedWriter::Answer nothing = [](int call, std::size_t offered) {
        // The second chunk has 4096 - 2288 = 1808 bytes left when the writer answers 0, which
        // gives the "1808 vs 0" below.
        return call == 0 ? offered : call == 1 ? std::size_t{2288} : std::size_t{0};
    };
    const ScriptedWriter::Answer too_many = [](int call, std::size_t offered) {
        // Here 4096 - 100 = 3996 bytes are left and 3997 are claimed.
        return call == 0 ? offered : call == 1 ? std::size_t{100} : offered + 1;
    };
    // The last column is the number of writes up to the failure: a wrong count ends the copy at
    // once and is not tried again. In the last row the very first write already claims 4097 of
    // 4096.
    const std::vector<Row> rows = {
        {SshProtocol::SFTP, nothing, "SFTP transfer wrote the wrong number of bytes (1808 vs 0)", 3},
        {SshProtocol::SCP, nothing, "SCP transfer wrote the wrong number of bytes (1808 vs 0)", 3},
        {SshProtocol::SFTP, too_many, "SFTP transfer wrote the wrong number of bytes (3996 vs 3997)", 3},
        {SshProtocol::SCP, [](int, std::size_t offered) { return offered + 1; },
         "SCP transfer wrote the wrong number of bytes (4096 vs 4097)", 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        CaptureLog log;
        auto file = open_file(path);
        ScriptedWriter writer(row.answer);
        std::vector<char> buffer(4096);
        CopyOptions options{row.protocol};
        if (row.protocol == SshProtocol::SCP) options.exact_size = bytes.size();
        const auto copied = copy_to_remote(file, writer, buffer, options);
        ASSERT_FALSE(copied.has_value());
        EXPECT_EQ(copied.error().kind, CopyFailure::Kind::WrongCount);
        EXPECT_EQ(copied.error().text, row.text);
        EXPECT_EQ(writer.calls, row.calls);
        const auto warned = warnings(log);
        // The same text must reach both the caller and the log, and the log just once.
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(warned[0].message, row.text);
        EXPECT_EQ(warned[0].target, "response::recovery::ssh");
    }
}

TEST(SshCopy, AWriterFailureEndsTheCopyWithItsTextAndCode) {
    TempDir tmp;
    const fs::path path = tmp.write("data", random_bytes(10'000, 9));
    CaptureLog log;
    auto file = open_file(path);
    // The return type is spelled out because the two returns have different types, which a lambda
    // can't deduce.
    ScriptedWriter writer([](int call, std::size_t offered) -> std::expected<std::size_t, WriteFailure> {
        if (call == 0) return offered;
        return std::unexpected(WriteFailure{-31, "FXP write failed (SFTP status 4: failure)"});
    });
    std::vector<char> buffer(4096);
    const auto copied = copy_to_remote(file, writer, buffer, CopyOptions{SshProtocol::SFTP});
    ASSERT_FALSE(copied.has_value());
    EXPECT_EQ(copied.error().kind, CopyFailure::Kind::Write);
    EXPECT_EQ(copied.error().text, "FXP write failed (SFTP status 4: failure)");
    // The writer's code passes through the copy unchanged, beside its text.
    EXPECT_EQ(copied.error().code, -31);
    EXPECT_EQ(writer.calls, 2);
    // Unlike a wrong count, a failure reported by the writer is not logged as a warning by the
    // copy.
    EXPECT_TRUE(warnings(log).empty());
}

TEST(SshCopy, ALocalReadErrorFailsWithTheFileSystemsText) {
    // A descriptor whose reads fail: a directory opened for reading.
    TempDir tmp;
    // Linux lets a directory be opened read-only, but read on it fails with EISDIR, which is error
    // 21 in the text expected below.
    const int fd = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    support::HostFile file(fd, st);
    // Both protocols can share the one file, since no read succeeds and its position never moves.
    for (const auto protocol : {SshProtocol::SFTP, SshProtocol::SCP}) {
        ScriptedWriter writer([](int, std::size_t offered) { return offered; });
        std::vector<char> buffer(4096);
        CopyOptions options{protocol};
        // Any size above zero will do: the copy then has bytes to fetch and must meet the read
        // error.
        if (protocol == SshProtocol::SCP) options.exact_size = 100;
        const auto copied = copy_to_remote(file, writer, buffer, options);
        ASSERT_FALSE(copied.has_value());
        EXPECT_EQ(copied.error().kind, CopyFailure::Kind::Read);
        EXPECT_EQ(copied.error().text, "Is a directory (os error 21)");
        // The read comes before the first write, so the remote side sees nothing.
        EXPECT_EQ(writer.calls, 0);
    }
}

TEST(SshCopy, TheDeclaredSizeIsSentExactlyWhetherTheFileGrewOrShrank) {
    TempDir tmp;
    const std::string bytes = random_bytes(10'000, 10);
    const fs::path path = tmp.write("data", bytes);
    {
        // Grown after the open: the copy stops at the size taken then.
        auto file = open_file(path);
        // The temporary stream is closed at the end of this statement, so all 15000 bytes are in
        // the file before the copy starts.
        std::ofstream(path, std::ios::app | std::ios::binary) << std::string(5000, 'x');
        ScriptedWriter writer([](int, std::size_t offered) { return offered; });
        std::vector<char> buffer(4096);
        // The declared size is the 10000 bytes from before the append; sending more would break
        // what SCP announced.
        const auto copied = copy_to_remote(file, writer, buffer, CopyOptions{SshProtocol::SCP, bytes.size()});
        ASSERT_TRUE(copied.has_value()) << copied.error().text;
        EXPECT_EQ(*copied, bytes.size());
        EXPECT_TRUE(writer.received == bytes);
    }
    {
        // Shrunk after the open: a failure naming both counts.
        auto file = open_file(path);
        // The file still has the 15000 bytes left by the block above, and this cuts it to 6000
        // behind the open descriptor.
        ASSERT_EQ(::truncate(path.c_str(), 6000), 0);
        ScriptedWriter writer([](int, std::size_t offered) { return offered; });
        std::vector<char> buffer(4096);
        const auto copied = copy_to_remote(file, writer, buffer, CopyOptions{SshProtocol::SCP, 15'000});
        ASSERT_FALSE(copied.has_value());
        EXPECT_EQ(copied.error().kind, CopyFailure::Kind::Shrank);
        EXPECT_EQ(copied.error().text, "local file shrank during upload: sent 6000 of 15000 bytes");
        // What was read before the end was found has already been written; the failure doesn't
        // take it back.
        EXPECT_EQ(writer.received.size(), 6000u);
    }
}

TEST(SshCopy, TheStopIsAskedBeforeEveryWrite) {
    TempDir tmp;
    const fs::path path = tmp.write("data", random_bytes(20'000, 11));
    auto file = open_file(path);
    // Short writes: the stop is seen inside a chunk, not only between reads.
    ScriptedWriter writer([](int, std::size_t offered) { return std::min<std::size_t>(offered, 1000); });
    std::vector<char> buffer(4096);
    int asked = 0;
    CopyOptions options{SshProtocol::SFTP};
    // The first three questions are answered no and the fourth yes. Three writes of 1000 bytes
    // leave 1096 of the first 4096 byte chunk, so the stop falls inside a chunk.
    options.stop = [&] { return ++asked > 3; };
    const auto copied = copy_to_remote(file, writer, buffer, options);
    ASSERT_FALSE(copied.has_value());
    EXPECT_EQ(copied.error().kind, CopyFailure::Kind::Stopped);
    EXPECT_EQ(writer.calls, 3);
    // Four questions for three writes: one before each write, and the one that ended the copy.
    EXPECT_EQ(asked, 4);
}

TEST(SshCopy, AFileOfFourGibibytesAndOneByteIsCountedWhole) {
    TempDir tmp;
    const fs::path path = tmp / "sparse";
    {
        // truncate needs an existing file, so one byte is written and the stream closed by the end
        // of the statement.
        std::ofstream(path).put('\0');
    }
    // 4294967297 bytes; the low 32 bits are 1, so a count cut to 32 bits would be plainly wrong.
    const std::uint64_t size = (std::uint64_t{1} << 32) + 1;
    if (::truncate(path.c_str(), static_cast<off_t>(size)) != 0) GTEST_SKIP() << "no sparse file of 4 GiB here";
    // SFTP's count is the one the upload logs ("Uploaded ... (4294967297 bytes)").
    auto file = open_file(path);
    // The bytes are dropped here, as keeping them would take 4 GiB of memory.
    ScriptedWriter writer([](int, std::size_t offered) { return offered; }, /*keep=*/false);
    std::vector<char> buffer(response::recovery::ssh::COPY_BUFFER_BYTES);
    const auto copied = copy_to_remote(file, writer, buffer, CopyOptions{SshProtocol::SFTP});
    ASSERT_TRUE(copied.has_value()) << copied.error().text;
    EXPECT_EQ(*copied, 4294967297u);
    // The writer's own tally backs the returned count: both must hold the full size.
    EXPECT_EQ(writer.total, 4294967297u);
}

}  // namespace ssh_copy_testing
