// The clock seam: the system clock really waits; the test clock moves the
// monotonic and UTC readings together without waiting, from any thread, and
// puts the system clock back when it goes.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "support/testing/test_support.hpp"
#include "support/time.hpp"

namespace {

using namespace std::chrono_literals;
using support::UtcTime;
using support::testing::FakeClock;

// Puts a reading into one number that can be ordered: 2 s and 5 ns give 2'000'000'005. Signed
// 64-bit nanoseconds reach about 292 years either side of 1970.
std::int64_t utc_nanos(UtcTime t) { return t.seconds * 1'000'000'000 + t.nanos; }

TEST(ClockSeam, SystemClockSleepsForReal) {
    const auto wall_before = std::chrono::steady_clock::now();
    const auto before = support::monotonic_now();
    support::sleep_for(30ms);
    EXPECT_GE(support::monotonic_now() - before, 30ms);
    // Measured past the seam, so a clock that merely moved its own reading would fail here.
    EXPECT_GE(std::chrono::steady_clock::now() - wall_before, 30ms);
}

TEST(ClockSeam, FakeClockAdvancesBothReadingsWithoutWaiting) {
    const auto wall_before = std::chrono::steady_clock::now();
    // Starting at 950 ms makes the 100 ms sleep cross a second: 1050 ms is one second carried and
    // 50'000'000 ns left.
    FakeClock fake(UtcTime::from_unix(1'700'000'000, 950'000'000));
    const auto mono = support::monotonic_now();
    EXPECT_EQ(UtcTime::now(), UtcTime::from_unix(1'700'000'000, 950'000'000));

    support::sleep_for(1h);
    support::sleep_for(100ms);
    fake.advance(5s);

    EXPECT_EQ(support::monotonic_now() - mono, 1h + 100ms + 5s);
    // The carry into the seconds.
    EXPECT_EQ(UtcTime::now(), UtcTime::from_unix(1'700'000'000 + 3600 + 5 + 1, 50'000'000));
    // Only sleeps are recorded, in call order; the 5 s from advance() are not among them.
    EXPECT_EQ(fake.sleeps(), (std::vector<std::chrono::nanoseconds>{1h, 100ms}));
    EXPECT_LT(std::chrono::steady_clock::now() - wall_before, 10s);
}

TEST(ClockSeam, HookRunsAfterTheAdvanceAndMayEndTheSleeper) {
    FakeClock fake;
    std::vector<std::chrono::nanoseconds> seen_after;
    const auto mono = support::monotonic_now();
    // The entries are running totals: 2 ms, then 2 + 7 = 9 ms. The push comes before the throw, so
    // the sleep that ends in an exception is noted too.
    fake.set_on_sleep([&](std::chrono::nanoseconds d) {
        seen_after.push_back(support::monotonic_now() - mono);
        if (d == 7ms) throw 7;
    });
    support::sleep_for(2ms);
    EXPECT_THROW(support::sleep_for(7ms), int);
    EXPECT_EQ(seen_after, (std::vector<std::chrono::nanoseconds>{2ms, 9ms}));
}

TEST(ClockSeam, FakeClockCountsSleepsFromManyThreads) {
    FakeClock fake;
    const auto mono = support::monotonic_now();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 1000; ++i) support::sleep_for(1ms);
        });
    }
    for (auto& t : threads) t.join();
    // 4 threads * 1000 sleeps * 1 ms; an advance lost between threads would leave less.
    EXPECT_EQ(support::monotonic_now() - mono, 4s);
    EXPECT_EQ(fake.sleeps().size(), 4000u);
}

TEST(ClockSeam, SystemClockIsBackWhenTheFakeGoes) {
    const std::int64_t real_before = utc_nanos(UtcTime::now());
    {
        FakeClock fake(UtcTime::from_unix(0));
        EXPECT_EQ(UtcTime::now(), UtcTime::from_unix(0));
    }
    const auto system_mono = std::chrono::steady_clock::now();
    const auto mono = support::monotonic_now();
    // Comparing the two works because the system clock's monotonic reading shares its zero point
    // with steady_clock.
    EXPECT_LT(std::chrono::abs(mono - system_mono), 1s);
    // A fake still in place would read near 1970, far below the time taken at the start.
    EXPECT_GE(utc_nanos(UtcTime::now()), real_before);
}

}  // namespace
