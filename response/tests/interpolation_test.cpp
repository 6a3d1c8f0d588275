// The global `f`: templates and their outputs, which locals and globals an
// expression sees, raised errors and their kinds, and the bounds (stop,
// memory, C-call depth) that hostile templates meet.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "response/interpolation.hpp"
#include "response/tests/lua_test_api.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/testing/test_support.hpp"

namespace {

using namespace response_testing;
using support::testing::IsOk;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* F_STOPPED = "runtime error: extension stopped: maximum run time exceeded";

void f_registration_row(response::Registrar& r) {
    r.tolerant("response::interpolation", "Could not create lua runtime component: ",
               &response::interpolation::interpolation_steps);
}

// zorv.t (the test functions) and the interpolation row.
const response::GroupRow F_ROWS[] = {{1, test_conversion_group}, {8, f_registration_row}};

response::LuaState f_state(response::StateOptions options = {}) {
    auto state = response::LuaState::create(std::move(options));
    if (!state) throw std::runtime_error(state.error().display());
    if (auto r = response::install_zorv_table(*state); !r) throw std::runtime_error(r.error().display());
    if (auto r = response::register_groups(*state, response::RunRef(std::make_shared<TestRun>()), F_ROWS); !r) {
        throw std::runtime_error(r.error().display());
    }
    return std::move(*state);
}

// Runs `prelude`, then f(T) under pcall with the global T holding `tmpl`:
// "ok:" + the output, or "err:" + tostring of the error.
std::string f_run(response::LuaState& state, std::string_view tmpl, const std::string& prelude = "") {
    lua_pushlstring(state.get(), tmpl.data(), tmpl.size());
    lua_setglobal(state.get(), "T");
    const std::string failure =
        outcome(state, prelude + "\nlocal ok, v = pcall(f, T)\nresult = (ok and 'ok:' or 'err:') .. tostring(v)");
    return failure.empty() ? global_text(state, "result") : "script failed: " + failure;
}

// Runs `code`, which sets the global `result`.
std::string f_result_of(response::LuaState& state, const std::string& code) {
    const std::string failure = outcome(state, code);
    return failure.empty() ? global_text(state, "result") : "script failed: " + failure;
}

TEST(Interpolation, TemplatesGiveTheirTexts) {
    struct Case {
        std::string_view tmpl;
        std::string out;
    };
    const Case cases[] = {
        {"plain text", "plain text"},
        {"", ""},
        {"$5 costs $", "$5 costs $"},
        {"$$", "$$"},
        {"}{", "}{"},
        {"${", ""},
        {"${}", ""},
        {"$${1}", "$1"},
        {"a${1+1}b", "a2b"},
        {"${1/2} ${2^2} ${10//3} ${true} ${-7} ${1e21}", "0.5 4 3 true -7 1000000000000000000000"},
        {"${0/0}|${1/0}|${-1/0}", "NaN|inf|-inf"},
        {"${math.maxinteger}", "9223372036854775807"},
        // Unknown names, nil, tables, functions: the empty text.
        {"[${nothing_here}|${nil}|${string}|${print}|${coroutine.create(print)}]", "[||||]"},
        // A string that is not UTF-8 gives the empty text.
        {"[${'\\255'}]", "[]"},
        // No closing brace: the expression runs to the end.
        {"x${'y' .. 'z'", "xyz"},
        // An expression ends at its first "}".
        {"${'a'}}", "a}"},
        // The statement form when "return " + E does not compile; first result only.
        {"${local x = 5 return x * 2}", "10"},
        {"${y = 1}", ""},
        {"${1, 2}", "1"},
        {"${(function() end)()}", ""},
        // Characters around the interpolations are copied unchanged.
        {"é${'ü'}ß ✓ ${'€'}", "éü\xc3\x9f ✓ €"},
    };
    auto state = f_state();
    for (const auto& c : cases) {
        EXPECT_EQ(f_run(state, c.tmpl), "ok:" + c.out) << c.tmpl;
    }
}

TEST(Interpolation, TheTemplateIsText) {
    auto state = f_state();
    EXPECT_EQ(f_result_of(state, "result = f(12) .. '|' .. f(2.5)"), "12|2.5");
    EXPECT_EQ(f_result_of(state, "local ok, e = pcall(f) result = tostring(e)"),
              "error converting Lua nil to String (expected string or number)");
    EXPECT_EQ(f_result_of(state, "local ok, e = pcall(f, {}) result = tostring(e)"),
              "error converting Lua table to String (expected string or number)");
    EXPECT_EQ(f_result_of(state, "local ok, e = pcall(f, 'a\\255${1}') result = tostring(e)"),
              "error converting Lua string to &str (invalid utf-8 sequence of 1 bytes from index 1)");
}

TEST(Interpolation, ExpressionsSeeTheCallersLocalsTheOuterOneWinning) {
    auto state = f_state();
    const std::string code = R"(
g = "global g"
shadow = "global shadow"
local shadow = "main shadow"
local name = "web"
local function inner(p)
    local shadow = "inner shadow"
    local q = p * 2
    return f("${name}-${p} ${q} ${shadow} ${g}")
end
result = inner(21))";
    EXPECT_EQ(f_result_of(state, code), "web-21 42 main shadow global g");
    // A local hides a global of the same name; a local that is nil does not.
    EXPECT_EQ(f_result_of(state, "v = 'global' w = 'global w' local v = 'local' local w = nil "
                               "result = f('${v} ${w}')"),
              "local global w");
    // Called from a coroutine: the coroutine's own stack.
    EXPECT_EQ(f_result_of(state, "local outer = 'not seen' "
                               "local co = coroutine.wrap(function(a) local b = a + 1 return f('${a}:${b}:${outer}') end) "
                               "result = co(1)"),
              "1:2:");
}

TEST(Interpolation, TheCollectingChunksOwnLocalsShowThrough) {
    auto state = f_state();
    // Level 1 (the chunk's body) is walked last; its loop variable `level` is 1 then.
    EXPECT_EQ(f_result_of(state, "level = 'G' result = f('${level}')"), "1");
    // `levels` counts the chunk's body, f and each caller out to the main chunk.
    EXPECT_EQ(f_result_of(state, "result = f('${levels}')"), "3");
    EXPECT_EQ(f_result_of(state, "local function g() return f('${levels}') end result = g()"), "4");
    // An outer local of the same name wins over the chunk's.
    EXPECT_EQ(f_result_of(state, "local level = 'mine' result = f('${level}')"), "mine");
    // `get_stack_size` is the chunk's local: no global appears, and it prints as "".
    EXPECT_EQ(f_result_of(state, "result = f('[${get_stack_size}]') .. tostring(rawget(_G, 'get_stack_size'))"),
              "[]nil");
    // f's own slots have names no expression can reach.
    EXPECT_EQ(f_result_of(state, "result = f('${_ENV[\"(*temporary)\"] ~= nil}')"), "true");
}

TEST(Interpolation, EachExpressionHasAFreshPlainEnvironment) {
    auto state = f_state();
    // Assignments land in the expression's table; changes to shared tables stay.
    EXPECT_EQ(f_result_of(state, "local x = 5 t = {n = 1} f('${x = 9}${t.n = 2}${z = 3}') "
                               "result = x .. t.n .. tostring(z)"),
              "52nil");
    // Globals are read as they are when each expression runs.
    EXPECT_EQ(f_result_of(state, "counter = 0 function bump() counter = counter + 1 return counter end "
                               "result = f('${bump()}${counter}${bump()}${counter}')"),
              "1122");
    // Raw reads, string keys that are UTF-8 only, no metatable.
    EXPECT_EQ(f_result_of(state, "rawset(_G, '\\255', 1) rawset(_G, 5, 2) local ok = 'yes' "
                               "setmetatable(_G, {__index = function() return 'meta' end}) "
                               "result = f('${unknown}|${rawget(_ENV, \"\\\\255\") == nil and rawget(_ENV, 5) == nil "
                               "and getmetatable(_ENV) == nil and ok}') setmetatable(_G, nil)"),
              "|yes");
    // `debug` was copied at registration: removing it changes nothing.
    EXPECT_EQ(f_result_of(state, "debug = nil result = f('${1 + 1}')"), "2");
}

TEST(Interpolation, ErrorsAreRaisedWithTheirKind) {
    struct Case {
        std::string_view tmpl;
        std::string error;  // "err:" + tostring of the raised value
        std::string kind;   // zorv.t.type_name of it
    };
    const Case cases[] = {
        {"${a${b}}", "err:syntax error: [string \"a${b\"]:1: syntax error near '$'", "error"},
        {"${ {1} }", "err:syntax error: [string \" {1\"]:1: unexpected symbol near '{'", "error"},
        {"${\x1bLua}", "err:syntax error: attempt to load a binary chunk (mode is 't')", "error"},
        {"${string.rep('x', 2^40)}", "err:[string \"return string.rep('x', 2^40)\"]:1: resulting string too large",
         "string"},
        {"${string.format('%999d', 1)}",
         "err:[string \"return string.format('%999d', 1)\"]:1: invalid format (width or precision too long)", "string"},
        // The expression ends at the first "}": a table constructor cannot compile.
        {"${error({})}", "err:syntax error: [string \"error({\"]:1: unexpected symbol near <eof>", "error"},
        {"${error('boom')}", "err:[string \"return error('boom')\"]:1: boom", "string"},
        {"${error(42, 0)}", "err:42", "integer"},
        {"before ${zorv.t.fail('inside')} after", "err:runtime error: inside", "error"},
        {"${zorv.t.echo_u8(300)}", "err:error converting Lua integer to u8 (out of range)", "error"},
    };
    auto state = f_state();
    for (const auto& c : cases) {
        EXPECT_EQ(f_run(state, c.tmpl), c.error) << c.tmpl;
        EXPECT_EQ(f_result_of(state, "local ok, e = pcall(f, T) result = zorv.t.type_name(e)"), c.kind) << c.tmpl;
    }
    // A raised table comes back as that very table.
    EXPECT_EQ(f_result_of(state, "local marker = {} local ok, e = pcall(f, '${error(marker)}') "
                               "result = tostring(not ok and e == marker)"),
              "true");
    // Uncaught, the syntax kind ends the run as the binding's error.
    EXPECT_THAT(outcome(state, "f('${)}')"),
                StartsWith("callback error: syntax error: [string \")\"]:1: unexpected symbol near ')': "
                           "stack traceback:"));
    // The nil-index error of a missing alias.
    EXPECT_THAT(f_result_of(state, "__quelnor__debug = nil local ok, e = pcall(f, 'x') result = tostring(e)"),
                HasSubstr("attempt to index a nil value"));
}

TEST(Interpolation, RecursionThroughExpressionsEndsAtLuasCallLimit) {
    auto state = f_state();
    const std::string text = outcome(state, "local function r() return f('${r()}') end r()");
    EXPECT_THAT(text, AnyOf(HasSubstr("C stack overflow"), HasSubstr("too many C levels (limit is 200)")));
    // Caught, and the state goes on.
    EXPECT_EQ(f_result_of(state, "local function r() return f('${r()}') end local ok = pcall(r) "
                               "result = tostring(ok) .. f('${1}')"),
              "false1");
}

// Runs `code` in an interpolation state whose stop is requested after 200 ms;
// the outcome text and the time from the request to the end.
struct FStopResult {
    std::string text;
    std::chrono::steady_clock::duration after_stop{};
};
FStopResult f_run_stopped(const std::string& code, int hook_interval) {
    std::stop_source source;
    auto state = f_state({.stop = source.get_token(), .hook_interval = hook_interval});
    std::atomic<std::chrono::steady_clock::time_point> requested{};
    std::jthread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        requested = std::chrono::steady_clock::now();
        source.request_stop();
    });
    FStopResult r;
    r.text = outcome(state, code);
    const auto ended = std::chrono::steady_clock::now();
    stopper.join();
    r.after_stop = ended - requested.load();
    return r;
}

TEST(Interpolation, AStopEndsALongCallWithinASecond) {
    // The hook almost never fires here: only f's own check between
    // expressions can end this template of 10^6 interpolations (seconds of work).
    const auto many = f_run_stopped("f(string.rep('${1}', 10^6))", 1'000'000'000);
    EXPECT_THAT(many.text, StartsWith(F_STOPPED));
    EXPECT_LT(many.after_stop, std::chrono::seconds(1));
    // An alias whose getinfo never returns nil loops in Lua: the hook ends it.
    const auto fake = f_run_stopped("__quelnor__debug = {getinfo = function() return {} end, getlocal = debug.getlocal} "
                                  "f('x')",
                                  response::DEFAULT_HOOK_INTERVAL);
    EXPECT_THAT(fake.text, StartsWith(F_STOPPED));
    EXPECT_LT(fake.after_stop, std::chrono::seconds(1));
}

TEST(Interpolation, AnOutputPastTheCapIsAMemoryErrorAndTheStateGoesOn) {
    auto state = f_state({.memory_cap = 64 * 1024 * 1024});
    EXPECT_EQ(outcome(state, "s = string.rep('x', 2^20) f(string.rep('${s}', 10^5))"),
              "memory error: not enough memory");
    EXPECT_LE(state.control().memory_used, state.control().memory_cap);
    // The failed call's charge was given back: 16 MiB fits again.
    EXPECT_EQ(f_result_of(state, "result = tostring(#f(string.rep('${s}', 16)))"), "16777216");
    EXPECT_EQ(f_result_of(state, "local ok, e = pcall(f, string.rep('${s}', 10^5)) result = tostring(e)"),
              "not enough memory");
}

TEST(Interpolation, AFailureToRegisterIsLoggedAndRegistrationGoesOn) {
    support::testing::CaptureLog log;
    auto created = response::LuaState::create();
    ASSERT_TRUE(created.has_value());
    auto state = std::move(*created);
    ASSERT_THAT(response::install_zorv_table(state), IsOk());
    ASSERT_EQ(outcome(state, "setmetatable(_G, {__newindex = function(t, k, v) "
                             "if k == 'f' then error('refused') end rawset(t, k, v) end})"),
              "");
    ASSERT_THAT(response::register_runtime(state, response::RunRef(std::make_shared<TestRun>())), IsOk());
    EXPECT_EQ(f_result_of(state, "result = tostring(f == nil and __quelnor__debug == debug "
                               "and type(zorv.out) == 'function' and type(zorv.status) == 'table')"),
              "true");
    const auto records = log.records();
    const auto found = std::ranges::find_if(records, [](const auto& r) {
        return r.level == support::log::Level::Error && r.target == "response::interpolation";
    });
    ASSERT_NE(found, records.end());
    EXPECT_EQ(found->message, "Could not create lua runtime component: extension:1: refused");
}

}  // namespace
