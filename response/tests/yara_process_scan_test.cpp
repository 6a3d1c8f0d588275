// zorv.yara's scan_process from scripts: fixture processes under a host root
// (block cutting, the all-zero skip, the stop), and the real helper process
// with its traps (a FIFO where maps names the deleted file, a page made
// PROT_NONE after it was written, huge untouched reservations), kernel
// threads and zombies, gone pids and a rule that loops past the time-out.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platforms/linux/tests/proc_fixture.hpp"
#include "response/tests/extra_test_support.hpp"
#include "response/tests/yara_process_helper.hpp"
#include "response/yara_process_memory.hpp"
#include "support/testing/test_support.hpp"

namespace yara_scan_process_testing {

namespace fs = std::filesystem;
using extra_testing::api_state;
using extra_testing::global_text;
using extra_testing::outcome;
using extra_testing::seconds_since;
using response::yara::PROCESS_BLOCK_SIZE;
using response_testing::MemoryHelper;
using support::testing::TempDir;

using Clock = std::chrono::steady_clock;

// A YARA text string of `bytes` as hexadecimal bytes ({ 61 62 ... }), so
// that rule texts name markers without holding them.
std::string hex_string(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out = "{";
    // The loop variable is unsigned because a signed char of 0x80 or above would make c >> 4 a
    // negative index. Byte 0x8d gives 8 and 13, so the digits are "8d".
    for (const unsigned char c : bytes) {
        out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out + " }";
}

// A rule named `name` that matches where `marker` lies.
std::string marker_rule(const std::string& name, std::string_view marker) {
    // The hex form needs no escaping, whatever bytes the marker holds. The name goes in as it
    // stands, so it has to be a valid YARA identifier; it is also the text the scan reports.
    return "rule " + name + " { strings: $m = " + hex_string(marker) + " condition: $m }";
}

// "{a,b} | nil" for a match list, "nil | <text>" for an error, after adding
// `rules` and scanning `pid`; "script failed: ..." when the script raised.
std::string scan_process_of(response::LuaState& state, const std::vector<std::string>& rules, std::int64_t pid) {
    std::string code =
        "local function show(t, e)\n"
        "  if t == nil then return 'nil | ' .. tostring(e) end\n"
        "  return '{' .. table.concat(t, ',') .. '} | ' .. tostring(e)\n"
        "end\n"
        "local y = zorv.yara.new()\n";
    // The long brackets hand the rule to Lua unchanged, so its quotes and backslashes need no
    // escaping. A rule text must not contain "]==]", which would end the literal early.
    for (const auto& rule : rules) code += "y:add_rule([==[" + rule + "]==])\n";
    // The method call is the last argument of show, so Lua passes on every value it returns, and
    // both the list and the error text arrive as t and e.
    code += "result = show(y:scan_process(" + std::to_string(pid) + "))\n";
    // An empty text from outcome means the script ran to its end. After a failure the global is
    // not read: the state serves several calls, and it may still hold the previous call's result.
    const std::string failure = outcome(state, code);
    return failure.empty() ? global_text(state, "result") : "script failed: " + failure;
}

response::StateOptions with_timeout(std::chrono::milliseconds timeout) {
    response::StateOptions options;
    options.host.yara_timeout = timeout;
    return options;
}

// ---- fixture processes ------------------------------------------------------

constexpr std::int32_t FIXTURE_PID = 4242;

// Stands in for a live process: the tests write maps, mem and pagemap below tmp/proc/4242 and
// point the state's host root at tmp. make_process has to run before the script scans the pid.
class YaraScanProcessFixture : public ::testing::Test {
protected:
    // A fixture process with one anonymous region of `pages` pages at
    // `base`, `chunks` in its mem and the pages they touch marked present.
    void make_process(std::uint64_t base, std::uint64_t pages, const std::map<std::uint64_t, std::string>& chunks) {
        // The size is asked of the system because the region's end, the length of mem and the
        // pagemap offsets are all counted in pages, which are not 4096 bytes everywhere.
        const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
        // Device 00:00, inode 0 and no path are how maps shows an anonymous region. With base
        // 0x10000000, four pages and 4 KiB pages the line starts with 10000000-10004000.
        proc_testing::add_proc(tmp, std::to_string(FIXTURE_PID),
                               proc_testing::FakeProc{.maps = fmt::format("{:x}-{:x} rw-p 00000000 00:00 0\n", base,
                                                                          base + pages * page)});
        proc_testing::write_sparse_mem(tmp, std::to_string(FIXTURE_PID), chunks);
        // Present pages read whole: mem reaches the end of the last one.
        std::uint64_t end = 0;
        for (const auto& [address, bytes] : chunks) end = std::max<std::uint64_t>(end, address + bytes.size());
        const fs::path mem = tmp / "proc" / std::to_string(FIXTURE_PID) / "mem";
        // The length is rounded up to a page: a 4-byte chunk at 0x10001234 ends at 0x10001238, so
        // with 4 KiB pages mem grows to 0x10002000. The added part is a hole and reads as zeros.
        ASSERT_EQ(::truncate(mem.c_str(), static_cast<off_t>((end + page - 1) / page * page)), 0);
        const fs::path pagemap = tmp / "proc" / std::to_string(FIXTURE_PID) / "pagemap";
        // O_TRUNC starts from an empty table. Entries that are not written below stay holes that
        // read as 0, so those pages do not count as present.
        const int fd = ::open(pagemap.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
        // A failed ASSERT returns from the function it stands in, which works only because
        // make_process returns void.
        ASSERT_GE(fd, 0);
        // Bit 63 of a pagemap entry is the kernel's "page present" flag; the other bits stay 0
        // here.
        const std::uint64_t present = std::uint64_t{1} << 63;
        for (const auto& [address, bytes] : chunks) {
            // The last page comes from the chunk's last byte, not from the address after it, so a
            // chunk that ends exactly on a page boundary does not mark the next page too.
            for (std::uint64_t p = address / page; p <= (address + bytes.size() - 1) / page; ++p) {
                // pagemap holds one 8-byte entry for each page, indexed by page number: with 4 KiB
                // pages, address 0x10001234 is page 0x10001, whose entry lies at offset 0x80008.
                ASSERT_EQ(::pwrite(fd, &present, sizeof present, static_cast<off_t>(p * 8)), 8);
            }
        }
        ::close(fd);
    }

    // The prefix sends the scan's /proc paths to the files that make_process wrote. The time-out
    // is generous because one test scans more than a whole block.
    response::StateOptions fixture_options() const {
        response::StateOptions options = with_timeout(std::chrono::seconds(30));
        options.host.root.prefix = tmp.path();
        return options;
    }

    TempDir tmp;
};

TEST_F(YaraScanProcessFixture, MarkersInsideABlockMatchAndOneAcrossABlockBoundaryDoesNot) {
    const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const std::uint64_t base = 0x10000000;
    const std::string inside = "marker wholly inside the second block";
    const std::string across = "marker across the 64 MiB cut";
    const std::uint64_t cut = base + PROCESS_BLOCK_SIZE;
    // The region is one full block plus two pages. The first extra page takes the end of the cut
    // marker, the second the marker that lies inside. With 64 MiB blocks the cut is at 0x14000000,
    // and the first marker starts 10 bytes before it.
    make_process(base, PROCESS_BLOCK_SIZE / page + 2,
                 {{cut - 10, across}, {cut + page, inside}});
    auto state = api_state(fixture_options());
    // The cut marker lies complete in mem and is still not reported, since each block is searched
    // by itself. The absent rule shows that rules do not simply all match.
    EXPECT_EQ(scan_process_of(state,
                              {marker_rule("inside", inside), marker_rule("across", across),
                               marker_rule("absent", "nowhere in memory")},
                              FIXTURE_PID),
              "{inside} | nil");
    // Each half of the cut marker is in its own block.
    EXPECT_EQ(scan_process_of(state,
                              {marker_rule("head", across.substr(0, 10)), marker_rule("tail", across.substr(10))},
                              FIXTURE_PID),
              "{head,tail} | nil");
}

TEST_F(YaraScanProcessFixture, AddressConditionsReadTheBlockHoldingTheAddress) {
    const std::uint64_t base = 0x10000000;
    // The chunk lies in the second page only, so with 4 KiB pages mem ends at 0x10002000 and the
    // region's other three pages are not marked present.
    make_process(base, 4, {{base + 0x1234, "\x11\x22\x33\x44"}});
    auto state = api_state(fixture_options());
    // uint32 reads little-endian, so bytes 11 22 33 44 give 0x44332211. base + 0x2000 is inside
    // the region but was not written, and counts as zeros. 0x20000000 is outside it: there uint32
    // is undefined, and comparing that with 0 does not hold.
    EXPECT_EQ(scan_process_of(state,
                              {fmt::format("rule at_address {{ condition: uint32({}) == 0x44332211 }}", base + 0x1234),
                               fmt::format("rule zero {{ condition: uint32({}) == 0 }}", base + 0x2000),
                               "rule outside { condition: uint32(0x20000000) == 0 }"},
                              FIXTURE_PID),
              "{at_address,zero} | nil");
}

TEST_F(YaraScanProcessFixture, AStopRequestedBeforeAnyBlockRaisesTheRunsStopError) {
    const std::uint64_t base = 0x10000000;
    make_process(base, 4, {{base, "stopped marker"}});
    std::stop_source stop;
    response::StateOptions options = fixture_options();
    options.stop = stop.get_token();
    options.hook_interval = 1 << 30;  // only the scan itself looks at the stop
    auto state = api_state(std::move(options));
    // The token in the options shares its state with this source, so a request made after the
    // state was built still reaches it. It comes before the script starts, so the scan meets it at
    // once.
    stop.request_stop();
    const std::string failure = outcome(state,
                                        "local y = zorv.yara.new()\n"
                                        "y:add_rule([==[" + marker_rule("m", "stopped marker") + "]==])\n"
                                        "y:scan_process(" + std::to_string(FIXTURE_PID) + ")\n"
                                        "after = true\n");
    EXPECT_NE(failure.find(response::RUN_TIME_EXCEEDED), std::string::npos) << failure;
    // The script sets this global after the scan. That it is still nil shows the stop raised an
    // error, rather than coming back as nil and a text that the script could run past.
    EXPECT_EQ(lua_getglobal(state.get(), "after"), LUA_TNIL);
}

// ---- the real helper -----------------------------------------------------------

TEST(YaraScanProcess, GonePidsCannotBeAttached) {
    pid_t reaped = -1;
    {
        support::testing::Child child("/bin/true", {"true"});
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(child.wait_for_exit(Clock::now() + std::chrono::seconds(20)));
        reaped = child.pid();
    }
    auto state = api_state();
    // 0 and -1 name no single process, and the reaped child's /proc entry is gone. The rule's
    // condition is always true, so a scan that went ahead would show up as a match.
    for (const std::int64_t pid : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{reaped}, std::int64_t{999999}}) {
        EXPECT_EQ(scan_process_of(state, {"rule a { condition: true }"}, pid), "nil | Could not attach to process")
            << pid;
    }
}

TEST(YaraScanProcess, FindsTheHelpersFileAndAnonymousMarkers) {
    TempDir tmp;
    const std::string file_marker = "scan file marker 2a61";
    const std::string anon_marker = "scan anon marker 90fd";
    const fs::path file = tmp.write("lib.bin", std::string(300, '.') + file_marker + std::string(300, '.'));
    // The anonymous marker is passed as hex digits. As plain text it would also lie among the
    // helper's own arguments in memory, and a match would say nothing about the region.
    MemoryHelper helper({"file:0:" + file.string(), "anon:" + MemoryHelper::hex(anon_marker)});
    if (auto reason = helper.skip_reason()) GTEST_SKIP() << *reason;
    auto state = api_state(with_timeout(std::chrono::seconds(1)));
    EXPECT_EQ(scan_process_of(state,
                              {marker_rule("file_marker", file_marker), marker_rule("anon_marker", anon_marker),
                               marker_rule("absent", "scan marker nobody wrote")},
                              helper.pid()),
              "{file_marker,anon_marker} | nil");
}

TEST(YaraScanProcess, TheFifoTrapIsPassedWithBothMarkersWithinASecond) {
    TempDir tmp;
    const std::string file_marker = "trap file marker 6c13";
    const std::string anon_marker = "trap anon marker d057";
    const fs::path file = tmp.write("victim.so", std::string(64, '.') + file_marker + std::string(64, '.'));
    MemoryHelper helper({"trap:0:" + file.string(), "anon:" + MemoryHelper::hex(anon_marker)});
    if (auto reason = helper.skip_reason()) GTEST_SKIP() << *reason;
    // The trap needs time to be set up, so the scan waits until maps lists the mapping with the "
    // (deleted)" suffix.
    ASSERT_TRUE(support::testing::wait_for_mapping(helper.pid(), file.string() + " (deleted)"));
    struct stat st {};
    // Checks that a FIFO really stands under the name maps shows. Opening one for reading blocks
    // while it has no writer, so a scan that opened that name would hang here.
    ASSERT_EQ(::stat((file.string() + " (deleted)").c_str(), &st), 0);
    ASSERT_TRUE(S_ISFIFO(st.st_mode));

    auto state = api_state();  // the 30 s default: the trap would hold the scan past it
    const auto start = Clock::now();
    EXPECT_EQ(scan_process_of(state, {marker_rule("file_marker", file_marker), marker_rule("anon_marker", anon_marker)},
                              helper.pid()),
              "{file_marker,anon_marker} | nil");
    EXPECT_LT(seconds_since(start), 1.0);
}

TEST(YaraScanProcess, HugeReservationsDoNotUseUpTheTimeout) {
    if constexpr (sizeof(void*) < 8) GTEST_SKIP() << "256 GiB reservations need a 64-bit address space";
    TempDir tmp;
    const std::string file_marker = "reserved file marker 4e88";
    const std::string anon_marker = "reserved anon marker 1f3c";
    const fs::path file = tmp.write("data.bin", file_marker);
    // 256 GiB and 64 GiB are shifted as 64-bit values, because 256 << 30 does not fit an int.
    // Reading all 320 GiB within the 1 s time-out is out of reach, so the scan passes only by
    // leaving untouched ranges out.
    MemoryHelper helper({"reserve:" + std::to_string(std::uint64_t{256} << 30),
                         "untouched:" + std::to_string(std::uint64_t{64} << 30), "file:0:" + file.string(),
                         "anon:" + MemoryHelper::hex(anon_marker)});
    if (auto reason = helper.skip_reason()) GTEST_SKIP() << *reason;
    auto state = api_state(with_timeout(std::chrono::seconds(1)));
    EXPECT_EQ(scan_process_of(state, {marker_rule("file_marker", file_marker), marker_rule("anon_marker", anon_marker)},
                              helper.pid()),
              "{file_marker,anon_marker} | nil");
}

TEST(YaraScanProcess, AMarkerMadeProtNoneAfterTheWriteIsFound) {
    const std::string hidden_marker = "hidden marker 7730";
    MemoryHelper helper({"hidden:" + MemoryHelper::hex(hidden_marker)});
    if (auto reason = helper.skip_reason()) GTEST_SKIP() << *reason;
    // The region's permissions no longer allow reading, but its content is still there. A scan
    // that went by the permissions in maps would miss the marker.
    auto state = api_state(with_timeout(std::chrono::seconds(1)));
    EXPECT_EQ(scan_process_of(state, {marker_rule("hidden_marker", hidden_marker)}, helper.pid()),
              "{hidden_marker} | nil");
}

TEST(YaraScanProcess, AnAddressRuleReadsTheAnonymousMarker) {
    // The space after \x8d also ends the escape: a hex escape takes in every hex digit that
    // follows, and the "a" of "address" is one.
    const std::string anon_marker = "\x5a\x6b\x7c\x8d address marker";
    MemoryHelper helper({"anon:" + MemoryHelper::hex(anon_marker)});
    if (auto reason = helper.skip_reason()) GTEST_SKIP() << *reason;
    // The helper's first output line is the marker's address in hexadecimal; the rules below write
    // it in decimal.
    const std::uint64_t address = std::stoull(helper.lines[0], nullptr, 16);
    auto state = api_state(with_timeout(std::chrono::seconds(1)));
    // The bytes 5a 6b 7c 8d read little-endian are 0x8d7c6b5a. The second rule has the same bytes
    // in the opposite order and must not match.
    EXPECT_EQ(scan_process_of(state,
                              {fmt::format("rule at_marker {{ condition: uint32({}) == 0x8d7c6b5a }}", address),
                               fmt::format("rule wrong_bytes {{ condition: uint32({}) == 0x5a6b7c8d }}", address)},
                              helper.pid()),
              "{at_marker} | nil");
}

TEST(YaraScanProcess, ProcessesWithoutMemoryGiveTheLibrarysUnknownError) {
    auto state = api_state(with_timeout(std::chrono::seconds(1)));
    // A zombie: forked here and left unreaped until the test ends.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // _exit skips the exit handlers and stdio flushing of the test program, which the forked child
    // is a copy of.
    if (pid == 0) ::_exit(0);
    support::testing::Child zombie(pid);
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    // In /proc/<pid>/stat the state letter follows the name's closing parenthesis, so ") Z " marks
    // a zombie. Until it appears the child may still have memory to scan.
    while (support::testing::slurp("/proc/" + std::to_string(pid) + "/stat").find(") Z ") == std::string::npos) {
        ASSERT_LT(Clock::now(), deadline) << "the child did not end";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A zombie still has its /proc entry but no address space, so the error differs from the
    // attach failure of a pid that is gone.
    EXPECT_EQ(scan_process_of(state, {"rule a { condition: true }"}, pid), "nil | Unknown Yara error");

    const auto kernel_thread = response_testing::visible_kernel_thread();
    if (!kernel_thread) GTEST_SKIP() << "no kernel thread is visible in this pid namespace";
    EXPECT_EQ(scan_process_of(state, {"rule a { condition: true }"}, *kernel_thread), "nil | Unknown Yara error");
}

TEST(YaraScanProcess, ARuleLoopingOverTheAddressSpaceTimesOut) {
    const std::string anon_marker = "loop marker 55aa";
    MemoryHelper helper({"anon:" + MemoryHelper::hex(anon_marker)});
    if (auto reason = helper.skip_reason()) GTEST_SKIP() << *reason;
    auto state = api_state(with_timeout(std::chrono::seconds(1)));
    const auto start = Clock::now();
    // The range covers 2^47 addresses, far more than a second allows, and the rule has no strings,
    // so the time goes into evaluating the condition. Only a byte of value 7 would end the loop
    // early.
    EXPECT_EQ(scan_process_of(state, {"rule spin { condition: for any i in (0..0x7fffffffffff) : (uint8(i) == 7) }"},
                              helper.pid()),
              "nil | Timeouted during scan");
    // The 1 s set for this state, not the 30 s default.
    EXPECT_LT(seconds_since(start), 15.0);
}

}  // namespace yara_scan_process_testing
