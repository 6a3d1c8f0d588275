// zorv.yara under load: many threads scanning files at once leave the
// process's fault handlers as they were, a file truncated during a scan never
// crashes the process, a stop ends the wait for the file-scan lock, and rule
// objects and texts count against the state's memory cap.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "response/tests/extra_test_support.hpp"
#include "support/testing/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace extra_testing;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using support::testing::TempDir;

using Clock = std::chrono::steady_clock;

std::string yara_path_literal(const fs::path& path) {
    std::string out = "\"";
    for (const char c : path.string()) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// A sparse file of `bytes` zeros.
fs::path sparse_file(const TempDir& tmp, const std::string& name, std::uint64_t bytes) {
    const fs::path path = tmp.write(name, "");
    if (::truncate(path.c_str(), static_cast<off_t>(bytes)) != 0) throw std::runtime_error("truncate failed");
    return path;
}

// Resident bytes of this process.
std::uint64_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// glibc adds its restorer flag whenever it sets an action, so a handler
// that was set back to what it was may differ from a never-set one in that
// flag alone.
constexpr int YARA_TEST_SA_RESTORER = 0x04000000;

bool same_action(const struct sigaction& a, const struct sigaction& b) {
    return a.sa_sigaction == b.sa_sigaction &&
           (a.sa_flags & ~YARA_TEST_SA_RESTORER) == (b.sa_flags & ~YARA_TEST_SA_RESTORER);
}

TEST(YaraScanLoad, EightThreadsScanningLeaveFaultHandlersAsTheyWere) {
    TempDir tmp;
    const fs::path file = tmp.write("data.bin", std::string(64 * 1024, 'x') + "needle");
    struct sigaction bus_before {}, segv_before {};
    ASSERT_EQ(::sigaction(SIGBUS, nullptr, &bus_before), 0);
    ASSERT_EQ(::sigaction(SIGSEGV, nullptr, &segv_before), 0);

    std::vector<std::string> failures(8);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                auto state = api_state();
                failures[t] = outcome(state,
                                      "local y = zorv.yara.new()\n"
                                      "y:add_rule('rule n { strings: $a = \"needle\" condition: $a }')\n"
                                      "for i = 1, 200 do\n"
                                      "  local m, e = y:scan(" + yara_path_literal(file) + ")\n"
                                      "  assert(m and m[1] == 'n', e)\n"
                                      "end");
            });
        }
    }
    for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;

    struct sigaction bus_after {}, segv_after {};
    ASSERT_EQ(::sigaction(SIGBUS, nullptr, &bus_after), 0);
    ASSERT_EQ(::sigaction(SIGSEGV, nullptr, &segv_after), 0);
    EXPECT_TRUE(same_action(bus_before, bus_after))
        << reinterpret_cast<void*>(bus_before.sa_sigaction) << " " << reinterpret_cast<void*>(bus_after.sa_sigaction);
    EXPECT_TRUE(same_action(segv_before, segv_after))
        << reinterpret_cast<void*>(segv_before.sa_sigaction) << " " << reinterpret_cast<void*>(segv_after.sa_sigaction);
}

TEST(YaraScanLoad, FileTruncatedDuringScanGivesMatchesOrTheMapText) {
    TempDir tmp;
    std::mt19937 random(20);
    auto state = api_state();
    // Every offset starts a candidate match of the zero atoms: a slow scan.
    ASSERT_EQ(outcome(state, "y = zorv.yara.new()\n"
                             "y:add_rule('rule z { strings: $a = { 00 00 00 00 00 00 00 01 } condition: $a }')"),
              "");
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const fs::path file = sparse_file(tmp, "big.bin", std::uint64_t{256} << 20);
        const auto delay = std::chrono::milliseconds(5 + random() % 60);
        std::jthread truncater([&] {
            std::this_thread::sleep_for(delay);
            (void)::truncate(file.c_str(), 0);
        });
        ASSERT_EQ(outcome(state, "local m, e = y:scan(" + yara_path_literal(file) + ")\n"
                                 "result = m and ('{' .. table.concat(m, ',') .. '}') or e"),
                  "");
        EXPECT_THAT(global_text(state, "result"), AnyOf("{}", "File could not be mapped into memory"));
    }
}

TEST(YaraScanLoad, StopEndsTheWaitForTheFileScanLock) {
    TempDir tmp;
    const fs::path file = sparse_file(tmp, "zeros.bin", std::uint64_t{1} << 20);
    const std::string scan = "local y = zorv.yara.new()\n"
                             "y:add_rule('rule spin { condition: for any i in (0..0x7fffffffffff) : (uint8(i) == 7) }')\n"
                             "result = select(2, y:scan(" + yara_path_literal(file) + "))\n";
    // The holder's scan runs to its time-out, holding the lock.
    std::atomic<bool> holder_done{false};
    std::string holder_result;
    std::jthread holder([&] {
        auto state = api_state(response::StateOptions{.host = {.yara_timeout = std::chrono::seconds(3)}});
        (void)outcome(state, scan);
        holder_result = global_text(state, "result");
        holder_done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    std::stop_source stop;
    auto state = api_state(response::StateOptions{.stop = stop.get_token()});
    std::jthread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop.request_stop();
    });
    const auto start = Clock::now();
    const std::string failure = outcome(state, scan + "after = true");
    EXPECT_LT(seconds_since(start), 1.5);
    EXPECT_FALSE(holder_done.load()) << "the holder finished first: the lock was not contended";
    EXPECT_THAT(failure, HasSubstr(response::RUN_TIME_EXCEEDED));
    EXPECT_EQ(lua_getglobal(state.get(), "after"), LUA_TNIL);
    holder.join();
    EXPECT_EQ(holder_result, "Timeouted during scan");
}

// Each compile sets up about 10 MiB of library memory: 2,000 take about a
// minute, and several under the sanitizers, whose allocator maps and unmaps
// every large block. A few hundred make the same point there (the kept rules
// of at most six objects fit the cap).
#if defined(ZORV_SANITIZE)
constexpr int YARA_RULE_OBJECTS = 400;
#else
constexpr int YARA_RULE_OBJECTS = 2000;
#endif

TEST(YaraMemory, ManyRuleObjectsKeptByNoneEndNormallyUnderTheCap) {
    TempDir tmp;
    const fs::path file = tmp.write("hello.txt", "hello");
    auto state = api_state(response::StateOptions{.memory_cap = std::size_t{64} << 20});
    const std::uint64_t before = resident_bytes();
    EXPECT_EQ(outcome(state, "for i = 1, " + std::to_string(YARA_RULE_OBJECTS) + " do\n"
                             "  local y = zorv.yara.new()\n"
                             "  y:add_rule('rule r' .. i .. ' { strings: $a = \"hello\" condition: $a }')\n"
                             "  local m, e = y:scan(" + yara_path_literal(file) + ")\n"
                             "  assert(m and #m == 1, e)\n"
                             "end"),
              "");
    EXPECT_LT(resident_bytes() - std::min(before, resident_bytes()), std::uint64_t{256} << 20);
}

TEST(YaraMemory, GrowingRuleTextsHitTheCap) {
    auto state = api_state(response::StateOptions{.memory_cap = std::size_t{64} << 20});
    const std::uint64_t before = resident_bytes();
    const std::string failure = outcome(state,
                                        "local y = zorv.yara.new()\n"
                                        "local text = string.rep('/', 1024 * 1024)\n"
                                        "for i = 1, 1000 do y:add_rule(text) end");
    EXPECT_EQ(failure, "memory error: not enough memory");
    EXPECT_LT(resident_bytes() - std::min(before, resident_bytes()), std::uint64_t{256} << 20);
}

TEST(YaraMemory, KeptRulesAreCharged) {
    TempDir tmp;
    const fs::path file = tmp.write("hello.txt", "hello");
    auto state = api_state();
    ASSERT_EQ(outcome(state, "y = zorv.yara.new()\ny:add_rule('rule a { strings: $a = \"hello\" condition: $a }')"), "");
    const std::size_t with_text = state.control().memory_used;
    ASSERT_EQ(outcome(state, "assert(#y:scan(" + yara_path_literal(file) + ") == 1)"), "");
    const std::size_t with_rules = state.control().memory_used;
    EXPECT_GT(with_rules, with_text + 1024);  // an arena's buffers, beyond Lua's own few bytes
    ASSERT_EQ(outcome(state, "y:add_rule('rule b { condition: true }')"), "");
    EXPECT_LT(state.control().memory_used, with_rules);
}

}  // namespace
