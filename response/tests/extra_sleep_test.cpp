// zorv.sleep, zorv.sleep_sec, zorv.sleep_ms: counts, refusals, and an end
// by the run's stop (its token, or the prompt's Ctrl-C flag).
#include <atomic>
#include <chrono>
#include <stop_token>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "response/tests/extra_test_support.hpp"

namespace {

using namespace extra_testing;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// Checks how the Lua sleep functions convert their count, how long they last and how a run's stop
// ends them. Refusals and normal returns are read through raised, which catches the error inside
// Lua, while durations are measured around the call with a steady clock. The endless sleeps need a
// second thread to end them, and their failure is read through outcome because the stop has to end
// the whole script.
TEST(Sleep, CountsAreSigned64BitAndMustNotBeNegative) {
    auto state = api_state();
    // Two checks follow each other: conversion to i64, then the sign, reported as u64. 2^63
    // already fails the first, while -1.5 passes it and fails the second.
    const std::pair<const char*, const char*> cases[] = {
        {"zorv.sleep(-1)", "error converting Lua integer to u64 (out of range)"},
        {"zorv.sleep_ms(-1)", "error converting Lua integer to u64 (out of range)"},
        {"zorv.sleep_sec(-1.5)", "error converting Lua number to u64 (out of range)"},
        {"zorv.sleep('-1')", "error converting Lua string to u64 (out of range)"},
        {"zorv.sleep_ms(math.mininteger)", "error converting Lua integer to u64 (out of range)"},
        {"zorv.sleep('x')", "error converting Lua string to i64 (expected number or string coercible to number)"},
        {"zorv.sleep('abc')", "error converting Lua string to i64 (expected number or string coercible to number)"},
        {"zorv.sleep(2^63)", "error converting Lua number to i64 (out of range)"},
        {"zorv.sleep_ms()", "error converting Lua nil to i64 (expected number or string coercible to number)"},
        {"zorv.sleep_sec({})", "error converting Lua table to i64 (expected number or string coercible to number)"},
    };
    for (const auto& [code, error] : cases) EXPECT_EQ(raised(state, code), error) << code;
}

TEST(Sleep, ZeroAndFractionsBelowOneReturnAtOnce) {
    auto state = api_state();
    const auto start = Clock::now();
    // Fractions are cut toward zero before the sign check, so -0.5 counts as 0 and passes,
    // although -1.5 is refused.
    EXPECT_EQ(raised(state, "zorv.sleep(0) zorv.sleep(-0.5) zorv.sleep_sec(0.99) zorv.sleep_ms('0') zorv.sleep_ms(0.9)"),
              "ok");
    // The limit is below 0.99 s, so sleeping the fraction in full would fail here.
    EXPECT_LT(seconds_since(start), 0.5);
}

TEST(Sleep, SecondsAndMillisecondsLastAtLeastThatLong) {
    auto state = api_state();
    // Only lower bounds are checked, since a busy machine may sleep longer. The count 1.7 promises
    // just 1 second because its fraction is dropped.
    for (const auto& [code, least] : {std::pair{"zorv.sleep_ms(150)", 0.15}, std::pair{"zorv.sleep_sec('1')", 1.0},
                                      std::pair{"zorv.sleep(1.7)", 1.0}}) {
        const auto start = Clock::now();
        EXPECT_EQ(raised(state, code), "ok") << code;
        EXPECT_GE(seconds_since(start), least) << code;
    }
}

TEST(Sleep, AnEndlessSleepEndsByTheStopTokenOrTheInterruptFlag) {
    for (const char* code : {"zorv.sleep(2^62)", "zorv.sleep_ms(math.maxinteger)", "zorv.sleep_sec(2^53)"}) {
        for (const bool by_flag : {false, true}) {
            SCOPED_TRACE(std::string(code) + (by_flag ? " stopped by the flag" : " stopped by the token"));
            std::stop_source stop;
            std::atomic<bool> interrupt{false};
            response::StateOptions options{.stop = stop.get_token(), .interrupt = &interrupt};
            // A message of its own tells a stop by the flag from one by the token, which keeps the
            // default text.
            if (by_flag) options.stop_message = "interrupted";
            auto state = api_state(std::move(options));
            const auto start = Clock::now();
            // The thread uses stop and interrupt by reference. It is declared after them, so its
            // destructor joins it before they are destroyed.
            std::jthread stopper([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                if (by_flag) {
                    interrupt = true;
                } else {
                    stop.request_stop();
                }
            });
            const std::string failure = outcome(state, std::string(code) + " after = true");
            // The stop comes after about 0.2 s, which leaves the sleep roughly 0.8 s to notice it.
            EXPECT_LT(seconds_since(start), 1.0);
            EXPECT_THAT(failure, HasSubstr(by_flag ? "interrupted" : response::RUN_TIME_EXCEEDED));
            EXPECT_EQ(lua_getglobal(state.get(), "after"), LUA_TNIL);
        }
    }
}

}  // namespace
