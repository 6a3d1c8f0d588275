// The process-memory reader on a real process: the helper maps a file and
// anonymous memory holding markers and sets the traps a hostile process can
// set (a FIFO where maps names its deleted file, a page made PROT_NONE after
// it was written, huge untouched reservations).
#include <fcntl.h>
#include <sys/stat.h>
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
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "response/tests/yara_process_helper.hpp"
#include "response/yara_process_memory.hpp"
#include "support/host.hpp"
#include "support/testing/test_support.hpp"

namespace yara_helper_testing {

namespace fs = std::filesystem;
using response::yara::PROCESS_BLOCK_SIZE;
using response::yara::ProcessMemory;
using response_testing::MemoryHelper;
using support::testing::TempDir;

// Every address where `needle` lies wholly inside one block.
std::vector<std::uint64_t> find_in_blocks(ProcessMemory& memory, std::string_view needle) {
    std::vector<std::uint64_t> found;
    for (const auto& region : memory.regions()) {
        // Blocks start at region.start and follow one another without overlap, so a needle cut by
        // a block boundary is not found. The markers in these tests lie near the start of their
        // mappings.
        for (std::uint64_t base = region.start; base < region.end;) {
            const auto size = static_cast<std::size_t>(std::min(PROCESS_BLOCK_SIZE, region.end - base));
            // A null result is a skipped block, which is normal for untouched memory, so the
            // search goes on with the next one.
            if (const std::uint8_t* data = memory.read_block(region, base, size)) {
                const std::string_view bytes(reinterpret_cast<const char*>(data), size);
                // Searching again from at + 1 also reports overlapping matches, so a marker that
                // shows up twice cannot pass for a single hit.
                for (auto at = bytes.find(needle); at != std::string_view::npos; at = bytes.find(needle, at + 1)) {
                    found.push_back(base + at);
                }
            }
            // The last block is cut to what is left of the region, so this step lands exactly on
            // region.end.
            base += size;
        }
    }
    return found;
}

// Call this only after skip_reason() has passed. Base 16 accepts the "0x" prefix, but it would
// also read "error: no line" as 0xe, because parsing takes the leading "e" and stops there.
std::uint64_t address_of(const std::string& line) { return std::stoull(line, nullptr, 16); }

// Comparing whole result lists checks two things at once: the marker is found at its address, and
// no second copy turns up elsewhere in the helper's memory.
TEST(YaraProcessMemoryHelper, MarkersAreFoundWhereTheyLieAndNowhereElse) {
    TempDir tmp;
    const std::string file_marker = "file marker 5f0e-41c9";
    const std::string anon_marker = "anon marker 9a2d-07b3";
    const std::string hidden_marker = "hidden marker c81f-6e25";
    // The file marker on the file's third page; mapped from its second page.
    const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    std::string content(4 * page, '.');
    // The mapping starts one page into the file, so the marker lies at page + 100 from the
    // mapping's start. With 4096-byte pages that is file offset 8292 and mapping offset 4196.
    content.replace(2 * page + 100, file_marker.size(), file_marker);
    const fs::path file = tmp.write("mapped.bin", content);

    MemoryHelper helper({"file:" + std::to_string(page) + ":" + file.string(), "anon:" + MemoryHelper::hex(anon_marker),
                         "hidden:" + MemoryHelper::hex(hidden_marker)});
    if (auto reason = helper.skip_reason()) GTEST_SKIP() << *reason;

    auto memory = ProcessMemory::attach(support::HostRoot::real(), helper.pid());
    ASSERT_TRUE(memory);
    EXPECT_EQ(find_in_blocks(*memory, file_marker),
              std::vector<std::uint64_t>{address_of(helper.lines[0]) + page + 100});
    EXPECT_EQ(find_in_blocks(*memory, anon_marker), std::vector<std::uint64_t>{address_of(helper.lines[1])});
    // The page is no longer readable by the helper itself, yet its bytes must still be found.
    EXPECT_EQ(find_in_blocks(*memory, hidden_marker), std::vector<std::uint64_t>{address_of(helper.lines[2])});
}

// The mapped file is gone and a FIFO stands under the very name that maps shows for it. The marker
// must still be found through the mapping, without following that name.
TEST(YaraProcessMemoryHelper, AFifoWhereMapsNamesTheDeletedFileIsNeverOpened) {
    TempDir tmp;
    const std::string file_marker = "trapped file marker 33d1";
    const std::string anon_marker = "anon marker beside the trap 8e04";
    const fs::path file = tmp.write("victim.so", std::string(100, '.') + file_marker + std::string(5000, '.'));

    MemoryHelper helper({"trap:0:" + file.string(), "anon:" + MemoryHelper::hex(anon_marker)});
    if (auto reason = helper.skip_reason()) GTEST_SKIP() << *reason;
    struct stat st {};
    // Linux adds " (deleted)" to the path of an unlinked mapped file, so the trap only works if
    // the FIFO has exactly this name. These checks keep the test from passing with no trap in
    // place.
    ASSERT_EQ(::stat((file.string() + " (deleted)").c_str(), &st), 0);
    ASSERT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_TRUE(support::testing::wait_for_mapping(helper.pid(), file.string() + " (deleted)"));

    const auto started = std::chrono::steady_clock::now();
    auto memory = ProcessMemory::attach(support::HostRoot::real(), helper.pid());
    ASSERT_TRUE(memory);
    EXPECT_EQ(find_in_blocks(*memory, file_marker), std::vector<std::uint64_t>{address_of(helper.lines[0]) + 100});
    EXPECT_EQ(find_in_blocks(*memory, anon_marker), std::vector<std::uint64_t>{address_of(helper.lines[1])});
    // Opening a FIFO for reading blocks while it has no writer, so a reader that followed the name
    // would not finish within this second.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

TEST(YaraProcessMemoryHelper, HugeUntouchedReservationsAreSkippedQuickly) {
    if constexpr (sizeof(void*) < 8) GTEST_SKIP() << "256 GiB reservations need a 64-bit address space";
    const std::string anon_marker = "anon marker among reservations 1b7a";
    // The sizes go to the helper as decimal byte counts. The shift is done in 64 bits because 256
    // GiB is 2 to the power 38.
    MemoryHelper helper({"reserve:" + std::to_string(std::uint64_t{256} << 30),
                         "untouched:" + std::to_string(std::uint64_t{64} << 30),
                         "anon:" + MemoryHelper::hex(anon_marker)});
    if (auto reason = helper.skip_reason()) GTEST_SKIP() << *reason;

    const auto started = std::chrono::steady_clock::now();
    auto memory = ProcessMemory::attach(support::HostRoot::real(), helper.pid());
    ASSERT_TRUE(memory);
    // Both reservations are listed, and every block of them is skipped.
    const auto inside = [](const response::yara::MemoryRegion& region, std::uint64_t start, std::uint64_t size) {
        // Overlap of half-open ranges, not containment, since the kernel may merge a mapping with
        // its neighbour. A region that only touches the range at one end does not count.
        return region.start < start + size && region.end > start;
    };
    std::uint64_t reserved_blocks = 0;
    std::uint64_t read_blocks = 0;
    for (const auto& region : memory->regions()) {
        if (!inside(region, address_of(helper.lines[0]), std::uint64_t{256} << 30) &&
            !inside(region, address_of(helper.lines[1]), std::uint64_t{64} << 30)) {
            continue;
        }
        for (std::uint64_t base = region.start; base < region.end; base += PROCESS_BLOCK_SIZE) {
            const auto size = static_cast<std::size_t>(std::min(PROCESS_BLOCK_SIZE, region.end - base));
            if (memory->read_block(region, base, size)) ++read_blocks;
            ++reserved_blocks;
        }
    }
    EXPECT_EQ(read_blocks, 0u);
    // Without this count the zero above would also hold if the reservations were missing from the
    // region list. 320 is 256 + 64 GiB; regions that are merged or end in a short block can only
    // raise the number.
    EXPECT_GE(reserved_blocks, (std::uint64_t{320} << 30) / PROCESS_BLOCK_SIZE);
    EXPECT_EQ(find_in_blocks(*memory, anon_marker), std::vector<std::uint64_t>{address_of(helper.lines[2])});
    // Well inside the scan's 30 s time-out (measured: a fraction of a second).
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST(YaraProcessMemoryHelper, AttachRefusesNonPositiveAndReapedPids) {
    // A reaped child.
    pid_t reaped = -1;
    {
        support::testing::Child child("/bin/true", {"true"});
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(child.wait_for_exit(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
        // The pid is copied out because the Child object ends with this block, while the checks
        // below need the number.
        reaped = child.pid();
    }
    EXPECT_FALSE(ProcessMemory::attach(support::HostRoot::real(), reaped));
    // Neither value can name a single process, so attach has to refuse them by the number alone.
    EXPECT_FALSE(ProcessMemory::attach(support::HostRoot::real(), 0));
    EXPECT_FALSE(ProcessMemory::attach(support::HostRoot::real(), -1));

}

TEST(YaraProcessMemoryHelper, AProcessWithoutMemoryAttachesWithNoRegion) {
    // A zombie: forked here and left unreaped until the test ends.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // _exit leaves without running the exit handlers or flushing the stdio buffers that the fork
    // copied from the test program.
    if (pid == 0) ::_exit(0);
    support::testing::Child zombie(pid);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // In stat the state letter follows the bracket that closes the process name. The child may
    // still be running at the first look, hence the polling.
    while (support::testing::slurp("/proc/" + std::to_string(pid) + "/stat").find(") Z ") == std::string::npos) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the child did not end";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto memory = ProcessMemory::attach(support::HostRoot::real(), pid);
    ASSERT_TRUE(memory);
    // Unlike a reaped pid, a zombie still has its /proc entry, so attach succeeds and the list is
    // empty.
    EXPECT_TRUE(memory->regions().empty());

    const auto kernel_thread = response_testing::visible_kernel_thread();
    // Containers often show no kernel threads. The zombie half has been checked by then, so only
    // the second half is skipped.
    if (!kernel_thread) GTEST_SKIP() << "no kernel thread is visible in this pid namespace";
    memory = ProcessMemory::attach(support::HostRoot::real(), *kernel_thread);
    ASSERT_TRUE(memory) << "kernel thread " << *kernel_thread;
    EXPECT_TRUE(memory->regions().empty());
}

}  // namespace yara_helper_testing
