// How a chunk ends: stops, memory, raised values, yields, finalizers, and
// states on several threads at once.
#include <atomic>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "response/tests/lua_test_api.hpp"

namespace {

using namespace response_testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* STOPPED = "runtime error: extension stopped: maximum run time exceeded";

// Runs `code` in a fresh state whose stop is requested after `delay`.
struct StoppedRun {
    std::string text;
    std::optional<response::LuaErrorKind> kind;
    std::chrono::steady_clock::duration after_stop{};
};
StoppedRun run_with_stop(const std::string& code, std::chrono::milliseconds delay) {
    std::stop_source source;
    auto state = test_state(std::make_shared<TestRun>(), {.stop = source.get_token()});
    std::atomic<std::chrono::steady_clock::time_point> requested{};
    std::jthread stopper([&] {
        std::this_thread::sleep_for(delay);
        requested = std::chrono::steady_clock::now();
        source.request_stop();
    });
    auto r = response::run_chunk(state, code, "=extension");
    const auto ended = std::chrono::steady_clock::now();
    stopper.join();
    StoppedRun out;
    if (!r) {
        out.text = r.error().display();
        out.kind = r.error().kind();
    }
    out.after_stop = ended - requested.load();
    return out;
}

TEST(StopRequest, EveryLoopEndsWithinASecondOfTheRequest) {
    const char* scripts[] = {
        "while true do end",
        "while true do pcall(function() while true do end end) end",
        "coroutine.resume(coroutine.create(function() while true do end end))",
        "pcall(coroutine.wrap(function() while true do end end))",
        "coroutine.wrap(function() while true do end end)()",
        "local t = setmetatable({}, {__index = function() while true do end end}); return t.x",
        "while true do pcall(coroutine.wrap(function() local s = 0; while true do s = s + 1 end end)) end",
    };
    for (const char* script : scripts) {
        const auto r = run_with_stop(script, std::chrono::milliseconds(200));
        EXPECT_THAT(r.text, StartsWith(STOPPED)) << script;
        EXPECT_EQ(r.kind, response::LuaErrorKind::Stopped) << script;
        EXPECT_LT(r.after_stop, std::chrono::seconds(1)) << script;
    }
}

TEST(StopRequest, TheHooksOwnErrorKeepsItsTraceback) {
    const auto r = run_with_stop("while true do end", std::chrono::milliseconds(200));
    EXPECT_THAT(r.text, StartsWith(std::string(STOPPED) + "\nstack traceback:\n"));
}

TEST(StopRequest, ARequestedStopDecidesTheOutcomeEvenWhenTheChunkReturns) {
    std::stop_source source;
    auto state = test_state(std::make_shared<TestRun>(), {.stop = source.get_token()});
    source.request_stop();
    auto r = response::run_chunk(state, "return 1", "=extension");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), STOPPED);
}

TEST(StopRequest, AnInterruptFlagStopsALineAndTheNextLineRuns) {
    std::atomic<bool> interrupted{false};
    auto state = test_state(std::make_shared<TestRun>(), {.interrupt = &interrupted, .stop_message = "interrupted"});
    std::jthread presser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        interrupted = true;
    });
    auto r = response::run_chunk(state, "while true do end", "=stdin");
    presser.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().display(), StartsWith("runtime error: interrupted\nstack traceback:"));
    interrupted = false;
    state.rearm_stop_hook();
    EXPECT_EQ(outcome(state, "local s = 0 for i = 1, 100000 do s = s + i end x = s"), "");
}

TEST(MemoryCap, BlowUpsEndInTheirTextsAndTheStateGoesOn) {
    const std::string rep_traceback = "\nstack traceback:\n\t[C]: in function 'string.rep'\n\textension:1: in main chunk";
    struct Case {
        const char* code;
        std::string text;
    };
    const Case cases[] = {
        {"local s = string.rep('x', 2^40)", "runtime error: extension:1: resulting string too large" + rep_traceback},
        {"local s = string.rep('x', 2^30)",
         "runtime error: extension:1: not enough memory for buffer allocation" + rep_traceback},
        {"local s = 'x' for i = 1, 40 do s = s .. s end", "memory error: not enough memory"},
        {"local t = {} for i = 1, 1e9 do t[i] = i end", "memory error: not enough memory"},
    };
    for (const auto& c : cases) {
        auto state = test_state(std::make_shared<TestRun>(), {.memory_cap = 4 * 1024 * 1024});
        EXPECT_EQ(outcome(state, c.code), c.text) << c.code;
        EXPECT_EQ(outcome(state, "x = string.rep('y', 1000)"), "") << c.code;
        EXPECT_LE(state.control().memory_used, state.control().memory_cap);
    }
}

TEST(StopRequest, ALongCallInCEndsWithTheHooksTextAndAPcallCannotHoldIt) {
    for (const char* script : {"zorv.t.spin()", "pcall(zorv.t.spin) while true do end",
                               "while true do pcall(zorv.t.spin) end"}) {
        const auto r = run_with_stop(script, std::chrono::milliseconds(200));
        EXPECT_THAT(r.text, StartsWith(STOPPED)) << script;
        EXPECT_EQ(r.kind, response::LuaErrorKind::Stopped) << script;
        EXPECT_LT(r.after_stop, std::chrono::seconds(1)) << script;
    }
}

TEST(MemoryCap, ChargedObjectsCountAgainstCapAndBudgetUntilCollected) {
    response::MemoryBudget budget(64 * 1024 * 1024);
    {
        auto state = test_state(std::make_shared<TestRun>(), {.memory_cap = 8 * 1024 * 1024, .budget = &budget});
        const std::size_t before = state.control().memory_used;
        ASSERT_EQ(outcome(state, "keep = zorv.t.charged(6 * 2^20)"), "");
        EXPECT_GE(state.control().memory_used, before + 6 * 1024 * 1024);
        EXPECT_EQ(state.control().memory_used, budget.in_use());
        // Past the cap: Lua's own memory error, caught or not, and nothing kept.
        EXPECT_EQ(outcome(state, "zorv.t.charged(4 * 2^20)"), "memory error: not enough memory");
        EXPECT_EQ(outcome(state, "local ok, e = pcall(zorv.t.charged, 4 * 2^20) assert(not ok and e == 'not enough memory')"),
                  "");
        ASSERT_EQ(outcome(state, "keep = nil collectgarbage() collectgarbage() keep = zorv.t.charged(6 * 2^20)"), "");
        // Kept past the end of the state: the control block gives it back.
        ASSERT_EQ(outcome(state, "debug.setmetatable(keep, nil)"), "");
    }
    EXPECT_EQ(budget.in_use(), 0U);
    {
        response::MemoryBudget small(2 * 1024 * 1024);
        auto state = test_state(std::make_shared<TestRun>(), {.budget = &small});
        EXPECT_EQ(outcome(state, "zorv.t.charged(2 * 2^20)"), "memory error: not enough memory");
    }
}

TEST(MemoryCap, StatesShareTheProcessBudgetAndGiveEveryByteBack) {
    response::MemoryBudget budget(16 * 1024 * 1024);
    {
        auto first = test_state(std::make_shared<TestRun>(), {.budget = &budget});
        auto second = test_state(std::make_shared<TestRun>(), {.budget = &budget});
        // Each alone is far below its own cap; together they pass the budget.
        ASSERT_EQ(outcome(first, "keep = string.rep('x', 4 * 1024 * 1024)"), "");
        EXPECT_EQ(outcome(second, "keep = string.rep('x', 13 * 1024 * 1024)"),
                  "runtime error: extension:1: not enough memory for buffer allocation\nstack traceback:\n"
                  "\t[C]: in function 'string.rep'\n\textension:1: in main chunk");
        EXPECT_EQ(outcome(second, "keep = string.rep('x', 2 * 1024 * 1024)"), "");
        EXPECT_GT(budget.in_use(), std::size_t{6} * 1024 * 1024);
        EXPECT_EQ(first.control().memory_used + second.control().memory_used, budget.in_use());
    }
    EXPECT_EQ(budget.in_use(), 0U);
}

TEST(DeepRecursion, OverflowsAreLuaErrors) {
    auto state = test_state(std::make_shared<TestRun>());
    EXPECT_THAT(outcome(state, "local function f() return 1 + f() end f()"), HasSubstr("stack overflow"));
    EXPECT_THAT(outcome(state, "local t = setmetatable({}, {}); getmetatable(t).__index = function(s, k) return s[k] end\n"
                               "return t.x"),
                HasSubstr("C stack overflow"));
    EXPECT_THAT(outcome(state, std::string(1000000, '(')), StartsWith("syntax error: extension:1: "));
    EXPECT_EQ(outcome(state, "x = 1"), "");
}

TEST(RaisedValues, EachKindHasItsText) {
    struct Case {
        const char* code;
        const char* text;  // the text up to the traceback
    };
    const Case cases[] = {
        {"error(nil)", "runtime error: (error object is a nil value)\nstack traceback:\n"},
        {"error({})", "runtime error: (error object is a table value)\nstack traceback:\n"},
        {"error(42)", "runtime error: 42\nstack traceback:\n"},
        {"error('boom')", "runtime error: extension:1: boom\nstack traceback:\n"},
        {"error('boom', 0)", "runtime error: boom\nstack traceback:\n"},
        {"error(setmetatable({}, {__tostring = function() return 'custom' end}))",
         "runtime error: custom\nstack traceback:\n"},
        {"error(setmetatable({}, {__tostring = function() error('again') end}))",
         "runtime error: (error object is a table value)\nstack traceback:\n"},
        {"error(setmetatable({}, {__tostring = function() return {} end}))",
         "runtime error: (error object is a table value)\nstack traceback:\n"},
        {"zorv.t.echo_string(nil)",
         "callback error: error converting Lua nil to String (expected string or number): stack traceback:\n"},
        {"local ok, e = pcall(zorv.t.fail, 'x'); error(e)", "callback error: runtime error: x: stack traceback:\n"},
        {"local ok, e = pcall(zorv.t.fail, 'x'); error(tostring(e), 0)", "runtime error: runtime error: x\n"},
        {"x = = 1", "syntax error: extension:1: unexpected symbol near '='"},
        {"\x1bLua", "syntax error: "},
        {"setmetatable({}, {__gc = function() error('gc') end}) collectgarbage()",
         "runtime error: error in __gc metamethod (extension:1: gc)"},
        {"coroutine.wrap(function() table.sort({3, 2, 1}, function() coroutine.yield() end) end)()",
         "runtime error: extension:1: attempt to yield across a C-call boundary\n"},
        {"coroutine.yield()", "runtime error: attempt to yield from outside a coroutine\nstack traceback:\n"},
    };
    for (const auto& c : cases) {
        auto state = test_state(std::make_shared<TestRun>());
        EXPECT_THAT(outcome(state, c.code), StartsWith(c.text)) << c.code;
    }
}

TEST(RaisedValues, GcErrorTextHasNoTracebackAndAtCloseIsIgnored) {
    auto state = test_state(std::make_shared<TestRun>());
    auto r = response::run_chunk(state, "setmetatable({}, {__gc = function() error('gc') end}) collectgarbage()",
                                 "=extension");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), response::LuaErrorKind::GcMetamethod);
    EXPECT_EQ(r.error().display(), "runtime error: error in __gc metamethod (extension:1: gc)");
    EXPECT_EQ(outcome(state, "keep = setmetatable({}, {__gc = function() error('gc at close') end})"), "");
}

TEST(Finalizers, ApiCallsFromGcUnderAllocationPressureEndNormally) {
    auto run = std::make_shared<TestRun>();
    {
        auto state = test_state(run, {.memory_cap = 8 * 1024 * 1024});
        EXPECT_EQ(outcome(state, "for i = 1, 3000 do\n"
                                 "  setmetatable({}, {__gc = function() zorv.out('gc'); zorv.summary('s'); zorv.t.bad() end})\n"
                                 "  zorv.out('loop ' .. i); local pad = string.rep('p', 1000)\n"
                                 "  collectgarbage('step')\n"
                                 "end"),
                  "");
    }
    std::size_t loops = 0;
    for (const auto& line : run->out) loops += line.starts_with("loop ") ? 1 : 0;
    EXPECT_EQ(loops, 3000U);
    EXPECT_TRUE(run->bad);
    EXPECT_EQ(run->summary, "s");
}

TEST(PanicDeathTest, AnUnprotectedErrorStopsTheProgram) {
    EXPECT_EXIT(
        {
            auto state = response::LuaState::create();
            lua_pushliteral(state->get(), "boom outside pcall");
            lua_error(state->get());
        },
        ::testing::ExitedWithCode(70), "Lua panic: boom outside pcall");
}

TEST(Threads, EightStatesOnEightThreadsStayIndependent) {
    std::vector<std::shared_ptr<TestRun>> runs;
    for (int i = 0; i < 8; ++i) runs.push_back(std::make_shared<TestRun>());
    std::vector<std::string> outcomes(8);
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&, i] {
                auto state = test_state(runs[i]);
                outcomes[i] = outcome(state, "for n = 1, 10000 do zorv.out('" + std::to_string(i) +
                                                 ":' .. n) end zorv.summary('run " + std::to_string(i) + "')");
            });
        }
    }
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(outcomes[i], "");
        ASSERT_EQ(runs[i]->out.size(), 10000U);
        EXPECT_EQ(runs[i]->out.front(), std::to_string(i) + ":1");
        EXPECT_EQ(runs[i]->out.back(), std::to_string(i) + ":10000");
        EXPECT_EQ(runs[i]->summary, "run " + std::to_string(i));
    }
}

}  // namespace
