// zorv.csv.open: its arguments, the rows it builds, its raised texts, and
// what bounds it (non-regular files, record length, the memory cap, the
// run's stop).
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <stop_token>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "response/tests/extra_test_support.hpp"

namespace {

using namespace extra_testing;
using ::testing::HasSubstr;

// Rows as "{k=v,k=v}" with keys sorted; the whole result as their concatenation.
constexpr const char* CSV_SHOW = R"(
function show(rows)
  local out = {}
  for i, row in ipairs(rows) do
    local keys = {}
    for k in pairs(row) do keys[#keys + 1] = k end
    table.sort(keys)
    local parts = {}
    for _, k in ipairs(keys) do parts[#parts + 1] = k .. "=" .. row[k] end
    out[#out + 1] = "{" .. table.concat(parts, ",") .. "}"
  end
  return #out == 0 and "none" or table.concat(out)
end)";

response::LuaState csv_state(response::StateOptions options = {}) {
    auto state = api_state(std::move(options));
    if (const std::string failure = outcome(state, CSV_SHOW); !failure.empty()) throw std::runtime_error(failure);
    return state;
}

// Sets the global `name` to `bytes` (any bytes).
void csv_set_global(response::LuaState& state, const char* name, std::string_view bytes) {
    lua_pushlstring(state.get(), bytes.data(), bytes.size());
    lua_setglobal(state.get(), name);
}

TEST(CsvOpen, TableHoldsOpenOnly) {
    auto state = csv_state();
    EXPECT_EQ(eval(state, "(function() local n = {} for k, v in pairs(zorv.csv) do n[#n + 1] = k .. ':' .. type(v) end "
                          "return table.concat(n, ',') end)()"),
              "open:function");
}

// The field count error, the open quote, and a file read without headers.
TEST(CsvOpen, FieldCountOpenQuoteAndNoHeaders) {
    support::testing::TempDir tmp;
    auto state = csv_state();
    csv_set_global(state, "count", (tmp.write("count.csv", "a,b\n1,2,3\n")).native());
    csv_set_global(state, "quote", (tmp.write("quote.csv", "a,b\n1,\"2\n3,4\n")).native());
    csv_set_global(state, "plain", (tmp.write("plain.csv", "a,b\n1,2\n")).native());
    EXPECT_EQ(raised(state, "zorv.csv.open(count)"),
              "runtime error: CSV error: record 1 (line: 2, byte: 4): found record with 3 fields, but the previous "
              "record has 2 fields");
    EXPECT_EQ(raised(state, "zorv.csv.open(quote)"),
              "runtime error: CSV parse error: record 1 (line 2, field: 1, byte: 4): unterminated quoted field");
    EXPECT_EQ(eval(state, "show(zorv.csv.open(plain, false))"), "{a=a,b=b}{a=1,b=2}");
    EXPECT_EQ(eval(state, "show(zorv.csv.open(plain))"), "{a=1,b=2}");
    // One value, not a result pair.
    EXPECT_EQ(eval(state, "select('#', zorv.csv.open(plain))"), "1");
}

TEST(CsvOpen, ArgumentsAreGatheredByKindAndOrder) {
    support::testing::TempDir tmp;
    auto state = csv_state();
    csv_set_global(state, "p", tmp.write("semi.csv", "a;b,c\n1;2,3\n").native());
    csv_set_global(state, "e", tmp.write("e9.csv", "a\xE9" "b\n1\xE9" "2\n").native());
    csv_set_global(state, "euro", tmp.write("ac.csv", "a\xAC" "b\n").native());
    csv_set_global(state, "bad", "\xff");
    const std::pair<const char*, const char*> cases[] = {
        {"zorv.csv.open(p)", "{a;b=1;2,c=3}"},
        {"zorv.csv.open(p, ';')", "{a=1,b,c=2,3}"},
        {"zorv.csv.open(p, ';,')", "{a=1,b,c=2,3}"},      // the first character only
        {"zorv.csv.open(p, '', ';')", "{a=1,b,c=2,3}"},   // empty leaves it unset
        {"zorv.csv.open(p, bad, ';')", "{a=1,b,c=2,3}"},  // so does a string that is not UTF-8
        {"zorv.csv.open(bad, p, ';')", "{a=1,b,c=2,3}"},  // and such a string is no path
        {"zorv.csv.open(1, nil, {}, print, p, 2.5)", "{a;b=1;2,c=3}"},  // numbers are not texts here
        {"zorv.csv.open(false, p)", "{a;b=a;b,c=c}{a;b=1;2,c=3}"},
        {"zorv.csv.open(p, ';', false, true)", "{a=a,b,c=b,c}{a=1,b,c=2,3}"},  // the first boolean counts
        {"zorv.csv.open(p, nil, true, ';')", "{a=1,b,c=2,3}"},
        // The low eight bits of the first character: U+00E9 is 0xE9, U+20AC 0xAC.
        {"zorv.csv.open(e, '\u00e9')", "{a=1,b=2}"},
        {"zorv.csv.open(euro, '\u20ac', false)", "{a=a,b=b}"},
    };
    for (const auto& [expression, expected] : cases) {
        EXPECT_EQ(eval(state, "show(" + std::string(expression) + ")"), expected) << expression;
    }

    const std::pair<const char*, const char*> errors[] = {
        {"zorv.csv.open()", "runtime error: Expected a path to CSV"},
        {"zorv.csv.open(5, true, bad)", "runtime error: Expected a path to CSV"},
        {"zorv.csv.open(p, ';', 'x')", "runtime error: Unexpected string"},
        {"zorv.csv.open(p, ';', true, bad)", "runtime error: Unexpected string"},
    };
    for (const auto& [code, expected] : errors) EXPECT_EQ(raised(state, code), expected) << code;
}

TEST(CsvOpen, HeadersAndRows) {
    support::testing::TempDir tmp;
    auto state = csv_state();
    const struct {
        const char* content;
        const char* call;  // with `p` the file
        const char* expected;
    } cases[] = {
        {"", "zorv.csv.open(p)", "none"},
        {"", "zorv.csv.open(p, false)", "none"},
        {"a,b\n", "zorv.csv.open(p)", "none"},
        {"a,b\n", "zorv.csv.open(p, false)", "{a=a,b=b}"},
        // A later duplicate name replaces the earlier one.
        {"k,k,j\n1,2,3\n", "zorv.csv.open(p)", "{j=3,k=2}"},
        // A header that is not UTF-8 gives no names: rows by position.
        {"a,\xff\n1,2\n", "zorv.csv.open(p)", "{0=1,1=2}"},
        // Quoted delimiter, line end and doubled quote in one field.
        {"h\n\"x,\r\n\"\"y\"\"\"\n", "zorv.csv.open(p)", "{h=x,\r\n\"y\"}"},
        {"h\r\n\r\n1\r\n\n2\r3", "zorv.csv.open(p)", "{h=1}{h=2}{h=3}"},
        {"\xEF\xBB\xBFh\n1\n", "zorv.csv.open(p)", "{h=1}"},
        {"h\n\"ab\"c\n", "zorv.csv.open(p)", "{h=abc}"},
        {"h\na\"b\n", "zorv.csv.open(p)", "{h=a\"b}"},
    };
    int n = 0;
    for (const auto& c : cases) {
        csv_set_global(state, "p", tmp.write("rows" + std::to_string(n++) + ".csv", c.content).native());
        EXPECT_EQ(eval(state, std::string("show(") + c.call + ")"), c.expected) << support::debug_quote(c.content);
    }
    // NUL bytes are kept.
    csv_set_global(state, "p", tmp.write("nul.csv", std::string("h\na\0b\n", 6)).native());
    EXPECT_EQ(eval(state, "zorv.csv.open(p)[1].h == 'a\\0b'"), "true");
    // The bad header is given again as the first row, and fails there.
    csv_set_global(state, "p", tmp.write("badhead.csv", "a,\xff\n1,2\n").native());
    EXPECT_EQ(raised(state, "zorv.csv.open(p, false)"),
              "runtime error: CSV parse error: record 0 (line 1, field: 1, byte: 0): invalid utf-8: invalid UTF-8 in "
              "field 1 near byte index 0");
    csv_set_global(state, "p", tmp.write("badfield.csv", "a,b\n1,\xff\n").native());
    EXPECT_EQ(raised(state, "zorv.csv.open(p)"),
              "runtime error: CSV parse error: record 1 (line 2, field: 1, byte: 4): invalid utf-8: invalid UTF-8 in "
              "field 1 near byte index 0");
    // The delimiter 0xE9 cuts a character apart; its pieces are no text.
    csv_set_global(state, "p", tmp.write("kai.csv", "x\xE9y\n\xE9\x96\x8B\n").native());
    EXPECT_EQ(raised(state, "zorv.csv.open(p, '\u00e9')"),
              "runtime error: CSV parse error: record 1 (line 2, field: 1, byte: 4): invalid utf-8: invalid UTF-8 in "
              "field 1 near byte index 0");
}

TEST(CsvOpen, FilesThatAreNoRegularFileFailAtOnce) {
    support::testing::TempDir tmp;
    auto state = csv_state();
    const auto fifo = tmp / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    csv_set_global(state, "fifo", fifo.native());
    csv_set_global(state, "dir", tmp.path().native());
    csv_set_global(state, "missing", (tmp / "missing.csv").native());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(raised(state, "zorv.csv.open(fifo)"), "runtime error: Not a regular file");
    EXPECT_LT(seconds_since(start), 1.0);
    EXPECT_EQ(raised(state, "zorv.csv.open('/dev/zero')"), "runtime error: Not a regular file");
    EXPECT_EQ(raised(state, "zorv.csv.open(dir)"), "runtime error: Is a directory (os error 21)");
    EXPECT_EQ(raised(state, "zorv.csv.open(missing)"), "runtime error: No such file or directory (os error 2)");
}

// A sparse file of `size` zero bytes followed by `tail`.
std::string csv_sparse_file(const support::testing::TempDir& tmp, const char* name, off_t size, std::string_view tail) {
    const auto path = tmp / name;
    {
        std::ofstream out(path, std::ios::binary);
    }
    if (::truncate(path.c_str(), size) != 0) throw std::runtime_error("truncate");
    std::ofstream(path, std::ios::binary | std::ios::app) << tail;
    return path.native();
}

TEST(CsvOpen, RecordLengthIsBounded) {
    support::testing::TempDir tmp;
    auto state = csv_state();
    csv_set_global(state, "big", csv_sparse_file(tmp, "big.csv", off_t{100} << 20, "\n"));
    csv_set_global(state, "ten", csv_sparse_file(tmp, "ten.csv", off_t{10} << 20, "\n"));
    EXPECT_EQ(raised(state, "zorv.csv.open(big, false)"),
              "runtime error: CSV parse error: record 0 (line 1, field: 0, byte: 0): record longer than 67108864 "
              "bytes");
    // The one field is also the header name: the row maps it to itself.
    EXPECT_EQ(eval(state, "(function() local k, v = next(zorv.csv.open(ten, false)[1]) return #v end)()"),
              std::to_string(10 << 20));
    // Nothing stays charged once the call is over.
    lua_gc(state.get(), LUA_GCCOLLECT, 0);
    EXPECT_LT(state.control().memory_used, std::size_t{4} << 20);
}

TEST(CsvOpen, TwoMillionRowsUnderA64MiBCapRaiseTheMemoryError) {
    support::testing::TempDir tmp;
    std::string content = "a,b\n";
    content.reserve(8 << 20);
    for (int i = 0; i < 2000000; ++i) content += "1,2\n";
    auto state = csv_state({.memory_cap = std::size_t{64} << 20});
    csv_set_global(state, "p", tmp.write("rows.csv", content).native());
    EXPECT_EQ(outcome(state, "rows = zorv.csv.open(p)"), "memory error: not enough memory");
    EXPECT_EQ(lua_getglobal(state.get(), "rows"), LUA_TNIL);
    lua_pop(state.get(), 1);
    // The state goes on: the rows of the failed call are garbage.
    csv_set_global(state, "small", tmp.write("small.csv", "a\n1\n").native());
    EXPECT_EQ(eval(state, "show(zorv.csv.open(small))"), "{a=1}");
}

TEST(CsvOpen, TheRunsStopEndsTheReadBetweenRecords) {
    support::testing::TempDir tmp;
    std::stop_source stop;
    // The hook never fires here: only the reader can see the stop.
    auto state = csv_state({.stop = stop.get_token(), .hook_interval = 1 << 30});
    csv_set_global(state, "p", tmp.write("few.csv", "a,b\n1,2\n3,4\n").native());
    stop.request_stop();
    const std::string failure = outcome(state, "rows = zorv.csv.open(p)\nafter = true");
    EXPECT_THAT(failure, HasSubstr(response::RUN_TIME_EXCEEDED));
    EXPECT_THAT(failure, HasSubstr("[C]: in"));  // raised inside the C function
    for (const char* name : {"rows", "after"}) {
        EXPECT_EQ(lua_getglobal(state.get(), name), LUA_TNIL) << name;
        lua_pop(state.get(), 1);
    }
}

// Random files from the bytes that matter, read through the whole function:
// each gives a table or one of the reader's texts, never anything else.
TEST(CsvOpen, RandomFilesGiveRowsOrAKnownText) {
    support::testing::TempDir tmp;
    auto state = csv_state();
    const auto path = tmp / "random.csv";
    csv_set_global(state, "p", path.native());
    constexpr std::string_view alphabet = "a,\"\r\n\xff";
    std::mt19937 random(7);
    std::uniform_int_distribution<std::size_t> length(0, 16);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    for (int n = 0; n < 1000; ++n) {
        std::string input(length(random), ' ');
        for (char& c : input) c = alphabet[pick(random)];
        std::ofstream(path, std::ios::binary | std::ios::trunc) << input;
        lua_pushboolean(state.get(), n % 2 == 0);
        lua_setglobal(state.get(), "headers");
        const std::string result = raised(state, "rows = zorv.csv.open(p, headers)");
        if (result == "ok") continue;
        const bool known = result.starts_with("runtime error: CSV error: record ") ||
                           (result.starts_with("runtime error: CSV parse error: record ") &&
                            (result.ends_with("unterminated quoted field") || result.find("invalid utf-8") != std::string::npos));
        ASSERT_TRUE(known) << support::debug_quote(input) << " gave " << result;
    }
}

}  // namespace
