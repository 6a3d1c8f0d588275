// zorv.re: compiling (the engine's texts, the nesting and size limits),
// is_match, captures and captures_names, hostile patterns and texts, and the
// memory each compiled expression is charged.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "response/re_nesting.hpp"
#include "response/tests/extra_test_support.hpp"

namespace {

using namespace extra_testing;
using ::testing::HasSubstr;

// Sequences as "[a][b]", empty as "{}"; maps as "k=v;" sorted; a failed
// result pair as "nil|<text>".
constexpr const char* RE_SHOW = R"(
function seq(t, e)
  if t == nil then return "nil|" .. tostring(e) end
  if #t == 0 then return "{}" end
  return "[" .. table.concat(t, "][") .. "]"
end
function map(t, e)
  if t == nil then return "nil|" .. tostring(e) end
  local keys = {}
  for k in pairs(t) do keys[#keys + 1] = k end
  table.sort(keys)
  local out = {}
  for _, k in ipairs(keys) do out[#out + 1] = k .. "=" .. t[k] .. ";" end
  return #out == 0 and "{}" or table.concat(out)
end
function pair(a, b) return tostring(a) .. "|" .. tostring(b) end
-- Text of the pair zorv.re.new gives: "object" or "nil|<error>".
function compiled(p)
  local r, e = zorv.re.new(p)
  if r then return "object|" .. tostring(e) end
  return "nil|" .. tostring(e)
end)";

response::LuaState re_state(response::StateOptions options = {}) {
    auto state = api_state(std::move(options));
    if (const std::string failure = outcome(state, RE_SHOW); !failure.empty()) throw std::runtime_error(failure);
    return state;
}

std::string re_nested_groups(int n, std::string_view inner = "a") {
    return std::string(static_cast<std::size_t>(n), '(') + std::string(inner) + std::string(static_cast<std::size_t>(n), ')');
}

void re_set_global(response::LuaState& state, const char* name, std::string_view bytes) {
    lua_pushlstring(state.get(), bytes.data(), bytes.size());
    lua_setglobal(state.get(), name);
}

TEST(Regex, TableAndMethods) {
    auto state = re_state();
    ASSERT_EQ(outcome(state, R"(
function names(t)
  local n = {}
  for k, v in pairs(t) do n[#n + 1] = k .. ":" .. type(v) end
  table.sort(n)
  return table.concat(n, ",")
end)"), "");
    EXPECT_EQ(eval(state, "names(zorv.re)"), "new:function");
    EXPECT_EQ(eval(state, "names(getmetatable(zorv.re.new()).__index)"),
              "add:function,captures:function,captures_names:function,is_match:function");
}

TEST(Regex, Captures) {
    auto state = re_state();
    const std::tuple<const char*, const char*, const char*> cases[] = {
        // Group 0, then each group that took part.
        {"(a)|(b)", "ab", "[a][a][b][b]"},
        {"(a)?b", "b", "[b]"},
        {"(?P<x>\\d)(\\w)", "1a2b", "[1a][1][a][2b][2][b]"},
        // Empty matches are reported, also right after a match, and the
        // search goes on by one character (one UTF-8 sequence).
        {"a*", "aab", "[aa][][]"},
        {"", "abc", "[][][][]"},
        {"x*", "\u00e9\u20ac\U0001F600", "[][][][]"},
        {"()", "\u00e9", "[][][][]"},
        {"\u20ac", "a\u20acb\u20ac", "[\u20ac][\u20ac]"},
        // Leftmost-first, not longest.
        {"a|ab", "ab", "[a]"},
        // Case counts; `.` takes a character, not a byte.
        {"A", "a", "{}"},
        {"^.$", "\u00e9", "[\u00e9]"},
        {"b", "abc", "[b]"},
        {"z", "abc", "{}"},
    };
    for (const auto& [pattern, text, expected] : cases) {
        re_set_global(state, "P", pattern);
        re_set_global(state, "T", text);
        EXPECT_EQ(eval(state, "seq(zorv.re.new(P):captures(T))"), expected) << pattern << " on " << text;
    }
    // A NUL is a character in the pattern and in the text.
    re_set_global(state, "P", std::string_view("a\0b", 3));
    re_set_global(state, "T", std::string_view("xa\0bx", 5));
    EXPECT_EQ(eval(state, "#zorv.re.new(P):captures(T)[1]"), "3");
    EXPECT_EQ(eval(state, "zorv.re.new(P):is_match('ab')"), "false");
}

TEST(Regex, CapturesNames) {
    auto state = re_state();
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"(?P<y>\\d+)-(?P<m>\\d+)", "on 2024-06 and 2025-07", "m=06;y=2024;"},
        // A named group that took no part maps to ""; unnamed ones are left out.
        {"(?P<a>x)?(y)(?P<b>z)", "yz", "a=;b=z;"},
        {"(?P<a>x)", "nothing", "{}"},
        {"(a)(b)", "ab", "{}"},
        // Duplicate names: the leftmost group names the entry.
        {"(?P<x>a)|(?P<x>b)", "b", "x=;"},
        {"(?P<x>a)|(?P<x>b)", "a", "x=a;"},
    };
    for (const auto& [pattern, text, expected] : cases) {
        re_set_global(state, "P", pattern);
        re_set_global(state, "T", text);
        EXPECT_EQ(eval(state, "map(zorv.re.new(P):captures_names(T))"), expected) << pattern << " on " << text;
    }
}

TEST(Regex, ListOfExpressions) {
    auto state = re_state();
    // No pattern: an empty list.
    EXPECT_EQ(eval(state, "compiled()"), "object|nil");
    EXPECT_EQ(eval(state, "compiled(nil)"), "object|nil");
    EXPECT_EQ(eval(state, "zorv.re.new():is_match('a')"), "false");
    EXPECT_EQ(eval(state, "seq(zorv.re.new():captures('a'))"), "{}");
    EXPECT_EQ(eval(state, "map(zorv.re.new():captures_names('a'))"), "{}");
    // A number is a pattern text.
    EXPECT_EQ(eval(state, "zorv.re.new(12):is_match('x12')"), "true");
    // add: nil and nil, or nil and the text; a failure leaves the list as it was.
    EXPECT_EQ(outcome(state, "r = zorv.re.new('a')"), "");
    EXPECT_EQ(eval(state, "pair(r:add('('))"), "nil|missing ): (");
    EXPECT_EQ(eval(state, "seq(r:captures('a'))"), "[a]");
    EXPECT_EQ(eval(state, "pair(r:add('b'))"), "nil|nil");
    EXPECT_EQ(eval(state, "select('#', r:add('c'))"), "2");
    // Any of several matches; captures need exactly one.
    EXPECT_EQ(eval(state, "r:is_match('xxc')"), "true");
    EXPECT_EQ(eval(state, "r:is_match('xyz')"), "false");
    EXPECT_EQ(eval(state, "seq(r:captures('a'))"), "nil|Regex captures are only reliable over one pattern");
    EXPECT_EQ(eval(state, "map(r:captures_names('a'))"), "nil|Regex captures are only reliable over one pattern");
    // A failed new gives no object.
    EXPECT_EQ(eval(state, "compiled('(')"), "nil|missing ): (");
    // Conversions: the object first, then the text.
    EXPECT_EQ(raised(state, "r.is_match('a')"), "error converting Lua string to userdata");
    EXPECT_EQ(raised(state, "r:is_match()"), "error converting Lua nil to String (expected string or number)");
    EXPECT_EQ(raised(state, "r:add({})"), "error converting Lua table to String (expected string or number)");
    EXPECT_EQ(raised(state, "zorv.re.new({})"), "error converting Lua table to String (expected string or number)");
}

TEST(Regex, CompileFailures) {
    auto state = re_state();
    const std::pair<std::string, std::string> cases[] = {
        // The engine's own texts.
        {"\\w{1001}", "nil|invalid repetition size: {1001}"},
        {"(?:a{100}){100}", "nil|invalid repetition size: {100}"},
        {"(?<n>a)", "nil|invalid perl operator: (?<"},
        {"(a)\\1", "nil|invalid escape sequence: \\1"},
        {"(?=a)", "nil|invalid perl operator: (?="},
        {"a**", "nil|bad repetition operator: **"},
        // Nesting: 250 pass, 251 fail, also when the engine would take them.
        {re_nested_groups(250), "object|nil"},
        {re_nested_groups(251), "nil|regex nested deeper than 250"},
        {re_nested_groups(100000), "nil|regex nested deeper than 250"},
        {re_nested_groups(249, "a*"), "object|nil"},
        {re_nested_groups(249, "a*") + "*", "nil|regex nested deeper than 250"},
        // Refused by the engine for its size: the size text.
        {"\\pL{1000}\\pL{1000}", "nil|Compiled regex exceeds size limit of 10485760 bytes."},
    };
    for (const auto& [pattern, expected] : cases) {
        re_set_global(state, "P", pattern);
        EXPECT_EQ(eval(state, "compiled(P)"), expected) << pattern.substr(0, 40);
    }
}

TEST(Regex, ProgramOverTheSizeLimitThoughTheEngineTookIt) {
    // 10,498,432 bytes of program.
    auto state = re_state();
    EXPECT_EQ(eval(state, "compiled('\\\\pL{1000}\\\\pL{100}')"),
              "nil|Compiled regex exceeds size limit of 10485760 bytes.");
}

TEST(Regex, HostilePatternsAndTextsAnswerInLinearTime) {
    auto state = re_state();
    ASSERT_EQ(outcome(state, "T = string.rep('a', 10^6) .. 'b'"), "");
    const auto start = std::chrono::steady_clock::now();
    for (const char* pattern : {"(a+)+$", "(x+x+)+y", "(a|aa)*c"}) {
        re_set_global(state, "P", pattern);
        EXPECT_EQ(eval(state, "zorv.re.new(P):is_match(T)"), "false") << pattern;
        EXPECT_EQ(eval(state, "seq(zorv.re.new(P):captures(T))"), "{}") << pattern;
        EXPECT_EQ(eval(state, "map(zorv.re.new(P):captures_names(T))"), "{}") << pattern;
    }
    // A backtracking engine would take longer than the test's time-out.
    EXPECT_LT(seconds_since(start), 60.0);
    // A 1 MiB pattern compiles: its program is under the limit. (Matching
    // it costs pattern times text, so it meets only a short text here.)
    ASSERT_EQ(outcome(state, "P = string.rep('a', 2^20) R, E = zorv.re.new(P)"), "");
    EXPECT_EQ(eval(state, "pair(R ~= nil, E)"), "true|nil");
    EXPECT_EQ(eval(state, "R:is_match('xa')"), "false");
}

TEST(Regex, EachExpressionIsChargedToTheState) {
    // About 600,000 instructions: the charge (pattern + twice the program)
    // is over 8 MiB, the Lua side a few bytes.
    auto state = re_state({.memory_cap = std::size_t{8} << 20});
    EXPECT_EQ(outcome(state, "r = zorv.re.new(string.rep('a', 600000))"), "memory error: not enough memory");
    EXPECT_EQ(outcome(state, "r = zorv.re.new('a') ok, e = r:add(string.rep('a', 600000))"),
              "memory error: not enough memory");
    // Kept expressions hold their charge until collected.
    lua_gc(state.get(), LUA_GCCOLLECT, 0);
    const std::size_t before = state.control().memory_used;
    ASSERT_EQ(outcome(state, "r = zorv.re.new(string.rep('b', 100000))"), "");
    EXPECT_GT(state.control().memory_used, before + 1600000);
    ASSERT_EQ(outcome(state, "r = nil collectgarbage()"), "");
    EXPECT_LT(state.control().memory_used, before + 100000);
}

TEST(Regex, DroppedExpressionsMakeRoomForNewOnes) {
    // Each charge is about 0.5 MB: sixty of them fit only when the dropped
    // ones are collected.
    auto state = re_state({.memory_cap = std::size_t{8} << 20});
    EXPECT_EQ(outcome(state, "for i = 1, 60 do local r = zorv.re.new(string.rep('a', 30000) .. i) end"), "");
    EXPECT_EQ(outcome(state, "local r = zorv.re.new() for i = 1, 60 do r:add(string.rep('a', 30000) .. i) end"),
              "memory error: not enough memory");
}

long re_resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return 0;
}

TEST(Regex, ObjectsMadeInALoopAreCollected) {
    auto state = re_state({.memory_cap = std::size_t{64} << 20});
    const long before = re_resident_kib();
    EXPECT_EQ(outcome(state, "for i = 1, 10^5 do local r = zorv.re.new('(a+)(b*)' .. i) r:is_match('aab' .. i) end"),
              "");
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's quarantine keeps freed blocks resident on purpose.
    (void)before;
#else
    EXPECT_LT(re_resident_kib() - before, 256 * 1024);
#endif
}

TEST(RegexNesting, DepthOfEachConstruct) {
    using response::re::regex_nesting_depth;
    const std::pair<std::string, std::size_t> cases[] = {
        {"", 0},
        {"a", 0},
        {"(a)", 1},
        {"a*", 1},
        {"(a*)*", 3},
        {"((a))*", 3},
        {"(?:a)", 1},
        {"(?P<n>a)", 1},
        {"(?i:a)", 1},
        {"(?i)a", 0},
        {"(?i)(a)", 1},
        {"(?-s:a)", 1},
        {"a*?", 1},
        {"a??", 1},
        {"a+", 1},
        {"a{2}", 1},
        {"a{2,}", 1},
        {"a{2,3}?", 1},
        {"(a{2,3})+", 3},
        {"a{,3}", 0},   // no counted repetition: literal
        {"a{x}", 0},
        {"{2}", 0},
        {"a|b*", 1},
        {"(a)|(b)", 1},
        {"(a|(b*))", 3},
        // Escapes, quoted text and classes hold no nesting.
        {"\\(a\\)", 0},
        {"\\(*", 1},
        {"\\Q((a*))\\E", 0},
        {"\\Q((", 0},
        {"[(]", 0},
        {"[]()]", 0},
        {"[^]()]*", 1},
        {"[[:alpha:]()]", 0},
        {"[\\]()]", 0},
        {"\\p{Greek}{2}", 1},
        {"\\pL{2}", 1},
        {"\\x{41}{3}", 1},
        {"\\x41{3}", 1},
        // Unbalanced text counts as far as it goes.
        {"((a", 2},
        {"a))", 0},
    };
    for (const auto& [pattern, depth] : cases) EXPECT_EQ(regex_nesting_depth(pattern), depth) << pattern;
    EXPECT_EQ(regex_nesting_depth(re_nested_groups(250)), 250u);
    EXPECT_EQ(regex_nesting_depth(re_nested_groups(251)), 251u);  // over the limit: limit + 1
    EXPECT_EQ(regex_nesting_depth(re_nested_groups(100000)), 251u);
    EXPECT_EQ(regex_nesting_depth(re_nested_groups(40), 10), 11u);
}

}  // namespace
