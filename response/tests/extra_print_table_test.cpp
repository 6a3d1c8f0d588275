// zorv.print_table: its layout, its arguments, cycles and deep tables, raw
// traversal (no script code runs), value texts, and the run's stop.
#include <stop_token>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "response/tests/extra_test_support.hpp"

namespace {

using namespace extra_testing;
using ::testing::HasSubstr;

// Runs short Lua scripts that call zorv.print_table and compares the bytes reaching standard
// output with literal text. Scripts go through printed, which captures output for one run;
// print_of also demands that the run reports no failure, so the tests that expect an error or a
// stopped run call raised or printed themselves. Each test makes one state and shares it among its
// scripts, so a global set by one script would stay visible to the next.
std::string print_of(response::LuaState& state, const std::string& code) {
    const Printed p = printed(state, code);
    EXPECT_EQ(p.failure, "") << code;
    return p.out;
}

TEST(PrintTable, LayoutAndArguments) {
    auto state = api_state();
    // The outermost table gets no braces of its own, while nested ones do, and an entry at depth d
    // is indented d times the width. Without a usable width the default is 4, so the innermost
    // entry of {{{1}}} sits behind 8 spaces, against 4 with width 2.
    const std::pair<const char*, const char*> cases[] = {
        {"zorv.print_table({1, {2}}, 2)", "1: 1\n2: {\n  1: 2\n}\n"},
        {"zorv.print_table({{{1}}}, 2)", "1: {\n  1: {\n    1: 1\n  }\n}\n"},
        {"zorv.print_table({{{1}}})", "1: {\n    1: {\n        1: 1\n    }\n}\n"},
        {"zorv.print_table({{}})", "1: {\n}\n"},
        {"zorv.print_table({})", ""},
        // The last table and the last integer 1-9 win; anything else is ignored.
        {"zorv.print_table({1}, {{2}}, 3)", "1: {\n   1: 2\n}\n"},
        {"zorv.print_table(2, {{1}}, 1)", "1: {\n 1: 1\n}\n"},
        {"zorv.print_table({{1}}, 10)", "1: {\n    1: 1\n}\n"},
        {"zorv.print_table({{1}}, 0, -2)", "1: {\n    1: 1\n}\n"},
        {"zorv.print_table({{1}}, 2.0, '2', true, nil, print)", "1: {\n    1: 1\n}\n"},
        {"zorv.print_table({{1}}, 9)", "1: {\n         1: 1\n}\n"},
        // A table met twice but never inside itself is printed both times.
        {"local x = {1} zorv.print_table({x, x}, 1)", "1: {\n 1: 1\n}\n2: {\n 1: 1\n}\n"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(print_of(state, code), text) << code;
}

TEST(PrintTable, WithoutATableRaises) {
    auto state = api_state();
    // The second call has arguments but no table among them, so it must fail just like the call
    // with none.
    for (const char* code : {"zorv.print_table()", "zorv.print_table(2, 'x', nil)"}) {
        EXPECT_EQ(raised(state, code), "runtime error: Expected a table to print") << code;
    }
}

TEST(PrintTable, ATableOnItsOwnPathIsNotEntered) {
    auto state = api_state();
    EXPECT_EQ(print_of(state, "local t = {} t.self = t zorv.print_table(t)"), "self: {...}\n");
    EXPECT_EQ(print_of(state, "local a = {b = {}} a.b.a = a zorv.print_table(a, 2)"), "b: {\n  a: {...}\n}\n");
    // Printing starts at a[1], not at a. The path is a[1], then a, whose entry 1 is a[1] again, so
    // one level opens before the mark appears.
    EXPECT_EQ(print_of(state, "local a = {} a[1] = {a} zorv.print_table(a[1], 1)"), "1: {\n 1: {...}\n}\n");
}

TEST(PrintTable, AMillionNestedTablesStopOpeningAtDepth100) {
    auto state = api_state();
    // Each round wraps the previous table in a new one, which nests a million levels without
    // recursion in the script.
    const std::string out =
        print_of(state, "local t = {} for i = 1, 10^6 do t = {t} end zorv.print_table(t, 1)");
    std::string expected;
    // With width 1, level d opens behind d spaces. Levels 0 to 99 open, the entry at depth 100
    // gets the mark although nothing here is a cycle, and the braces then close from 99 back to 0.
    for (int d = 0; d < 100; ++d) expected += std::string(d, ' ') + "1: {\n";
    expected += std::string(100, ' ') + "1: {...}\n";
    for (int d = 99; d >= 0; --d) expected += std::string(d, ' ') + "}\n";
    EXPECT_EQ(out, expected);
}

TEST(PrintTable, NoMetamethodRuns) {
    auto state = api_state();
    const std::string trap = "local trap = function() error('a metamethod ran') end\n"
                             "local mt = {__pairs = trap, __index = trap, __newindex = trap, __len = trap,\n"
                             "            __tostring = trap, __name = 'Trap', __eq = trap, __call = trap}\n";
    // A metamethod that ran would raise and surface as a failure in print_of. The three scripts
    // put the trapped table at the top, as a nested value and as a key in turn.
    EXPECT_EQ(print_of(state, trap + "zorv.print_table(setmetatable({a = 1}, mt))"), "a: 1\n");
    EXPECT_EQ(print_of(state, trap + "zorv.print_table({m = setmetatable({7}, mt)}, 1)"), "m: {\n 1: 7\n}\n");
    EXPECT_EQ(print_of(state, trap + "zorv.print_table({[setmetatable({}, mt)] = setmetatable({}, mt)})"),
              ": {\n}\n");
}

TEST(PrintTable, KeysAndValuesOfEveryTypeAsValueTexts) {
    auto state = api_state();
    // One key per table: the order of several keys is Lua's own.
    const std::pair<const char*, const char*> cases[] = {
        {"{[true] = false}", "true: false\n"},
        {"{[-3] = 2^63}", "-3: 9223372036854775808\n"},
        {"{[1.5] = 1e21}", "1.5: 1000000000000000000000\n"},
        {"{x = 0/0}", "x: NaN\n"},
        {"{x = -1/0}", "x: -inf\n"},
        {"{[print] = 'f'}", ": f\n"},
        {"{[coroutine.create(print)] = io.stdout}", ": \n"},
        {"{['\\xff'] = '\\xfe'}", ": \n"},
        {"{['\\u{e9}'] = 'line\\nfeed'}", "\u00e9: line\nfeed\n"},
        {"{[{}] = 2}", ": 2\n"},
    };
    for (const auto& [table, text] : cases) {
        EXPECT_EQ(print_of(state, std::string("zorv.print_table(") + table + ")"), text) << table;
    }
}

TEST(PrintTable, LongValuesArriveWholeAfterWhatCWroteBefore) {
    auto state = api_state();
    // io.write goes through C's buffer, which is flushed before the table.
    const std::string out =
        print_of(state, "io.write('before ') zorv.print_table({s = string.rep('ab', 100000)}) io.write('after')");
    std::string value;
    for (int i = 0; i < 100000; ++i) value += "ab";
    // Comparing the whole output also checks the order: "before " must leave C's buffer ahead of
    // the table, and "after" must follow the table's last line end.
    EXPECT_EQ(out, "before s: " + value + "\nafter");
}

TEST(PrintTable, AHugeTableEndsAtTheRunsStopWithWholeLines) {
    std::stop_source stop;
    // The hook never fires here: only the printer itself can see the stop.
    auto state = api_state({.stop = stop.get_token(), .hook_interval = 1 << 30});
    // The stop is requested before the script starts, so the result does not hang on timing. The
    // loop that fills the table still completes, and the printer then meets a token that is
    // already stopped.
    stop.request_stop();
    const Printed p = printed(state, "local t = {} for i = 1, 100000 do t[i] = i end zorv.print_table(t) after = true");
    EXPECT_THAT(p.failure, HasSubstr(response::RUN_TIME_EXCEEDED));
    EXPECT_FALSE(p.out.empty());
    // The longest line is 15 bytes, so the bound is 750,000 bytes. The full table would take
    // 1,277,790, so staying below the bound proves that the printing was cut short.
    EXPECT_LT(p.out.size(), std::string("100000: 100000\n").size() * 100000 / 2);
    EXPECT_TRUE(p.out.starts_with("1: 1\n2: 2\n"));
    EXPECT_EQ(p.out.back(), '\n');
    // The global is assigned only after print_table returns, so nil shows that the stop left the
    // call as an error.
    EXPECT_EQ(lua_getglobal(state.get(), "after"), LUA_TNIL);
}

}  // namespace
