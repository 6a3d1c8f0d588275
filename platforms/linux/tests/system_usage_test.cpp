/*
 * Checks how memory and load figures are derived from proc/meminfo and proc/loadavg, using small
 * files written under a temporary root that system_usage receives as its host root. The tables
 * vary one file while the other stays valid, so a wrong figure points to one parser. Input that is
 * refused gives fixed fallback figures, not an error: a total of 1 with nothing used, or a load of
 * 0. Further tests cover the limits of the processor count and of the conversion from double, and
 * a last one reads the real host within loose bounds.
 */
#include "platforms/linux/system_usage.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sys/stat.h>

#include "support/testing/test_support.hpp"

namespace {

using linux_survey::AgentMetrics;
using linux_survey::system_usage;
using support::testing::TempDir;

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// A host root whose prefix is a fresh temporary directory. A file that a test does not write is
// simply absent, which is how the cases without a file are made.
struct ProcRoot {
    TempDir dir;
    support::HostRoot root;
    ProcRoot() { root.prefix = dir.path(); }
    void meminfo(std::string_view text) const { dir.write("proc/meminfo", text); }
    void loadavg(std::string_view text) const { dir.write("proc/loadavg", text); }
};

// The fields a reading needs besides MemTotal, MemFree and the available figure.
const std::string kRest = "Buffers:          100000 kB\nCached:          2000000 kB\n"
                          "SwapTotal:       1000000 kB\nSwapFree:         500000 kB\n";

// total and used are in MiB, the kB figures shifted right by 10; usage is a whole percentage.
struct MemCase {
    const char* label;
    std::string meminfo;  // empty: no file
    std::uint64_t total, used, usage;
};

class MemoryCases : public ::testing::TestWithParam<MemCase> {};

// loadavg is always written and valid, so only the meminfo text decides the result.
TEST_P(MemoryCases, ReadsMeminfo) {
    const MemCase& c = GetParam();
    ProcRoot host;
    if (!c.meminfo.empty()) host.meminfo(c.meminfo);
    host.loadavg("0.00 0.00 0.00 1/100 42\n");
    AgentMetrics m = system_usage(4, host.root);
    EXPECT_EQ(m.totalRam, c.total);
    EXPECT_EQ(m.usedRam, c.used);
    EXPECT_EQ(m.ramUsage, c.usage);
    EXPECT_FALSE(m.updating);
}

// A reading is refused as a whole: one missing field, a malformed number or a byte that is not
// UTF-8 gives 1, 0, 0, even on a line whose value is not used. free_above_total gives the same
// figures by calculation, as 1024 >> 10 = 1. In truncated_percentage, used is 99900 >> 10 = 97. In
// computed_available, 10000000 of 16000000 is 62.5 %, cut to 62. In shmem_above_sum, 1023990 >> 10
// = 999 while the usage is 100.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, MemoryCases,
    ::testing::Values(
        // 16000000 KiB total, 4000000 free: used (12000000 >> 10); (16000000 - 8000000) / 16000000 = 50 %.
        MemCase {"available", "MemTotal:       16000000 kB\nMemFree:         4000000 kB\n"
                              "MemAvailable:    8000000 kB\n" + kRest,
                 15625, 11718, 50},
        // 45.678 % rounds to 45.68 and truncates to 45.
        MemCase {"truncated_percentage", "MemTotal: 100000 kB\nMemFree: 100 kB\nMemAvailable: 54322 kB\n" + kRest,
                 97, 97, 45},
        // Without MemAvailable: 4000000 + 100000 + 2000000 + 300000 - 400000 = 6000000 available.
        MemCase {"computed_available", "MemTotal:       16000000 kB\nMemFree:         4000000 kB\n"
                                       "SReclaimable:     300000 kB\nShmem:            400000 kB\n" + kRest,
                 15625, 11718, 62},
        MemCase {"no_available_no_shmem", "MemTotal: 16000000 kB\nMemFree: 4000000 kB\nSReclaimable: 300000 kB\n" + kRest,
                 1, 0, 0},
        MemCase {"no_available_no_sreclaimable", "MemTotal: 16000000 kB\nMemFree: 4000000 kB\nShmem: 1 kB\n" + kRest,
                 1, 0, 0},
        // Shmem above the sum: available counts as 0, all memory in use.
        MemCase {"shmem_above_sum", "MemTotal: 1024000 kB\nMemFree: 10 kB\nSReclaimable: 0 kB\nShmem: 99999999 kB\n" + kRest,
                 1000, 999, 100},
        // MemFree above MemTotal: nothing is used; available above total: usage 0, not a wrapped number.
        MemCase {"free_above_total", "MemTotal: 1024 kB\nMemFree: 4096 kB\nMemAvailable: 8192 kB\n" + kRest, 1, 0, 0},
        MemCase {"total_zero", "MemTotal: 0 kB\nMemFree: 0 kB\nMemAvailable: 0 kB\n" + kRest, 0, 0, 0},
        MemCase {"not_a_number", "MemTotal: 16000000 kB\nMemFree: abc kB\nMemAvailable: 8000000 kB\n" + kRest, 1, 0, 0},
        MemCase {"unused_line_not_a_number", "MemTotal: 16000000 kB\nMemFree: 4000000 kB\nMemAvailable: 8000000 kB\n"
                                             "Hugepagesize: -1 kB\n" + kRest,
                 1, 0, 0},
        MemCase {"value_with_suffix", "MemTotal: 16000000kB\nMemFree: 4000000 kB\nMemAvailable: 8000000 kB\n" + kRest,
                 1, 0, 0},
        MemCase {"value_too_large", "MemTotal: 18446744073709551616 kB\nMemFree: 0 kB\nMemAvailable: 0 kB\n" + kRest,
                 1, 0, 0},
        MemCase {"largest_values", "MemTotal: 18446744073709551615 kB\nMemFree: 0 kB\nMemAvailable: 0 kB\n" + kRest,
                 U64_MAX >> 10, U64_MAX >> 10, 100},
        MemCase {"missing_swap", "MemTotal: 16000000 kB\nMemFree: 4000000 kB\nMemAvailable: 8000000 kB\n"
                                 "Buffers: 1 kB\nCached: 1 kB\nSwapTotal: 0 kB\n",
                 1, 0, 0},
        // Short lines are skipped; the label ends at its first ':'; a later line replaces an earlier one.
        MemCase {"loose_layout", "\n  \nlonely\nMemTotal:x 2048\nMemTotal: 16000000\nMemFree:\t4000000 kB extra\n"
                                 "MemAvailable: 8000000\n" + kRest,
                 15625, 11718, 50},
        MemCase {"non_utf8", "MemTotal: 16000000 kB\nMemFree: 4000000 kB\nMemAvailable: 8000000 kB\nN\xe9: 1\n" + kRest,
                 1, 0, 0},
        MemCase {"missing_file", "", 1, 0, 0}),
    [](const auto& info) { return std::string(info.param.label); });

// load is the one-minute average as a percentage of all processors together, held between 0 and
// 100.
struct LoadCase {
    const char* loadavg;  // nullptr: no file
    std::int64_t cpus;
    std::uint64_t load;
};

// The first field is divided by the processor count and cut to a whole number: 0.52 / 4 is 13 %,
// 3.99 / 4 is 99.75 % and gives 99, and 9.00 / 4 would be 225 % and is capped at 100. Only the
// first field enters the figure, yet a bad second or third one still turns the result into 0.
// Infinity counts as full load, while NaN and negative values count as none.
TEST(SystemUsage, CpuLoad) {
    const LoadCase cases[] = {
        {"9.00 1.00 1.00 2/300 4242\n", 4, 100},
        {"0.52 0.40 0.30 1/300 4242\n", 4, 13},
        {"4.00 0.00 0.00 1/1 1\n", 4, 100},
        {"3.99 0.00 0.00 1/1 1\n", 4, 99},
        {"0.02 0.00 0.00 1/1 1\n", 1, 2},
        {"9.00 1.00 1.00 1/1 1\n", 300, 3},
        {"9.00 1.00 1.00 1/1 1\n", 0, 100},   // fewer than one processor counts as one
        {"0.50 1.00 1.00 1/1 1\n", -1, 50},
        {"nan 1.00 1.00 1/1 1\n", 4, 0},
        {"inf 1.00 1.00 1/1 1\n", 4, 100},
        {"1e308 1.00 1.00 1/1 1\n", 4, 100},
        {"-2.00 1.00 1.00 1/1 1\n", 4, 0},
        {"0.52 0.40\n", 4, 0},               // fewer than three fields
        {"0.52 x 0.30 1/1 1\n", 4, 0},        // a field that is not a number
        {"0.52  0.40 0.30\n", 4, 0},          // split at single blanks: an empty field
        {"  0.52 0.40 0.30  \n", 4, 13},      // trimmed first
        {"0,52 0,40 0,30\n", 4, 0},           // no locale's decimal comma
        {"", 4, 0},
        {nullptr, 4, 0},
    };
    for (const LoadCase& c : cases) {
        ProcRoot host;
        // A complete meminfo, so that the loadavg text and the processor count are the only things
        // that differ between cases.
        host.meminfo("MemTotal: 1024 kB\nMemFree: 0 kB\nMemAvailable: 0 kB\n" + kRest);
        if (c.loadavg) host.loadavg(c.loadavg);
        EXPECT_EQ(system_usage(c.cpus, host.root).cpuLoad, c.load)
            << (c.loadavg ? c.loadavg : "(none)") << " on " << c.cpus;
    }
}

// The count is held to 1 through 255: 256 gives 255 and does not wrap to 0, and zero or a negative
// count gives 1. No proc file is written, so the core count has to come from the argument alone.
TEST(SystemUsage, CpuCoresSaturate) {
    ProcRoot host;
    const std::pair<std::int64_t, unsigned> cases[] = {{1, 1}, {4, 4}, {255, 255}, {256, 255},
                                                        {300, 255}, {0, 1}, {-1, 1}};
    for (auto [cpus, cores] : cases) EXPECT_EQ(system_usage(cpus, host.root).cpuCores, cores) << cpus;
}

// Both paths exist but cannot be read as files: reading a directory fails, and a plain blocking
// open of a FIFO for reading waits for a writer. A reader that opened it that way would hang this
// test instead of failing it.
TEST(SystemUsage, UnreadableFilesFallBack) {
    ProcRoot host;
    std::filesystem::create_directories(host.dir / "proc/meminfo");
    ASSERT_EQ(::mkfifo((host.dir / "proc/loadavg").c_str(), 0644), 0);
    AgentMetrics m = system_usage(2, host.root);
    // The total falls back to 1, not 0, while the core count still follows the argument 2.
    EXPECT_EQ(m, (AgentMetrics {1, 0, 0, 0, false, 2}));
}

// Casting a double outside the target's range to an integer is undefined in C++, so the limits
// have to be tested before the cast. U64_MAX has no exact double and rounds up to 2^64. Doubles
// just below that are 2048 apart, so 2^64 - 2048 must still convert exactly while 2^64 itself
// saturates.
TEST(SaturatingU64, Conversions) {
    const std::pair<double, std::uint64_t> cases[] = {
        {std::nan(""), 0},
        {-1.0, 0},
        {-0.0, 0},
        {-1e300, 0},
        {0.99, 0},
        {45.68, 45},
        {100.0, 100},
        {9007199254740992.0, 9007199254740992ull},
        {18446744073709549568.0, 18446744073709549568ull},  // largest double below 2^64
        {18446744073709551616.0, U64_MAX},
        {1e300, U64_MAX},
        {std::numeric_limits<double>::infinity(), U64_MAX},
    };
    for (auto [value, expected] : cases) EXPECT_EQ(linux_survey::saturating_u64(value), expected) << value;
}

// Calls system_usage with its defaults on the running machine, where the exact figures are
// unknown, so only ranges and relations are checked.
TEST(SystemUsage, RealHost) {
    const std::int64_t online = linux_survey::online_cpu_count();
    ASSERT_GE(online, 1);
    AgentMetrics m = system_usage();
    // More than 1, because 1 is the fallback total: this shows that the real meminfo was accepted.
    EXPECT_GT(m.totalRam, 1u);
    EXPECT_LE(m.usedRam, m.totalRam);
    EXPECT_LE(m.ramUsage, 100u);
    EXPECT_LE(m.cpuLoad, 100u);
    EXPECT_FALSE(m.updating);
    // The reported count stops at 255, so a host with more processors online is compared with that
    // limit.
    EXPECT_EQ(m.cpuCores, online > 255 ? 255 : online);
}

}  // namespace
