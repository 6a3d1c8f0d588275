// zorv.split, zorv.splitn, zorv.rsplit, zorv.rsplitn: their parts, their
// argument and count errors, and what bounds them (memory, the run's stop).
#include <chrono>
#include <cstdint>
#include <limits>
#include <random>
#include <stop_token>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "response/tests/extra_test_support.hpp"

namespace {

using namespace extra_testing;
using ::testing::HasSubstr;

// Parts shown as "[a][][b]"; an empty table as "{}".
constexpr const char* SHOW = R"(
function show(t)
  if #t == 0 then return "{}" end
  return "[" .. table.concat(t, "][") .. "]"
end)";

// Compares the four Lua split functions with literal part lists, error texts and a simple
// reference search, then runs them under a memory cap and a requested stop. split_state loads the
// script function show into a new state and throws if that fails, so that eval can compare a table
// of parts as one string. The randomized test does not use show: call_parts fetches the parts
// through the C API, and plain_split and plain_rsplit compute what they must equal.
response::LuaState split_state(response::StateOptions options = {}) {
    auto state = api_state(std::move(options));
    if (const std::string failure = outcome(state, SHOW); !failure.empty()) throw std::runtime_error(failure);
    return state;
}

TEST(Split, PartsOfEachForm) {
    auto state = split_state();
    // A limit counts parts, not cuts: with 2, "a;b;c" gives a and the uncut rest b;c, and with 0
    // it gives an empty table. For the overlapping "ababa" and "aba", a scan from the front
    // matches at 0 and leaves "ba", while a scan from the end matches at 2 and leaves "ab".
    const std::pair<const char*, const char*> cases[] = {
        // Separator: empty parts stay.
        {R"(zorv.split("a;;b;", ";"))", "[a][][b][]"},
        {R"(zorv.split(";a", ";"))", "[][a]"},
        {R"(zorv.split("", ";"))", "[]"},
        {R"(zorv.split("ab", "abc"))", "[ab]"},
        {"zorv.split('x\u2192y\u2192z', '\u2192')", "[x][y][z]"},
        {R"(zorv.split("a b", " ", "ignored", 4))", "[a][b]"},
        // Numbers are texts, the separator too.
        {"zorv.split(12)", "[12]"},
        {"zorv.split(1.5, '.')", "[1][5]"},
        {"zorv.split(121, 2)", "[1][1]"},
        // One argument: runs of White_Space, none at either end.
        {R"(zorv.split("a;;b;"))", "[a;;b;]"},
        {"zorv.split('  a \\t\\n b\u3000c\u0085d\u2029 ')", "[a][b][c][d]"},
        {"zorv.split('a\u200bb c')", "[a\u200bb][c]"},  // a zero-width space is not White_Space
        {"zorv.split('')", "{}"},
        {"zorv.split(' \\t ')", "{}"},
        // Empty separator: "", each code point, "".
        {R"(zorv.split("abc", ""))", "[][a][b][c][]"},
        {R"(zorv.split("", ""))", "[][]"},
        {"zorv.split('h\u00e9\u20ac', '')", "[][h][\u00e9][\u20ac][]"},
        {"zorv.rsplit('h\u00e9\u20ac', '')", "[][\u20ac][\u00e9][h][]"},
        {R"(zorv.splitn("abc", 3, ""))", "[][a][bc]"},
        {R"(zorv.rsplitn("abc", 2, ""))", "[][abc]"},
        {R"(zorv.rsplitn("abc", 3, ""))", "[][c][ab]"},
        // From the end: found from the end, last part first.
        {R"(zorv.rsplit("a;b;c", ";"))", "[c][b][a]"},
        {R"(zorv.rsplitn("a;b;c", 2, ";"))", "[c][a;b]"},
        {R"(zorv.splitn("a;b;c", 2, ";"))", "[a][b;c]"},
        {R"(zorv.splitn("a;b;c", "+2", ";"))", "[a][b;c]"},
        {R"(zorv.splitn("a;b;c", "007", ";"))", "[a][b][c]"},
        {R"(zorv.splitn("a;b;c", 4294967295, ";"))", "[a][b][c]"},
        {R"(zorv.splitn("a;b;c", 0, ";"))", "{}"},
        {R"(zorv.rsplitn("a;b;c", 0, ";"))", "{}"},
        {R"(zorv.splitn("a;b;c", 1, ";"))", "[a;b;c]"},
        {R"(zorv.rsplitn("a;b;c", 1, ";"))", "[a;b;c]"},
        // Overlapping candidates: the scan's direction decides.
        {R"(zorv.split("aaa", "aa"))", "[][a]"},
        {R"(zorv.rsplit("aaa", "aa"))", "[][a]"},
        {R"(zorv.rsplitn("aaa", 2, "aa"))", "[][a]"},
        {R"(zorv.split("ababa", "aba"))", "[][ba]"},
        {R"(zorv.rsplit("ababa", "aba"))", "[][ab]"},
        {R"(zorv.split("aaaa", "aa"))", "[][][]"},
    };
    // show writes an empty table as {} and a table holding one empty string as [], so the two
    // results cannot be confused.
    for (const auto& [call, parts] : cases) EXPECT_EQ(eval(state, std::string("show(") + call + ")"), parts) << call;
}

TEST(Split, ArgumentsAreTextsFirstThenUsageThenTheCount) {
    auto state = split_state();
    const std::string to_string = "error converting Lua table to String (expected string or number)";
    // Which message wins shows the order of the checks. zorv.splitn('a', 'x') has an unusable
    // count but reports the usage, because the third argument is absent; zorv.splitn('a', {})
    // lacks that argument too, yet fails earlier, in the conversion. The count is parsed as text,
    // so 2.0 is refused where 2 is accepted, and 4294967296 is the first value too large.
    const std::pair<const char*, std::string> cases[] = {
        {"zorv.split()", "runtime error: Expected zorv.split(string, string)"},
        {"zorv.rsplit('a')", "runtime error: Expected zorv.rsplit(string, string)"},
        {"zorv.splitn('a', 2)", "runtime error: Expected zorv.splitn(string, num, string)"},
        {"zorv.rsplitn('a', 2)", "runtime error: Expected zorv.rsplitn(string, num, string)"},
        {"zorv.splitn('a', 'x')", "runtime error: Expected zorv.splitn(string, num, string)"},
        // Every argument converts, extras included, before the usage check.
        {"zorv.split({})", to_string},
        {"zorv.rsplit({})", to_string},
        {"zorv.splitn('a', {})", to_string},
        {"zorv.split('a', nil)", "error converting Lua nil to String (expected string or number)"},
        {"zorv.split('a b', ' ', {})", to_string},
        {"zorv.splitn('a', 2, ';', {})", to_string},
        {"zorv.split('a', true)", "error converting Lua boolean to String (expected string or number)"},
        {"zorv.split('\\xff', ';')", "error converting Lua string to &str (invalid utf-8 sequence of 1 bytes from index 0)"},
        {"zorv.split('a', 'b', 'c\\xe2\\x82')", "error converting Lua string to &str (incomplete utf-8 byte sequence from index 1)"},
        // The count's own text.
        {"zorv.splitn('a', '4294967296', ',')", "runtime error: number too large to fit in target type"},
        {"zorv.splitn('a', 4294967296, ',')", "runtime error: number too large to fit in target type"},
        {"zorv.splitn('a', -1, ',')", "runtime error: invalid digit found in string"},
        {"zorv.rsplitn('a;b;c', 2.0, ';')", "runtime error: invalid digit found in string"},
        {"zorv.splitn('a', ' 2', ',')", "runtime error: invalid digit found in string"},
        {"zorv.splitn('a', 2^53, ',')", "runtime error: invalid digit found in string"},
        {"zorv.splitn('a', '', ',')", "runtime error: cannot parse integer from empty string"},
    };
    for (const auto& [call, error] : cases) EXPECT_EQ(raised(state, std::string("return ") + call), error) << call;
}

// Calls zorv.<name> with string arguments; its parts.
std::vector<std::string> call_parts(response::LuaState& state, const char* name, const std::vector<std::string>& args) {
    lua_State* L = state.get();
    lua_getglobal(L, "zorv");
    // The zorv table stays on the stack below the function. lua_pcall removes only the function
    // and its arguments, so each way out must pop the table as well.
    lua_getfield(L, -1, name);
    // Passing the length keeps the bytes exact. A count also arrives as a string here, which
    // splitn and rsplitn accept.
    for (const auto& a : args) lua_pushlstring(L, a.data(), a.size());
    std::vector<std::string> parts;
    if (lua_pcall(L, static_cast<int>(args.size()), 1, 0) != LUA_OK) {
        ADD_FAILURE() << name << ": " << luaL_tolstring(L, -1, nullptr);
        // Three values are left: the zorv table, the error value and the text that luaL_tolstring
        // pushed.
        lua_pop(L, 3);
        return parts;
    }
    // The raw length and raw reads take the parts as stored, without metamethods.
    const lua_Integer n = static_cast<lua_Integer>(lua_rawlen(L, -1));
    for (lua_Integer i = 1; i <= n; ++i) {
        lua_rawgeti(L, -1, i);
        std::size_t length = 0;
        const char* data = lua_tolstring(L, -1, &length);
        // The bytes are copied before the pop, because the pointer is only good while the Lua
        // string is kept alive.
        parts.emplace_back(data, length);
        lua_pop(L, 1);
    }
    lua_pop(L, 2);
    return parts;
}

// Plain searches with std::string's find and rfind: the behaviour the
// linear-time search must match.
std::vector<std::string> plain_split(const std::string& text, const std::string& sep, std::uint64_t limit) {
    std::vector<std::string> parts;
    if (limit == 0) return parts;
    std::size_t start = 0;
    // The last part is the uncut rest, so cutting stops one part short of the limit: with limit 2,
    // "a;b;c" is cut once, into "a" and "b;c". The separator must not be empty, since start would
    // then never move on.
    while (parts.size() + 1 < limit) {
        const std::size_t at = text.find(sep, start);
        if (at == std::string::npos) break;
        parts.push_back(text.substr(start, at - start));
        // Going on behind the match keeps matches from overlapping: "aaa" with "aa" matches at 0,
        // goes on at 2 and ends with the part "a".
        start = at + sep.size();
    }
    parts.push_back(text.substr(start));
    return parts;
}

std::vector<std::string> plain_rsplit(const std::string& text, const std::string& sep, std::uint64_t limit) {
    std::vector<std::string> parts;
    if (limit == 0) return parts;
    // Here end is one past the text still uncut. Parts are collected from the back, so the text's
    // last part comes first in the result.
    std::size_t end = text.size();
    // A match must lie wholly before end, so the latest start allowed is end - sep.size().
    // Checking end >= sep.size() first keeps that unsigned subtraction from wrapping around.
    while (parts.size() + 1 < limit && end >= sep.size()) {
        const std::size_t at = text.rfind(sep, end - sep.size());
        if (at == std::string::npos) break;
        // In "a;b;c" with end 5 the match is at 3, so the part starts at 4 and has length 5 - 3 -
        // 1 = 1, which is "c".
        parts.push_back(text.substr(at + sep.size(), end - at - sep.size()));
        end = at;
    }
    parts.push_back(text.substr(0, end));
    return parts;
}

TEST(Split, SeparatorsFoundAsAPlainSearchFindsThemBothWays) {
    auto state = split_state();
    // Self-overlapping separators over a two-letter text: where the search's
    // fall-back table matters.
    const std::vector<std::string> separators = {"a", "b", "aa", "ab", "aba", "abab", "aab", "abaab", "bbb"};
    // This value selects split and rsplit, which take no count. In the reference functions it is a
    // limit that the short texts cannot reach.
    constexpr std::uint64_t unlimited = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t limits[] = {unlimited, 0, 1, 2, 3, 5};
    // The fixed seed repeats the same 1500 cases on every run, so a failure can be reproduced.
    std::mt19937 random(19);
    for (int round = 0; round < 1500; ++round) {
        // Texts have 0 to 13 letters, with a 'b' about one time in three. Short texts over two
        // letters make matches, near matches and overlaps frequent, and some texts are shorter
        // than the separator.
        std::string text(random() % 14, 'a');
        for (char& c : text) c = random() % 3 == 0 ? 'b' : 'a';
        const std::string& sep = separators[random() % separators.size()];
        const std::uint64_t limit = limits[random() % std::size(limits)];
        SCOPED_TRACE("text '" + text + "', separator '" + sep + "', limit " + std::to_string(limit));
        if (limit == unlimited) {
            // An ASSERT ends the test at the first mismatch, with the trace above naming the text,
            // separator and limit.
            ASSERT_EQ(call_parts(state, "split", {text, sep}), plain_split(text, sep, limit));
            ASSERT_EQ(call_parts(state, "rsplit", {text, sep}), plain_rsplit(text, sep, limit));
        } else {
            const std::string n = std::to_string(limit);
            ASSERT_EQ(call_parts(state, "splitn", {text, n, sep}), plain_split(text, sep, limit));
            ASSERT_EQ(call_parts(state, "rsplitn", {text, n, sep}), plain_rsplit(text, sep, limit));
        }
    }
}

TEST(Split, TenMillionPartsUnderA64MiBCapRaiseTheMemoryErrorAndTheStateGoesOn) {
    // The cap is 67,108,864 bytes. The string of ten million bytes fits, but ten million parts do
    // not: even at 8 bytes for each table slot they would need 80 million.
    auto state = split_state({.memory_cap = std::size_t{64} << 20});
    EXPECT_EQ(raised(state, "local s = string.rep('x', 10^7)\nzorv.split(s, '')"), "not enough memory");
    // A small split on the same state shows that the error left it usable and that memory is
    // available again under the cap.
    EXPECT_EQ(eval(state, "show(zorv.split('a b'))"), "[a][b]");
    // Without a pcall in the script the error reaches the run itself, so its text carries the
    // "memory error: " prefix that the caught one above lacks.
    EXPECT_EQ(outcome(state, "local s = string.rep('x', 10^7)\nzorv.rsplit(s, '')"), "memory error: not enough memory");
    EXPECT_EQ(eval(state, "show(zorv.rsplit('a b', ' '))"), "[b][a]");
}

TEST(Split, ALongSplitEndsAtTheRunsStop) {
    std::stop_source stop;
    // The hook never fires here: only the split itself can see the stop.
    auto state = split_state({.stop = stop.get_token(), .hook_interval = 1 << 30});
    // The stop is requested once show is loaded and before the long script starts, so no timing is
    // involved.
    stop.request_stop();
    // Both names are globals, so the checks below can read them from outside the script.
    const std::string failure = outcome(state, "parts = zorv.split(string.rep('x', 10^6), '')\nafter = true");
    EXPECT_THAT(failure, HasSubstr(response::RUN_TIME_EXCEEDED));
    EXPECT_THAT(failure, HasSubstr("[C]: in"));  // raised inside the C function
    // Nil for both means that the split returned no partial table and that the script did not go
    // on after it.
    for (const char* name : {"parts", "after"}) {
        EXPECT_EQ(lua_getglobal(state.get(), name), LUA_TNIL) << name;
        lua_pop(state.get(), 1);
    }
}

}  // namespace
