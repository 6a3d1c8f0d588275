// The memory scan over fixture /proc/<pid>/maps and sparse mem files, and over
// a real helper process's memory.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platforms/linux/memscan.hpp"
#include "platforms/linux/tests/proc_fixture.hpp"
#include "support/base64.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/testing/fs_trace.hpp"
#include "support/testing/test_support.hpp"

namespace linux_survey::memscan {
namespace {

namespace fs = std::filesystem;
using agent_types::survey::MEMSCAN_MAX_READ;
using agent_types::survey::MemscanMethod;
using agent_types::survey::memscan::SurveyMemScan;
using support::log::Level;
using support::testing::CaptureLog;
using support::testing::IsOk;
using support::testing::TempDir;
using ::testing::HasSubstr;

// The expected log messages below spell this number out as 4242, so both must change together.
constexpr std::uint32_t kPid = 4242;
// The length is given explicitly, and the literal is split in two because a hex escape takes every
// hex digit that follows: unsplit, the E of "ELF" would become part of the escape.
const std::string kMagic("\x7f" "ELF", 4);

// The bytes the memory helper puts in a region: i % 251, the ELF magic first.
std::string region_pattern(std::size_t size, bool elf = true) {
    std::string bytes(size, '\0');
    // 251 is prime, so the pattern does not repeat at page or power-of-two offsets, and bytes read
    // from a shifted position compare unequal. Index 250 holds 250 and index 251 holds 0 again.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
    // The magic replaces four bytes with four, so the size stays as asked. A string shorter than
    // that keeps the plain pattern.
    if (elf && size >= 4) bytes.replace(0, 4, kMagic);
    return bytes;
}

// A maps line of an unnamed region.
std::string anon_line(std::uint64_t start, std::uint64_t end, std::string_view perms = "rwxp") {
    // The addresses carry no 0x: 0x10000 and 0x12000 give "10000-12000 rwxp 00000000 00:00 0". The
    // line ends after the inode, which is what makes the region unnamed.
    return fmt::format("{:x}-{:x} {} 00000000 00:00 0\n", start, end, perms);
}

// The decoded length of padded Base64 text, without decoding it.
std::uint64_t decoded_size(const std::string& base64) {
    // Four characters stand for three bytes, less one byte for each padding character. 8192 bytes
    // encode to 10924 characters ending in one '=', and 10924 / 4 * 3 - 1 is 8192 again.
    std::uint64_t n = base64.size() / 4 * 3;
    // The double padding has to be tested first, since such text also ends with a single '='.
    if (base64.ends_with("==")) return n - 2;
    if (base64.ends_with('=')) return n - 1;
    return n;
}

// Counts by adding the comparison itself, which is 1 for a record of that level and 0 otherwise.
std::size_t count_level(const CaptureLog& log, Level level) {
    std::size_t n = 0;
    for (const auto& r : log.records()) n += r.level == level;
    return n;
}

// Gives each test its own temporary folder that stands in for the host's root. A test writes maps
// and mem with add(), then either collects the findings with scan() or steps through
// memscan_process and scan_process_memory itself when it needs the error or the state after the
// end.
class MemscanFixture : public ::testing::Test {
protected:
    support::HostRoot root() const { return support::HostRoot{.prefix = tmp.path()}; }

    // /proc/<pid>/maps with `maps`, and a sparse mem holding `chunks` at their offsets.
    void add(const std::string& maps, const std::map<std::uint64_t, std::string>& chunks,
             std::uint32_t pid = kPid) {
        // Tests that call add() in a loop first remove the whole proc folder, so that no case sees
        // files of the one before.
        proc_testing::add_proc(tmp, std::to_string(pid), proc_testing::FakeProc{.maps = maps});
        proc_testing::write_sparse_mem(tmp, std::to_string(pid), chunks);
    }

    // Runs one scan of kPid to its end, pulling findings until the iterator gives none.
    std::vector<SurveyMemScan> scan(bool quiet = false) {
        auto it = memscan_process(kPid, quiet, root());
        // A failed open is recorded as a test failure but does not stop the test, so the value has
        // to be checked again before it is used. The caller then gets an empty list.
        EXPECT_THAT(it, IsOk());
        std::vector<SurveyMemScan> found;
        if (!it) return found;
        while (auto f = scan_process_memory(*it)) found.push_back(std::move(*f));
        return found;
    }

    TempDir tmp;
};

TEST_F(MemscanFixture, ReportsAnExecutableAnonymousRegionThatStartsWithAnElfHeader) {
    const std::string image = region_pattern(0x2000);
    // The file-backed region holds the ELF magic too and is executable, so its path is the one
    // thing that keeps it out of the findings.
    add("00400000-00401000 r-xp 00000000 08:01 1234 /usr/bin/cat\n" + anon_line(0x10000, 0x12000),
        {{0x10000, image}, {0x400000, kMagic}});
    CaptureLog log;
    const auto found = scan();
    ASSERT_EQ(found.size(), 1u);
    const SurveyMemScan& f = found[0];
    EXPECT_EQ(f.pid, kPid);
    EXPECT_EQ(f.address, "0x10000");
    EXPECT_EQ(f.protection, "rwxp");
    EXPECT_EQ(f.method, MemscanMethod::BinaryHeader);
    ASSERT_TRUE(f.bytes);
    // The region is 0x2000 bytes, below the read limit, so the whole image has to come back and
    // not just its header.
    EXPECT_EQ(support::base64_decode(*f.bytes), image);
    EXPECT_TRUE(f.foundOn);
    // The scan leaves these optional fields unset; a value in one of them would make the whole
    // condition true.
    EXPECT_FALSE(f.path || f.owner || f.processSha1 || f.processId || f.eventTime || f.name || f.itemId ||
                 f.instanceId);
    EXPECT_TRUE(log.contains(Level::Trace, "Memory Scanning 4242"));
    EXPECT_TRUE(log.contains(Level::Info, "Found Elf Injection in 4242 at 0x10000 of 8192 bytes"));
    for (const auto& r : log.records()) EXPECT_EQ(r.target, "linux_survey::memscan");

    // The same scan run quietly has to find the same bytes and log nothing at all, not even the
    // opening trace message.
    CaptureLog quiet;
    const auto silent = scan(true);
    ASSERT_EQ(silent.size(), 1u);
    EXPECT_EQ(silent[0].bytes, f.bytes);
    EXPECT_TRUE(quiet.records().empty());
}

// Each line sits before an ELF image at 0x10000 (and 0x12000) that a
// five-column rwxp line would report.
TEST_F(MemscanFixture, ExaminesOnlyUnnamedExecutableRegionsOfAtLeastFiveBytes) {
    struct Case {
        std::string line;
        // Stays 0 or 1, because the parser check at the end of the loop reads 1 as "this line is
        // accepted".
        std::size_t found;
    };
    // The accepted lines show the tolerance: extra blanks or tabs, "[anon:...]" names even with a
    // blank inside, and any permissions that include x. 10000-10005 spans five bytes and passes,
    // 10000-10004 spans four and does not. The address with 17 hex digits is 2^64, one more than
    // 64 bits can hold, so it must be refused and not wrap round to 0.
    const std::vector<Case> cases = {
        {"10000-12000 rwxp 00000000 00:00 0", 1},
        {"10000-12000  r-xp\t00000000 00:00 0   ", 1},
        {"10000-12000 rwxp 00000000 00:00 0 [anon:x y]", 1},
        {"10000-12000 --xp 00000000 00:00 0 [anon:jit]", 1},
        {"10000-10005 rwxp 00000000 00:00 0", 1},
        {"10000-12000 rw-p 00000000 00:00 0", 0},
        {"10000-12000 rwxp 00000000 00:00 0 [heap]", 0},
        {"10000-12000 rwxp 00000000 00:00 0 [stack]", 0},
        {"10000-12000 r-xp 00000000 00:00 0 [vdso]", 0},
        {"10000-12000 rwxp 00000000 00:01 7 [anon_shmem:x]", 0},
        {"10000-12000 rwxp 00000000 08:01 1234 /usr/lib/libx.so", 0},
        {"10000-12000 rwxp 00000000 00:00 0 word", 0},
        {"10000-12000 rwxp 00000000 00:00 /memfd:x", 0},
        {"10000-12000 rwxp 00000000 00:00 [x]", 0},
        {"10000-12000 rwxp 00000000 00:00", 0},
        {"10000-12000", 0},
        {"10000 rwxp 00000000 00:00 0", 0},
        {"10000-12000-14000 rwxp 00000000 00:00 0", 0},
        {"1000g-12000 rwxp 00000000 00:00 0", 0},
        {"0x10000-0x12000 rwxp 00000000 00:00 0", 0},
        {"+10000-12000 rwxp 00000000 00:00 0", 0},
        {"-12000 rwxp 00000000 00:00 0", 0},
        {"10000000000000000-10000000000002000 rwxp 00000000 00:00 0", 0},
        {"10000-10000 rwxp 00000000 00:00 0", 0},
        {"12000-10000 rwxp 00000000 00:00 0", 0},
        {"10000-10004 rwxp 00000000 00:00 0", 0},
        {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        fs::remove_all(tmp / "proc");
        add(c.line + "\n", {{0x10000, region_pattern(0x2000)}, {0x12000, kMagic}});
        EXPECT_EQ(scan().size(), c.found);
        // The parser alone gives the same verdict as the scan, so the tests for permissions, name
        // and size belong to parse_maps_line and not to a later step.
        EXPECT_EQ(parse_maps_line(c.line).has_value(), c.found == 1);
    }
}

TEST_F(MemscanFixture, ReadsTheFirstTenMebibytesOfARegionAndShowsItsFullSize) {
    // Pairs a region size with the decimal size that the log has to show, which is the full size
    // and not the number of bytes read.
    struct Case {
        std::uint64_t size;
        std::string message;
    };
    // Exactly 4 GiB would be 0 as a 32-bit size, and 4 GiB + 4 KiB would be 4 KiB.
    for (const Case& c : {Case{16ull << 20, "of 16777216 bytes"}, Case{4ull << 30, "of 4294967296 bytes"},
                          Case{(4ull << 30) + 4096, "of 4294971392 bytes"}}) {
        SCOPED_TRACE(c.message);
        fs::remove_all(tmp / "proc");
        // The sparse mem runs on past the region's end.
        add(anon_line(0x100000000, 0x100000000 + c.size),
            {{0x100000000, region_pattern(1 << 16)}, {0x100000000 + c.size, "next"}});
        CaptureLog log;
        const auto found = scan();
        ASSERT_EQ(found.size(), 1u);
        // The limit applies to the raw bytes, so the text is decoded before its length is
        // compared.
        const auto bytes = support::base64_decode(*found[0].bytes);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(bytes->size(), MEMSCAN_MAX_READ);
        // Only the first 64 KiB were written to the sparse file; the rest of the 10 MiB read comes
        // from a hole.
        EXPECT_EQ(bytes->substr(0, 1 << 16), region_pattern(1 << 16));
        EXPECT_TRUE(log.contains(Level::Info, "Found Elf Injection in 4242 at 0x100000000 " + c.message));
        // Stopping at the read limit is not a short read, so no "end of data" message may appear.
        EXPECT_EQ(count_level(log, Level::Debug), 0u);
    }
}

TEST_F(MemscanFixture, ARegionWhoseTailIsGoneIsReportedWithTheBytesRead) {
    // No later chunk follows, so the mem file ends 100 bytes into a region of 8192. The header
    // read succeeds and the read of the body comes up short.
    add(anon_line(0x10000, 0x12000), {{0x10000, region_pattern(100)}});
    CaptureLog log;
    const auto found = scan();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(support::base64_decode(*found[0].bytes), region_pattern(100));
    EXPECT_TRUE(log.contains(Level::Debug, "Read 100 of 8192 bytes at 0x10000 in 4242: end of data"));

    CaptureLog quiet;
    EXPECT_EQ(scan(true).size(), 1u);
    EXPECT_TRUE(quiet.records().empty());
}

TEST_F(MemscanFixture, ARegionWithoutItsFourHeaderBytesGivesNothing) {
    // The mem file ends after three of the four magic bytes, so the header itself cannot be read
    // in full.
    add(anon_line(0x10000, 0x12000), {{0x10000, kMagic.substr(0, 3)}});
    CaptureLog log;
    EXPECT_TRUE(scan().empty());
    EXPECT_EQ(count_level(log, Level::Trace), 1u);  // "Memory Scanning" alone
    // A header cut short by the end of the file is passed over silently, unlike the read error in
    // the next test.
    EXPECT_EQ(log.records().size(), 1u);
}

TEST_F(MemscanFixture, AHeaderReadErrorIsLoggedAndTheScanGoesOn) {
    // Offsets past the largest file offset fail (EINVAL); the next region is still read.
    add(anon_line(0x8000000000000000, 0x8000000000002000) + anon_line(0x10000, 0x12000),
        {{0x10000, region_pattern(0x2000)}});
    CaptureLog log;
    // One finding from two regions: the failed read costs its own region and does not end the
    // iteration.
    EXPECT_EQ(scan().size(), 1u);
    EXPECT_TRUE(log.contains(Level::Trace, "Cannot read 4242 process memory: Invalid argument (os error 22)"));
    CaptureLog quiet;
    EXPECT_EQ(scan(true).size(), 1u);
    EXPECT_TRUE(quiet.records().empty());
}

// Each prefix is awkward for a line reader: a byte that is not valid UTF-8, a line of 100 KiB, a
// broken UTF-8 sequence inside an anonymous name, and empty lines. The region after it must still
// be found.
TEST_F(MemscanFixture, LinesThatHideLaterRegionsAreJudgedAlone) {
    const std::string region = anon_line(0x10000, 0x12000);
    for (const std::string& before : {
             std::string("00400000-00401000 r-xp 00000000 08:01 99 /tmp/ev\xff" "il\n"),
             std::string(100 * 1024, 'a') + "\n",
             std::string("00400000-00401000 rwxp 00000000 00:00 0 [anon:\xc3(]\n"),
             std::string("\n\n"),
         }) {
        fs::remove_all(tmp / "proc");
        add(before + region, {{0x10000, region_pattern(0x2000)}, {0x400000, region_pattern(0x1000)}});
        const auto found = scan();
        // The cut keeps the 100 KiB line out of the failure text.
        ASSERT_FALSE(found.empty()) << before.substr(0, 80);
        // Checks the last finding and not the count, because the executable "[anon:...]" line
        // among the prefixes is a candidate itself, with an image waiting at 0x400000.
        EXPECT_EQ(found.back().address, "0x10000");
    }
}

TEST_F(MemscanFixture, AGoneProcessFailsWithItsErrno) {
    // Nothing has been written to the folder yet, so the process has no directory at all.
    auto it = memscan_process(kPid, false, root());
    ASSERT_FALSE(it);
    EXPECT_EQ(it.error().kind(), support::IoErrorKind::NotFound);
    EXPECT_EQ(it.error().raw_os_error(), ENOENT);

    // maps there, mem missing: the second open's error.
    proc_testing::add_proc(tmp, std::to_string(kPid), proc_testing::FakeProc{.maps = anon_line(0x10000, 0x12000)});
    // The result object is reused, so the checks below see the error of this second attempt.
    it = memscan_process(kPid, false, root());
    ASSERT_FALSE(it);
    EXPECT_EQ(it.error().raw_os_error(), ENOENT);
}

TEST_F(MemscanFixture, TheAgentsOwnProcessYieldsNothingAndOpensNothing) {
    const auto me = static_cast<std::uint32_t>(::getpid());
    // The fixture holds a region that would be reported under any other pid, so an empty result
    // can only come from the pid check.
    add(anon_line(0x10000, 0x12000), {{0x10000, region_pattern(0x2000)}}, me);
    // Tracing starts after the fixture is written, so the counts below cover the scan's own opens.
    support::testing::FsTrace trace;
    CaptureLog log;
    auto it = memscan_process(me, false, root());
    // The agent's own pid is no error: the caller gets a valid iterator that is already at its
    // end.
    ASSERT_THAT(it, IsOk());
    EXPECT_FALSE(scan_process_memory(*it));
    EXPECT_EQ(trace.opens_of(tmp / "proc" / std::to_string(me) / "maps"), 0u);
    EXPECT_EQ(trace.opens_of(tmp / "proc" / std::to_string(me) / "mem"), 0u);
    EXPECT_TRUE(log.records().empty());
}

TEST_F(MemscanFixture, AFifoOrDeviceInPlaceOfMapsOrMemIsRefusedUnopened) {
    const fs::path dir = tmp / "proc" / std::to_string(kPid);
    for (const std::string leaf : {"maps", "mem"}) {
        SCOPED_TRACE(leaf);
        fs::remove_all(tmp / "proc");
        add(anon_line(0x10000, 0x12000), {{0x10000, region_pattern(0x2000)}});
        fs::remove(dir / leaf);
        // Opening a FIFO for reading blocks until a writer appears, so a scan that opened it first
        // and checked its type afterwards could hang here.
        ASSERT_EQ(::mkfifo((dir / leaf).c_str(), 0600), 0);
        support::testing::FsTrace trace;
        auto it = memscan_process(kPid, false, root());
        ASSERT_FALSE(it);
        EXPECT_EQ(it.error().display(), "Not a regular file");
        // The right error is not enough: the file type has to be known before any open takes
        // place.
        EXPECT_EQ(trace.opens_of(dir / leaf), 0u);
    }

    // The skip comes after the loop, so the FIFO cases have run for every user.
    if (::geteuid() != 0) GTEST_SKIP() << "a device node needs root to make";
    // The last pass of the loop left a regular maps file and a FIFO as mem, so mem alone needs
    // replacing.
    fs::remove(dir / "mem");
    ASSERT_EQ(::mknod((dir / "mem").c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0) << std::strerror(errno);
    support::testing::FsTrace trace;
    auto it = memscan_process(kPid, false, root());
    ASSERT_FALSE(it);
    EXPECT_EQ(it.error().display(), "Not a regular file");
    EXPECT_EQ(trace.opens_of(dir / "mem"), 0u);
}

TEST_F(MemscanFixture, OneScanStopsAfterSixtyFourFindings) {
    std::string maps;
    std::map<std::uint64_t, std::string> chunks;
    // Seventy regions of 0x2000 bytes, 0x4000 apart, leave six beyond the limit of 64. They also
    // keep the mem file going past the last reported region, so every reported read is a full one.
    for (std::uint64_t i = 0; i < 70; ++i) {
        const std::uint64_t start = 0x100000 + i * 0x4000;
        maps += anon_line(start, start + 0x2000);
        chunks.emplace(start, kMagic);
    }
    add(maps, chunks);
    for (bool quiet : {false, true}) {
        SCOPED_TRACE(quiet);
        CaptureLog log;
        auto it = memscan_process(kPid, quiet, root());
        ASSERT_THAT(it, IsOk());
        std::size_t findings = 0;
        while (auto f = scan_process_memory(*it)) {
            EXPECT_EQ(decoded_size(*f->bytes), 0x2000u);
            ++findings;
        }
        EXPECT_EQ(findings, 64u);
        // A stopped iterator stays stopped, and asking again must not repeat the warning counted
        // next.
        EXPECT_FALSE(scan_process_memory(*it));
        EXPECT_EQ(count_level(log, Level::Warn), 1u);
        // 64 findings of 8192 bytes make 524288.
        EXPECT_TRUE(log.contains(Level::Warn, "Memory scan of 4242 stopped after 64 findings and 524288 bytes"));
        // Quiet mode drops the message for each finding but keeps the warning that the scan was
        // cut short.
        EXPECT_EQ(count_level(log, Level::Info), quiet ? 0u : 64u);
        const auto records = log.records();
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back().level, Level::Warn);
    }
}

TEST_F(MemscanFixture, OneScanCarriesAtMostTwoHundredFiftySixMebibytesReadInAll) {
    struct Case {
        bool short_region_first;  // a 16 MiB region whose mem ends 100 bytes in
        std::uint64_t bytes;      // read in all
        std::string warning;
    };
    // 268435456 is 256 MiB. In the second case 25 x 10 MiB and 100 bytes are already spent, so 6
    // MiB more would pass the bound by just those 100 bytes.
    const std::vector<Case> cases = {
        // 25 x 10 MiB + 6 MiB is exactly the bound; the 8 KiB region after it is not read.
        {false, MEMSCAN_MAX_SCAN_BYTES, "Memory scan of 4242 stopped after 26 findings and 268435456 bytes"},
        // The short region counts the 100 bytes read, not 10 MiB: all 25 large regions fit, the 6 MiB one does not.
        {true, 25 * MEMSCAN_MAX_READ + 100, "Memory scan of 4242 stopped after 26 findings and 262144100 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.warning);
        fs::remove_all(tmp / "proc");
        std::string maps;
        std::map<std::uint64_t, std::string> chunks;
        if (c.short_region_first) {
            // The highest offset of the sparse mem, so the file ends 100 bytes into it.
            maps += anon_line(0x2000000000, 0x2000000000 + (16ull << 20));
            chunks.emplace(0x2000000000, region_pattern(100));
        }
        std::uint64_t start = 0x1000000000;
        // Appends a region to maps and writes only its four magic bytes to mem, so the file stays
        // sparse. The step of 32 MiB is larger than any region used here, so none overlap.
        auto region = [&](std::uint64_t size) {
            maps += anon_line(start, start + size);
            chunks.emplace(start, kMagic);
            start += 32ull << 20;
        };
        for (int i = 0; i < 25; ++i) region(16ull << 20);
        region(6ull << 20);
        // Remembers where the closing 8 KiB region starts, to prove later that it was not
        // reported.
        const std::uint64_t last = start;
        region(8192);
        add(maps, chunks);

        CaptureLog log;
        // Quiet mode silences the finding messages, which leaves the warning as the single record
        // expected below.
        auto it = memscan_process(kPid, true, root());
        ASSERT_THAT(it, IsOk());
        std::size_t findings = 0;
        std::uint64_t bytes = 0;
        std::string last_address;
        // Findings are measured and dropped one at a time, since 10 MiB take nearly 14 million
        // characters of Base64 and keeping them all would use several hundred megabytes.
        while (auto f = scan_process_memory(*it)) {
            ++findings;
            bytes += decoded_size(*f->bytes);
            last_address = *f->address;
        }
        EXPECT_EQ(findings, 26u);
        EXPECT_EQ(bytes, c.bytes);
        // In the second case 8 KiB would still fit under the bound, yet the scan ends at the first
        // region that does not fit and does not look for smaller ones.
        EXPECT_NE(last_address, fmt::format("0x{:x}", last));
        EXPECT_TRUE(log.contains(Level::Warn, c.warning));
        EXPECT_EQ(log.records().size(), 1u);
    }
}

// A helper process with the regions `specs` ask for (see memory_helper.cpp);
// one printed line per region.
struct HelperRun {
    // Starts the helper and waits for its lines, with one deadline of 20 seconds shared by all of
    // them. A line that does not come is replaced by an error text, so lines has one entry for
    // each spec and can be indexed without a check.
    explicit HelperRun(const std::vector<std::string>& specs)
        : child(ZORV_MEMORY_HELPER, argv(specs), support::testing::ChildOptions{{}, true}) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (std::size_t i = 0; i < specs.size(); ++i) lines.push_back(child.next_line(deadline).value_or("error: no line"));
    }
    // This body runs before the members are destroyed, so the helper's input is closed before
    // child itself goes away. The object must outlive the scan of its memory.
    ~HelperRun() { child.close_stdin(); }
    // Static because the constructor calls it while the object is still being built. It takes a
    // copy, so inserting the program name leaves the caller's specs alone.
    static std::vector<std::string> argv(std::vector<std::string> specs) {
        specs.insert(specs.begin(), "memory_helper");
        return specs;
    }
    std::uint32_t pid() const { return static_cast<std::uint32_t>(child.pid()); }

    support::testing::Child child;
    std::vector<std::string> lines;
};

// The helper's findings, or a reason to skip.
std::expected<std::vector<SurveyMemScan>, std::string> scan_helper(const HelperRun& helper, bool quiet) {
    // Without a root argument the scan works on the real system.
    auto it = memscan_process(helper.pid(), quiet);
    if (!it) {
        const auto code = it.error().raw_os_error();
        // Missing permission comes back as an error text that callers turn into a skip. Any other
        // failure marks the test as failed and returns an empty list.
        if (code == EACCES || code == EPERM) return std::unexpected("reading another process's memory: " + it.error().display());
        ADD_FAILURE() << it.error().display();
        return std::vector<SurveyMemScan>{};
    }
    std::vector<SurveyMemScan> found;
    while (auto f = scan_process_memory(*it)) found.push_back(std::move(*f));
    return found;
}

TEST(MemscanRealProcess, FindsTheElfImageInAnExecutableAnonymousRegionOnly) {
    TempDir tmp;
    const fs::path file = tmp.write("image.so", region_pattern(1 << 16));
    // Only the first region is executable, anonymous and starts with the magic. Each of the others
    // misses one of these: execute permission, being anonymous, or the header.
    HelperRun helper({"65536:rwx:elf", "65536:r:elf", "file:" + file.string(), "65536:rwx:plain"});
    ASSERT_TRUE(helper.child.started());
    for (const auto& line : helper.lines)
        if (!line.starts_with("0x")) GTEST_SKIP() << "the helper could not map a region: " << line;

    CaptureLog log;
    auto found = scan_helper(helper, false);
    if (!found) GTEST_SKIP() << found.error();
    ASSERT_EQ(found->size(), 1u);
    const SurveyMemScan& f = (*found)[0];
    // Compared as text, so the helper has to print its address in the same form as the finding.
    EXPECT_EQ(f.address, helper.lines[0]);
    EXPECT_EQ(f.pid, helper.pid());
    EXPECT_EQ(f.protection, "rwxp");
    EXPECT_EQ(f.method, MemscanMethod::BinaryHeader);
    EXPECT_EQ(support::base64_decode(*f.bytes), region_pattern(1 << 16));
    EXPECT_TRUE(log.contains(Level::Info, fmt::format("Found Elf Injection in {} at {} of 65536 bytes", helper.pid(),
                                                      helper.lines[0])));

    CaptureLog quiet;
    found = scan_helper(helper, true);
    // The first scan has shown that reading is permitted, so a failure here is a real one and no
    // reason to skip.
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size(), 1u);
    EXPECT_TRUE(quiet.records().empty());
}

TEST(MemscanRealProcess, ANamedAnonymousRegionIsExamined) {
    // The name contains a blank, so it spans two words in the maps line and the parser has to look
    // beyond the sixth column's first word.
    HelperRun helper({"65536:rwx:elf:injected code"});
    ASSERT_TRUE(helper.child.started());
    if (!helper.lines[0].starts_with("0x"))
        GTEST_SKIP() << "the kernel does not name anonymous memory here: " << helper.lines[0];
    auto found = scan_helper(helper, true);
    if (!found) GTEST_SKIP() << found.error();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].address, helper.lines[0]);
}

TEST(MemscanRealProcess, ALargeRegionGivesItsFirstTenMebibytes) {
    struct Case {
        std::string spec;
        std::string message;
    };
    // 4294967296 is 2^32, which would turn into 0 in a 32-bit size.
    for (const Case& c : {Case{"16777216:rwx:elf", "of 16777216 bytes"}, Case{"4294967296:rwx:elf", "of 4294967296 bytes"}}) {
        SCOPED_TRACE(c.spec);
        if constexpr (sizeof(void*) < 8) {
            if (c.spec.starts_with("4294967296")) GTEST_SKIP() << "a 4 GiB region needs a 64-bit address space";
        }
        // A new helper for each case, so the previous region is gone before the next one is
        // mapped.
        HelperRun helper({c.spec});
        ASSERT_TRUE(helper.child.started());
        if (!helper.lines[0].starts_with("0x")) GTEST_SKIP() << "the helper could not map " << c.spec << ": " << helper.lines[0];
        CaptureLog log;
        auto found = scan_helper(helper, false);
        if (!found) GTEST_SKIP() << found.error();
        ASSERT_EQ(found->size(), 1u);
        const auto bytes = support::base64_decode(*(*found)[0].bytes);
        ASSERT_TRUE(bytes);
        // Here the whole 10 MiB can be compared, because the helper fills its region with the
        // pattern where the fixture file has holes.
        EXPECT_EQ(*bytes, region_pattern(MEMSCAN_MAX_READ));
        EXPECT_TRUE(log.contains(Level::Info, fmt::format("Found Elf Injection in {} at {} {}", helper.pid(),
                                                          helper.lines[0], c.message)));
    }
}

}  // namespace
}  // namespace linux_survey::memscan
