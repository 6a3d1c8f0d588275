// zorv.base64, zorv.unbase64, zorv.bytes_to_string: bytes tables in, texts
// and bytes tables out; the encoding is coreutils' own.
#include <random>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/command.hpp"
#include "response/tests/extra_test_support.hpp"

namespace {

using namespace extra_testing;

// A bytes table shown as "{1,2,3}".
constexpr const char* SHOW_BYTES = R"(
function bytes(t)
  if type(t) ~= "table" then return tostring(t) end
  local o = {}
  for i, v in ipairs(t) do o[i] = math.type(v) == "integer" and tostring(v) or "?" .. tostring(v) end
  return "{" .. table.concat(o, ",") .. "}"
end
function pair(a, b) return bytes(a) .. " " .. tostring(b) end)";

// The helpers are Lua globals, so the rows of each test can call bytes and pair by name. A failed
// load throws here, before a row could fail with a misleading message.
response::LuaState bytes_state() {
    auto state = api_state();
    if (const std::string failure = outcome(state, SHOW_BYTES); !failure.empty()) throw std::runtime_error(failure);
    return state;
}

TEST(Base64Function, EncodesBytesTablesReadRaw) {
    auto state = bytes_state();
    // For {104, 105, 255} the 24 bits split into 26, 6, 39 and 63, which are "aGn/". {'7', 1.9}
    // becomes the bytes 7 and 1, giving "BwE=". {251, 255} reaches values 62 and 63 and so fixes
    // the alphabet to "+" and "/".
    const std::pair<const char*, const char*> cases[] = {
        {"zorv.base64({})", ""},
        {"zorv.base64({104, 105, 255})", "aGn/"},
        {"zorv.base64({0})", "AA=="},
        {"zorv.base64({251, 255})", "+/8="},
        // Elements: numbers and numeric strings, floats truncated; the first nil ends the table.
        {"zorv.base64({'7', 1.9})", "BwE="},
        {"zorv.base64({1, nil, 3})", "AQ=="},
        {"zorv.base64(setmetatable({}, {__index = function() return 1 end}))", ""},
        {"zorv.base64(setmetatable({2}, {__len = function() return 5 end}))", "Ag=="},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(eval(state, code), text) << code;
    // 256 and -1 are refused, not wrapped into a byte, and one bad element fails the call even
    // after good ones.
    const std::pair<const char*, const char*> errors[] = {
        {"zorv.base64({256})", "error converting Lua integer to u8 (out of range)"},
        {"zorv.base64({-1})", "error converting Lua integer to u8 (out of range)"},
        {"zorv.base64({'a'})", "error converting Lua string to u8 (expected number or string coercible to number)"},
        {"zorv.base64({1, {}})", "error converting Lua table to u8 (expected number or string coercible to number)"},
        {"zorv.base64('AQ==')", "error converting Lua string to Vec (expected table)"},
        {"zorv.base64()", "error converting Lua nil to Vec (expected table)"},
        {"zorv.bytes_to_string({300})", "error converting Lua integer to u8 (out of range)"},
    };
    for (const auto& [code, error] : errors) EXPECT_EQ(raised(state, code), error) << code;
}

TEST(Base64Function, Unbase64GivesAResultPair) {
    auto state = bytes_state();
    // Padding may be left out. "QR==" decodes to 65 like "QQ==", but its last symbol leaves the
    // bits 0001 unused where zeros are required. In "QUJDR" the fifth symbol carries 6 bits, too
    // few for a byte. 1234 is read as "1234", values 53 to 56, giving 215, 109 and 248.
    const std::pair<const char*, const char*> cases[] = {
        {"pair(zorv.unbase64('aGn/'))", "{104,105,255} nil"},
        {"pair(zorv.unbase64('QQ'))", "{65} nil"},
        {"pair(zorv.unbase64('QQ=='))", "{65} nil"},
        {"pair(zorv.unbase64(''))", "{} nil"},
        {"pair(zorv.unbase64('!!'))", "nil Invalid byte 33, offset 0."},
        {"pair(zorv.unbase64('QUJD\\n'))", "nil Invalid byte 10, offset 4."},
        {"pair(zorv.unbase64('QQ==QQ=='))", "nil Invalid byte 61, offset 2."},
        {"pair(zorv.unbase64('QUJDR'))", "nil Encoded text cannot have a 6-bit remainder."},
        {"pair(zorv.unbase64('QR=='))", "nil Invalid last symbol 82, offset 1."},
        // A number is its text.
        {"pair(zorv.unbase64(1234))", "{215,109,248} nil"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(eval(state, code), text) << code;
    // A bad argument raises, unlike bad base64 text, which gives nil and a message.
    EXPECT_EQ(raised(state, "zorv.unbase64('\\xff')"),
              "error converting Lua string to &str (invalid utf-8 sequence of 1 bytes from index 0)");
    EXPECT_EQ(raised(state, "zorv.unbase64({})"), "error converting Lua table to String (expected string or number)");
}

TEST(Base64Function, BytesToStringReplacesEachInvalidSequence) {
    auto state = bytes_state();
    // In the fourth row 0xE2 0x82 is a sequence cut short: it becomes one replacement character
    // and the 0x41 after it survives. In the last row 0xA0 may not follow 0xED, so the three bytes
    // are replaced one by one.
    const std::pair<const char*, const char*> cases[] = {
        {"zorv.bytes_to_string({104, 105, 255})", "hi\xef\xbf\xbd"},
        {"zorv.bytes_to_string({})", ""},
        {"zorv.bytes_to_string({0xf0, 0x9f, 0x98, 0x80})", "\xf0\x9f\x98\x80"},
        {"zorv.bytes_to_string({0xe2, 0x82, 0x41})", "\xef\xbf\xbd" "A"},
        {"zorv.bytes_to_string({0xed, 0xa0, 0x80})", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(eval(state, code), text) << code;
    // Compared inside Lua because an expected C string would end at the zero byte.
    EXPECT_EQ(eval(state, "zorv.bytes_to_string({0, 65}) == '\\0A'"), "true");
}

TEST(Base64Function, EncodesAsCoreutilsDoesAndDecodesBack) {
    support::testing::TempDir tmp;
    // A fixed seed gives the same bytes in each run, so a failure can be repeated.
    std::mt19937 random(105);
    // 3001 is 3 * 1000 + 1, so the last group holds a single byte and the padding is covered as
    // well.
    std::string raw(3001, '\0');
    for (char& c : raw) c = static_cast<char>(random());
    const auto file = tmp.write("raw", raw);
    // -w 0 turns off line breaks, the final one included, so the two texts can be compared
    // directly.
    const auto encoded = support::run_command({"base64", "-w", "0", file.string()});
    ASSERT_TRUE(encoded && encoded->exit_code() == 0);

    auto state = bytes_state();
    std::string table = "local raw = {";
    // Without the cast, bytes from 128 up would be written as negative numbers where char is
    // signed, and those are refused.
    for (const char c : raw) table += std::to_string(static_cast<unsigned char>(c)) + ",";
    table += "}\n";
    // text and same are globals because they are read after this chunk has ended. The lengths are
    // compared first, since the loop would not see extra bytes at the end of back.
    ASSERT_EQ(outcome(state, table + "text = zorv.base64(raw)\n"
                                     "local back = zorv.unbase64(text)\n"
                                     "same = #back == #raw\n"
                                     "for i = 1, #raw do same = same and back[i] == raw[i] end"),
              "");
    EXPECT_EQ(global_text(state, "text"), encoded->out);
    EXPECT_EQ(eval(state, "same"), "true");

}

}  // namespace
