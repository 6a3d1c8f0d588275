// The process-memory reader of YARA's process scans: the region list, block
// reads on fixture trees (maps, sparse mem, pagemap, map_files), and the
// real helper process with its traps.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platforms/linux/tests/proc_fixture.hpp"
#include "response/yara_process_memory.hpp"
#include "support/testing/test_support.hpp"

namespace yara_memory_testing {

namespace fs = std::filesystem;
using response::yara::MemoryRegion;
using response::yara::PROCESS_BLOCK_SIZE;
using response::yara::ProcessMemory;
using support::testing::TempDir;

// Flag bits of a 64-bit pagemap entry: bit 63 for a page in RAM, bit 62 for one in swap, bit 61
// for a file page or shared anonymous page. The tests set one at a time, since each alone must
// make a page count as in use.
constexpr std::uint64_t PRESENT = std::uint64_t{1} << 63;
constexpr std::uint64_t SWAPPED = std::uint64_t{1} << 62;
constexpr std::uint64_t FILE_PAGE = std::uint64_t{1} << 61;

// Asked at run time because pagemap has one entry per page of the running kernel, and the page
// size differs between machines.
std::uint64_t page_size() { return static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)); }

std::string filled(std::size_t size, char c) { return std::string(size, c); }

// A fixture /proc/<pid> under a temporary root.
class ProcessMemoryFixture : public ::testing::Test {
protected:
    // No such process has to exist: the number only names a directory under the temporary root.
    static constexpr std::int32_t PID = 4242;

    // The prefix makes attach look for proc/<pid> under the temporary directory instead of the
    // real /proc.
    support::HostRoot root() const {
        support::HostRoot r;
        r.prefix = tmp.path();
        return r;
    }
    fs::path dir() const { return tmp / "proc" / std::to_string(PID); }

    // Tests call this before set_pagemap, which creates its file but not the process directory
    // around it.
    void set_maps(const std::string& maps) const {
        proc_testing::add_proc(tmp, std::to_string(PID), proc_testing::FakeProc{.maps = maps});
    }
    // Keys are process addresses, as an offset in mem is the address itself. An empty map is still
    // worth passing, because attach fails when there is no mem at all.
    void set_mem(const std::map<std::uint64_t, std::string>& chunks) const {
        proc_testing::write_sparse_mem(tmp, std::to_string(PID), chunks);
    }
    // Entries by page address.
    void set_pagemap(const std::map<std::uint64_t, std::uint64_t>& entries) const {
        const fs::path path = dir() / "pagemap";
        // Truncating means each call replaces all earlier entries. An empty map leaves an empty
        // pagemap, which reads as "no page in use" and is not the same as having no pagemap.
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
        // A failed ASSERT returns from this helper only, and it needs a void return type to
        // compile.
        ASSERT_GE(fd, 0);
        for (const auto& [address, entry] : entries) {
            // Each entry takes 8 bytes at the index of its page. With 4096-byte pages, address
            // 0x10001000 is page 0x10001 and its entry goes to offset 0x80008. Pages left out
            // become holes, which read as zero and so as not in use.
            ASSERT_EQ(::pwrite(fd, &entry, sizeof entry, static_cast<off_t>(address / page_size() * 8)),
                      static_cast<ssize_t>(sizeof entry));
        }
        ::close(fd);
    }
    // map_files/<name> holding `chunks` at their offsets (sparse).
    void set_map_file(const std::string& name, const std::map<std::uint64_t, std::string>& chunks) const {
        // The name must be the mapping's range in hexadecimal without leading zeros, as the kernel
        // names these entries.
        fs::create_directories(dir() / "map_files");
        const fs::path path = dir() / "map_files" / name;
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        for (const auto& [offset, bytes] : chunks) {
            ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
                      static_cast<ssize_t>(bytes.size()));
        }
        ::close(fd);
    }

    // It throws because ASSERT cannot be used in a function that returns a value; GoogleTest
    // reports the exception as a failure. Tests that change a fixture file attach again
    // afterwards, so none depends on whether an attached reader notices the change.
    ProcessMemory attach() const {
        auto memory = ProcessMemory::attach(root(), PID);
        if (!memory) throw std::runtime_error("attach failed");
        return std::move(*memory);
    }

    // The block as text, or nothing when it is skipped.
    static std::optional<std::string> block(ProcessMemory& memory, std::size_t region, std::uint64_t offset,
                                            std::size_t size) {
        // The region is given by its place in the list, and at() throws if the list is shorter
        // than the test expects.
        const MemoryRegion& r = memory.regions().at(region);
        const std::uint8_t* data = memory.read_block(r, r.start + offset, size);
        if (!data) return std::nullopt;
        // The bytes are copied because the reader uses one buffer again for later blocks, and
        // tests compare results after further reads.
        return std::string(reinterpret_cast<const char*>(data), size);
    }

    TempDir tmp;
};

TEST_F(ProcessMemoryFixture, TheRegionListIsEveryParsableMapsLineInOrder) {
    // With its slash the path has 70001 characters, more than 64 KiB. Its line at 7f0000003000 has
    // no entry in the expected list, but the lines after it must still be read correctly.
    const std::string long_path = "/" + std::string(70000, 'p');
    // After the long path come lines that must be dropped: a start that is not hexadecimal, a
    // range without an end, one with two dashes, an empty range, a reversed one, one with a 0x
    // prefix and a blank line. The last line has no newline and must still count.
    set_maps(
        "00400000-00452000 r-xp 00000000 08:01 1234 /usr/bin/tool\n"
        "01000000-01021000 rw-p 00000000 00:00 0 [heap]\n"
        "7f0000000000-7f0000001000 rw-p 00000000 00:00 0\n"
        "7f0000001000-7f0000002000 rw-p 00000000 00:00 0 [anon:jit code]\n"
        "7f0000002000-7f0000003000 r--s 00001000 00:05 77 /tmp/with space (deleted)\n"
        "7f0000003000-7f0000004000 r--p 00000000 00:05 78 " + long_path + "\n"
        "zz-7f0000005000 r--p 00000000 00:00 0\n"
        "7f0000005000 r--p 00000000 00:00 0\n"
        "7f0000005000-7f0000006000-7f0000007000 r--p 00000000 00:00 0\n"
        "7f0000006000-7f0000006000 r--p 00000000 00:00 0\n"
        "7f0000008000-7f0000007000 r--p 00000000 00:00 0\n"
        "0x7f0000008000-7f0000009000 r--p 00000000 00:00 0\n"
        "\n"
        "7ffc00000000-7ffc00021000 rw-p 00000000 00:00 0 [stack]\n"
        "ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0 [vsyscall]");
    set_mem({});
    const ProcessMemory memory = attach();

    struct Expected {
        std::uint64_t start, end;
        bool file;
    };
    // Only names that start with a slash count as file-backed, even with spaces or " (deleted)" in
    // them. Bracketed names such as [heap] or [anon:jit code] and nameless mappings do not.
    const std::vector<Expected> expected = {
        {0x400000, 0x452000, true},
        {0x1000000, 0x1021000, false},
        {0x7f0000000000, 0x7f0000001000, false},
        {0x7f0000001000, 0x7f0000002000, false},
        {0x7f0000002000, 0x7f0000003000, true},
        {0x7ffc00000000, 0x7ffc00021000, false},
        {0xffffffffff600000, 0xffffffffff601000, false},
    };
    // This has to be an ASSERT, since the loop below indexes the region list by the expected
    // count.
    ASSERT_EQ(memory.regions().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(memory.regions()[i].start, expected[i].start);
        EXPECT_EQ(memory.regions()[i].end, expected[i].end);
        EXPECT_EQ(memory.regions()[i].file_backed, expected[i].file);
    }
}

// Each case spoils one condition and leaves the others intact, so a refusal can be put down to
// that condition.
TEST_F(ProcessMemoryFixture, AttachGivesNothingWithoutPidMapsOrMem) {
    struct Case {
        const char* name;
        std::int32_t pid;
        bool maps, mem;
        const char* fifo;  // leaf made a FIFO (it must be refused, not opened)
    };
    // In the FIFO cases the flag for that leaf is false, so no regular file takes the name before
    // mkfifo needs it. PID + 1 has no directory under the root.
    for (const Case& c : {Case{"pid 0", 0, true, true, nullptr}, Case{"pid -1", -1, true, true, nullptr},
                          Case{"no process", PID + 1, true, true, nullptr},
                          Case{"no maps", PID, false, true, nullptr}, Case{"no mem", PID, true, false, nullptr},
                          Case{"maps a FIFO", PID, false, true, "maps"}, Case{"mem a FIFO", PID, true, false, "mem"}}) {
        SCOPED_TRACE(c.name);
        TempDir fresh;
        const fs::path proc = fresh / "proc" / std::to_string(PID);
        fs::create_directories(proc);
        if (c.maps) fresh.write(proc / "maps", "00400000-00401000 r--p 00000000 00:00 0\n");
        if (c.mem) fresh.write(proc / "mem", "");
        if (c.fifo) {
            ASSERT_EQ(::mkfifo((proc / c.fifo).c_str(), 0600), 0);
        }
        support::HostRoot r;
        r.prefix = fresh.path();
        // Mirror the fixture under pids 0 and -1 too: only the pid check may refuse them.
        for (const char* other : {"0", "-1"}) fs::create_directory_symlink(proc, fresh / "proc" / other);
        // For the FIFO cases, returning at all is part of the check, since a plain blocking open
        // would wait for a writer.
        EXPECT_FALSE(ProcessMemory::attach(r, c.pid).has_value());
    }
}

TEST_F(ProcessMemoryFixture, AMapsFileWithoutRegionsAttachesWithNone) {
    // A kernel thread or a zombie: maps and mem open, maps is empty.
    set_maps("");
    // An empty mem is enough to attach. Without the file this would be the "no mem" case above,
    // which fails.
    set_mem({});
    const ProcessMemory memory = attach();
    EXPECT_TRUE(memory.regions().empty());
}

TEST_F(ProcessMemoryFixture, OnlyPagesInUseAreReadFromMemTheRestIsZeros) {
    const std::uint64_t page = page_size();
    const std::uint64_t base = 0x10000000;
    set_maps(fmt::format("{:x}-{:x} rw-p 00000000 00:00 0\n", base, base + 5 * page));
    // mem holds bytes on every page; only those pagemap marks may show.
    set_mem({{base, filled(page, 'a') + filled(page, 'b') + filled(page, 'c') + filled(page, 'd') +
                        filled(page, 'e')}});
    // Pages 0 and 2 get no entry, and each of the other three carries a different flag.
    set_pagemap({{base + page, PRESENT}, {base + 3 * page, SWAPPED}, {base + 4 * page, FILE_PAGE}});
    ProcessMemory memory = attach();

    // The zeros on pages 0 and 2 show that pagemap decided, because mem holds 'a' and 'c' there.
    EXPECT_EQ(block(memory, 0, 0, 5 * page),
              filled(page, 0) + filled(page, 'b') + filled(page, 0) + filled(page, 'd') + filled(page, 'e'));
    // A block that starts and ends inside pages.
    EXPECT_EQ(block(memory, 0, page - 2, 4), std::string("\0\0bb", 4));
    // No page in use: an all-zero block, skipped.
    EXPECT_EQ(block(memory, 0, 2 * page, page), std::nullopt);
    // Page 0 lies before the first entry written, in a hole of the pagemap file, and is skipped in
    // the same way.
    EXPECT_EQ(block(memory, 0, 0, page), std::nullopt);
}

// Each source has its own letters, so the result shows where every page came from: 'x' for file
// bytes before the mapping's offset, 'f' and "tail" for the mapped part, and 'M', 'm' and 'n' for
// mem.
TEST_F(ProcessMemoryFixture, AFileBackedRegionReadsItsMappedObjectAtTheMappingsOffset) {
    const std::uint64_t page = page_size();
    // maps pads addresses to eight digits; map_files names them unpadded.
    set_maps(fmt::format("00400000-{:08x} r--p {:08x} 08:01 99 /usr/lib/libx.so\n", 0x400000 + 3 * page, 2 * page));
    set_map_file(fmt::format("400000-{:x}", 0x400000 + 3 * page),
                 {{0, filled(2 * page, 'x')}, {2 * page, filled(2 * page, 'f') + "tail"}});
    // A private page written by the process: mem has its copy.
    set_mem({{0x400000, filled(page, 'M') + filled(page, 'm') + filled(page, 'n')}});
    // Only the middle page is in use, so it alone may come from mem.
    set_pagemap({{0x400000 + page, PRESENT}});
    ProcessMemory memory = attach();

    // File from offset 2 pages: 'f' x 2 pages, then "tail" and zeros past its end; page 1 from mem.
    std::string want = filled(page, 'f') + filled(page, 'm') + "tail" + filled(page - 4, 0);
    // The file offset is the mapping's offset plus the distance into the region. With 4096-byte
    // pages, address 0x402000 is 0x2000 into the region and reads file offset 0x4000, where "tail"
    // begins.
    EXPECT_EQ(block(memory, 0, 0, 3 * page), want);
    // A later block of the same region, inside a page.
    EXPECT_EQ(block(memory, 0, 2 * page, 6), std::string("tail\0\0", 6));
    // With the file behind it, a block with no page in use is still read.
    EXPECT_EQ(block(memory, 0, 0, page), filled(page, 'f'));
}

// Blocks of two regions are read in turn, each filling its pages from a different source, so bytes
// left from the block before would show as the wrong letter.
TEST_F(ProcessMemoryFixture, TheReusedBufferCarriesNothingOver) {
    const std::uint64_t page = page_size();
    set_maps(fmt::format("00400000-{:08x} r--p 00000000 08:01 99 /usr/lib/libx.so\n"
                         "10000000-{:x} rw-p 00000000 00:00 0\n",
                         0x400000 + 2 * page, 0x10000000 + 2 * page));
    set_map_file(fmt::format("400000-{:x}", 0x400000 + 2 * page), {{0, filled(2 * page, 'f')}});
    set_mem({{0x10000000, filled(2 * page, 'a')}});
    set_pagemap({{0x10000000 + page, PRESENT}});
    ProcessMemory memory = attach();

    // This fills the buffer with 'f', so that a page not cleared for the next block would be seen.
    ASSERT_EQ(block(memory, 0, 0, 2 * page), filled(2 * page, 'f'));
    // Page 0 is not in use and has no file behind it, so nothing is read over it and the zeros
    // must be written on purpose.
    EXPECT_EQ(block(memory, 1, 0, 2 * page), filled(page, 0) + filled(page, 'a'));
    ASSERT_EQ(block(memory, 0, 0, 2 * page), filled(2 * page, 'f'));
}

// The check must look at what map_files leads to, not only at the path in maps: in the device case
// maps names the FIFO while the link points to /dev/zero.
TEST_F(ProcessMemoryFixture, AMappedObjectThatIsAFifoOrDeviceIsNeverOpened) {
    const std::uint64_t page = page_size();
    const std::string range = fmt::format("400000-{:x}", 0x400000 + 2 * page);
    struct Case {
        const char* name;
        std::string target;
    };
    const fs::path fifo = tmp / "trap (deleted)";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const Case& c : {Case{"FIFO", fifo.string()}, Case{"device", "/dev/zero"}}) {
        SCOPED_TRACE(c.name);
        // maps names the FIFO by its path; map_files leads to it too.
        set_maps(fmt::format("00400000-{:08x} r--s 00000000 00:05 7 {}\n", 0x400000 + 2 * page, fifo.string()));
        // The link of the case before has the same name, and create_symlink fails if it still
        // exists.
        fs::remove_all(dir() / "map_files");
        fs::create_directories(dir() / "map_files");
        fs::create_symlink(c.target, dir() / "map_files" / range);
        set_mem({{0x400000, filled(2 * page, 'm')}});
        set_pagemap({});
        ProcessMemory memory = attach();
        // Nothing behind it and no page in use: skipped, not read whole from mem.
        EXPECT_EQ(block(memory, 0, 0, 2 * page), std::nullopt);

        set_pagemap({{0x400000 + page, PRESENT}});
        memory = attach();
        // Refusing the object does not lose the region: the page in use still comes from mem, and
        // the other stays zero.
        EXPECT_EQ(block(memory, 0, 0, 2 * page), filled(page, 0) + filled(page, 'm'));
    }
}

// When the reader cannot tell which pages are in use, or cannot get at the mapped file, it falls
// back to mem for the whole block.
TEST_F(ProcessMemoryFixture, WithoutPagemapOrMapFilesTheBlockIsReadWholeFromMem) {
    const std::uint64_t page = page_size();
    set_maps(fmt::format("00400000-{:08x} r--p 00000000 08:01 99 /usr/lib/libx.so\n"
                         "10000000-{:x} rw-p 00000000 00:00 0\n",
                         0x400000 + 2 * page, 0x10000000 + 2 * page));
    // mem holds 'm' where the mapped file holds 'f', so the letter tells which of the two was
    // read.
    set_mem({{0x400000, filled(2 * page, 'm')}, {0x10000000, filled(2 * page, 'a')}});

    // No pagemap: both regions whole from mem.
    {
        set_map_file(fmt::format("400000-{:x}", 0x400000 + 2 * page), {{0, filled(2 * page, 'f')}});
        ProcessMemory memory = attach();
        // The mapped file is there but not used: without pagemap nothing says which pages the
        // process has changed, and mem has the current bytes for all of them.
        EXPECT_EQ(block(memory, 0, 0, 2 * page), filled(2 * page, 'm'));
        EXPECT_EQ(block(memory, 1, 0, 2 * page), filled(2 * page, 'a'));
    }
    // A pagemap but no map_files: the file-backed region whole from mem,
    // the anonymous one by its pagemap.
    {
        fs::remove_all(dir() / "map_files");
        set_pagemap({});
        ProcessMemory memory = attach();
        // A missing map_files entry leads to mem, while an entry that is a FIFO or device, as in
        // the test before, gives nothing for unused pages.
        EXPECT_EQ(block(memory, 0, 0, 2 * page), filled(2 * page, 'm'));
        // The empty pagemap marks no page in use, so the 'a' bytes in mem are not read.
        EXPECT_EQ(block(memory, 1, 0, 2 * page), std::nullopt);
    }
}

TEST_F(ProcessMemoryFixture, AFailedReadSkipsTheBlock) {
    const std::uint64_t page = page_size();
    set_maps(fmt::format("10000000-{:x} rw-p 00000000 00:00 0\n", 0x10000000 + 2 * page));
    // mem ends halfway through the page that pagemap marks present.
    set_mem({{0x10000000, filled(page / 2, 'a')}});
    set_pagemap({{0x10000000, PRESENT}});
    ProcessMemory memory = attach();
    // With 4096-byte pages only 2048 bytes of the page can be read. The whole block is given up
    // rather than handed over with a part missing.
    EXPECT_EQ(block(memory, 0, 0, 2 * page), std::nullopt);
    // Without pagemap the reader takes the other path, one read of the whole block from mem, which
    // falls short in the same way.
    fs::remove(dir() / "pagemap");
    memory = attach();
    EXPECT_EQ(block(memory, 0, 0, 2 * page), std::nullopt);
}

// The region base and the file offset both have zero in their low 32 bits, so a value cut to 32
// bits anywhere would point to the start of the file.
TEST_F(ProcessMemoryFixture, AddressesAndOffsetsAre64Bit) {
    const std::uint64_t page = page_size();
    // A region above 4 GiB, two blocks long; its file mapped at an offset above 4 GiB.
    const std::uint64_t base = 0x1000000000;  // 64 GiB
    // One full block and two pages more, so that the reads below also use an offset of
    // PROCESS_BLOCK_SIZE into the region.
    const std::uint64_t size = PROCESS_BLOCK_SIZE + 2 * page;
    const std::uint64_t file_offset = std::uint64_t{5} << 32;
    // The second region starts where the first ends, so the address they share must belong to the
    // second one only.
    set_maps(fmt::format("{:x}-{:x} rw-p 00000000 00:00 0\n"
                         "{:x}-{:x} r--p {:x} 08:01 99 /data/big\n",
                         base, base + size, base + size, base + 2 * size, file_offset));
    set_mem({{base + PROCESS_BLOCK_SIZE + page, "second block" + filled(page - 12, 's')}});
    set_pagemap({{base + PROCESS_BLOCK_SIZE + page, PRESENT}});
    // The file ends just past 20 GiB but is written sparsely, so it takes almost no disk space
    // where the file system supports holes.
    set_map_file(fmt::format("{:x}-{:x}", base + size, base + 2 * size),
                 {{file_offset + PROCESS_BLOCK_SIZE, "file's second block"}});
    ProcessMemory memory = attach();
    ASSERT_EQ(memory.regions().size(), 2u);

    // The only page in use lies in the second block, so the first is skipped.
    EXPECT_EQ(block(memory, 0, 0, static_cast<std::size_t>(PROCESS_BLOCK_SIZE)), std::nullopt);
    const auto second = block(memory, 0, PROCESS_BLOCK_SIZE, 2 * page);
    // An ASSERT, because the lines below dereference the optional.
    ASSERT_TRUE(second);
    EXPECT_EQ(second->substr(page, 12), "second block");
    EXPECT_EQ(second->substr(0, page), filled(page, 0));
    EXPECT_EQ(block(memory, 1, PROCESS_BLOCK_SIZE, 19), "file's second block");
}

// File offsets are signed 64-bit numbers, so 2 to the power 63 is the first address that does not
// fit one. Such regions stay in the list, and only reading them gives nothing.
TEST_F(ProcessMemoryFixture, BlocksAtOrAbove2To63AndOutOfRangeRequestsGiveNothing) {
    const std::uint64_t page = page_size();
    set_maps(fmt::format("10000000-{:x} rw-p 00000000 00:00 0\n"
                         "8000000000000000-8000000000001000 r--p 00000000 00:00 0\n"
                         "ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0 [vsyscall]\n",
                         0x10000000 + 2 * page));
    set_mem({{0x10000000, filled(2 * page, 'a')}});
    // Without pagemap every block would be read whole from mem.
    ProcessMemory memory = attach();
    ASSERT_EQ(memory.regions().size(), 3u);
    // Shows that reading whole from mem works here, so the empty results below come from the
    // addresses and not from a broken fixture.
    ASSERT_EQ(block(memory, 0, 0, 2 * page), filled(2 * page, 'a'));
    EXPECT_EQ(block(memory, 1, 0, 0x1000), std::nullopt);
    EXPECT_EQ(block(memory, 2, 0, 0x1000), std::nullopt);

    // The region is two pages long. The requests below are an empty one, one that begins a byte
    // too early, one that begins at the end, one that runs a page past the end and one larger than
    // a block.
    const MemoryRegion& r = memory.regions()[0];
    EXPECT_EQ(memory.read_block(r, r.start, 0), nullptr);
    EXPECT_EQ(memory.read_block(r, r.start - 1, 2), nullptr);
    EXPECT_EQ(memory.read_block(r, r.end, 1), nullptr);
    EXPECT_EQ(memory.read_block(r, r.start + page, 2 * page), nullptr);
    EXPECT_EQ(memory.read_block(r, r.start, static_cast<std::size_t>(PROCESS_BLOCK_SIZE) + 1), nullptr);
    // A region that is not one of its own.
    EXPECT_EQ(memory.read_block(MemoryRegion{.start = 0x20000000, .end = 0x20001000}, 0x20000000, 16), nullptr);
}

}  // namespace yara_memory_testing
