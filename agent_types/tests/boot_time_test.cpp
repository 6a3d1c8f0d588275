/*
 * Checks that the boot time is a given now minus the whole seconds in proc/uptime, and now itself
 * when that file is absent, malformed or too large. The first three tests pass a fixed now and a
 * temporary root, so they do not depend on the host. The last one reads the process-wide value
 * from several threads and compares it with a fresh computation.
 */
#include "agent_types/boot_time.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "support/testing/test_support.hpp"

namespace {

using agent_types::compute_boot_time;
using support::UtcTime;

// 2021-10-01 12:00:00.250 UTC
constexpr UtcTime kNoon {1633089600, 250'000'000};

TEST(BootTime, NowMinusWholeSecondsOfUptime) {
    struct Case {
        const char* uptime;  // nullptr: no file
        std::int64_t seconds_back;
    };
    // The first row takes 3600 from 1633089600 and gives 1633086000; the .75 is dropped, not
    // rounded. Signs, a missing leading digit and stray bytes before the point make the text
    // unusable, which gives 0 seconds back.
    const Case cases[] = {
        {"3600.75 1234.00\n", 3600},
        {"42 7\n", 42},
        {"0.99 0.10\n", 0},
        {"  17.5\t3.0\n", 17},
        {"18446744073709551615.00 1.00\n", 0},  // fits 64 bits but exceeds the seconds since 1970
        {"99999999999999999999.00 1.00\n", 0},  // does not fit 64 bits
        {"1633089601.00 1.00\n", 0},            // one second more than since 1970
        {"1633089600.00 1.00\n", 1633089600},   // exactly since 1970
        {"-5.0 1.0\n", 0},
        {"+5.0 1.0\n", 0},
        {".5 1.0\n", 0},
        {"abc 1.0\n", 0},
        {"12abc.5 1.0\n", 0},
        {"1\xff.5 1.0\n", 0},
        {"", 0},
        {nullptr, 0},
    };
    for (const Case& c : cases) {
        support::testing::TempDir dir;
        support::HostRoot root;
        root.prefix = dir.path();
        // A null row leaves the file absent, while the "" row creates an empty one.
        if (c.uptime) dir.write("proc/uptime", c.uptime);
        UtcTime boot = compute_boot_time(kNoon, root);
        // The nanoseconds of now must come through unchanged.
        EXPECT_EQ(boot, (UtcTime {kNoon.seconds - c.seconds_back, kNoon.nanos})) << (c.uptime ? c.uptime : "(none)");
    }
}

TEST(BootTime, ElevenOClockFromAnHourOfUptime) {
    support::testing::TempDir dir;
    support::HostRoot root;
    root.prefix = dir.path();
    dir.write("proc/uptime", "3600.75 100.00\n");
    EXPECT_EQ(support::format_utc_text(compute_boot_time(UtcTime {1633089600, 0}, root)), "2021-10-01 11:00:00 UTC");
}

TEST(BootTime, FifoIsNotWaitedOn) {
    support::testing::TempDir dir;
    support::HostRoot root;
    root.prefix = dir.path();
    std::filesystem::create_directories(dir / "proc");
    // A blocking open of a FIFO for reading waits for a writer, and none comes here, so such an
    // open would hang the test.
    ASSERT_EQ(::mkfifo((dir / "proc/uptime").c_str(), 0644), 0);
    EXPECT_EQ(compute_boot_time(kNoon, root), kNoon);
}

TEST(BootTime, ComputedOnceForAllThreads) {
    std::vector<const UtcTime*> seen(8);
    {
        // The jthreads join when this scope ends, so seen is complete before it is read. Each
        // thread writes its own element, which needs no lock.
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < seen.size(); ++i)
            threads.emplace_back([&seen, i] { seen[i] = &agent_types::BOOT_TIME(); });
    }
    std::set<const UtcTime*> distinct(seen.begin(), seen.end());
    // One distinct address means all eight threads got the same object.
    ASSERT_EQ(distinct.size(), 1u);
    const UtcTime boot = agent_types::BOOT_TIME();
    // Against the real uptime: the boot lies in the past, within a second of now - uptime.
    UtcTime now = UtcTime::now();
    EXPECT_LE(boot, now);
    UtcTime expected = compute_boot_time(now);
    // Dropping the uptime's fraction can put each result up to a second after the real boot, so
    // the two may differ in their seconds; 2 leaves room for that.
    EXPECT_LE(std::llabs(expected.seconds - boot.seconds), 2);
}

}  // namespace
