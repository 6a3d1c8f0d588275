// Argument kinds, their conversion texts, the result pair, the bytes table
// and the value text, through the test-only functions of zorv.t.
#include <gtest/gtest.h>

#include "response/tests/lua_test_api.hpp"

namespace {

using namespace response_testing;

// Member order matters: `state` is built from `run`, so `run` must be declared first. Destruction
// goes the other way, so the Lua state is closed while the fixture still holds the run.
class Conversions : public ::testing::Test {
protected:
    // Wraps an expression as a chunk that returns its value. Success comes back as "ok:" plus the
    // text and a raised error as "err:" plus the message, so one string comparison covers both
    // outcomes.
    std::string eval(const std::string& expression) { return protected_result(state, "return " + expression); }
    std::shared_ptr<TestRun> run = std::make_shared<TestRun>();
    response::LuaState state = test_state(run);
};

// Both members are C strings, which end at the first NUL. A case that needs a NUL therefore writes
// the escape `\\0`, which Lua decodes, and checks the length or equality inside Lua instead of
// returning the bytes.
struct ConversionCase {
    const char* expression;
    const char* expected;
};

// Error texts are compared in full because they carry details of the input: a Lua integer and a
// float are named "integer" and "number", a missing argument reads as nil, and a string that is no
// number gets another reason than one whose number is too large.
TEST_F(Conversions, EveryKindGivesItsValueOrItsExactText) {
    // Floats are truncated toward zero before the range check: -0.5 fits u8 as 0, and 2147483647.5
    // fits i32, but 2147483648.0 does not. At 64 bits the limits are exact: -2^63 is the smallest
    // i64, while 2^63 is one past the largest, although math.maxinteger rounds to it as a double.
    // Doubles just below 2^64 are 2048 apart, so 2^64 - 2048 is the largest that u64 accepts. The
    // byte table {1, nil, 3} gives length 1, as reading ends at the first nil.
    const ConversionCase cases[] = {
        // text
        {"t.echo_string('abc')", "ok:abc"},
        {"t.echo_string(12)", "ok:12"},
        {"t.echo_string(2.0)", "ok:2.0"},
        {"t.echo_string(-0.5)", "ok:-0.5"},
        {"#t.echo_string('a\\0b')", "ok:3"},
        {"t.echo_string('a\\0b') == 'a\\0b'", "ok:true"},
        {"t.echo_string()", "err:error converting Lua nil to String (expected string or number)"},
        {"t.echo_string(nil)", "err:error converting Lua nil to String (expected string or number)"},
        {"t.echo_string({})", "err:error converting Lua table to String (expected string or number)"},
        {"t.echo_string(true)", "err:error converting Lua boolean to String (expected string or number)"},
        {"t.echo_string(print)", "err:error converting Lua function to String (expected string or number)"},
        {"t.echo_string(io.stdout)", "err:error converting Lua userdata to String (expected string or number)"},
        {"t.echo_string(coroutine.create(print))",
         "err:error converting Lua thread to String (expected string or number)"},
        {"t.echo_string(select(2, pcall(t.fail, 'x')))",
         "err:error converting Lua error to String (expected string or number)"},
        {"t.echo_string('ab\\xffcd')", "err:error converting Lua string to &str (invalid utf-8 sequence of 1 bytes from index 2)"},
        {"t.echo_string('\\xe2\\x82A')", "err:error converting Lua string to &str (invalid utf-8 sequence of 2 bytes from index 0)"},
        {"t.echo_string('\\xe2\\x82')", "err:error converting Lua string to &str (incomplete utf-8 byte sequence from index 0)"},
        // optional text
        {"t.echo_optional(nil)", "ok:nil"},
        {"t.echo_optional()", "ok:nil"},
        {"t.echo_optional(7)", "ok:7"},
        {"t.echo_optional({})", "err:error converting Lua table to String (expected string or number)"},
        // integers: exact bounds, truncation, strings, NaN
        {"t.echo_i64(math.maxinteger) == math.maxinteger", "ok:true"},
        {"t.echo_i64(math.mininteger) == math.mininteger", "ok:true"},
        {"t.echo_i64(-2^63) == math.mininteger", "ok:true"},
        {"t.echo_i64(2^63)", "err:error converting Lua number to i64 (out of range)"},
        {"t.echo_i64(1e300)", "err:error converting Lua number to i64 (out of range)"},
        {"t.echo_i64(-1e300)", "err:error converting Lua number to i64 (out of range)"},
        {"t.echo_i64(0/0)", "err:error converting Lua number to i64 (out of range)"},
        {"t.echo_i64(1/0)", "err:error converting Lua number to i64 (out of range)"},
        {"t.echo_i64(3.9)", "ok:3"},
        {"t.echo_i64(-3.9)", "ok:-3"},
        {"t.echo_i64('42')", "ok:42"},
        {"t.echo_i64(' 0x10 ')", "ok:16"},
        {"t.echo_i64('12\\0')", "err:error converting Lua string to i64 (expected number or string coercible to number)"},
        {"t.echo_i64('abc')", "err:error converting Lua string to i64 (expected number or string coercible to number)"},
        {"t.echo_i64('1e300')", "err:error converting Lua string to i64 (out of range)"},
        {"t.echo_i64(nil)", "err:error converting Lua nil to i64 (expected number or string coercible to number)"},
        {"t.echo_i64({})", "err:error converting Lua table to i64 (expected number or string coercible to number)"},
        {"t.echo_i32(2147483647)", "ok:2147483647"},
        {"t.echo_i32(-2147483648)", "ok:-2147483648"},
        {"t.echo_i32(2147483648)", "err:error converting Lua integer to i32 (out of range)"},
        {"t.echo_i32(-2147483649)", "err:error converting Lua integer to i32 (out of range)"},
        {"t.echo_i32(2147483647.5)", "ok:2147483647"},
        {"t.echo_i32(2147483648.0)", "err:error converting Lua number to i32 (out of range)"},
        {"t.echo_u8(255)", "ok:255"},
        {"t.echo_u8(256)", "err:error converting Lua integer to u8 (out of range)"},
        {"t.echo_u8(-1)", "err:error converting Lua integer to u8 (out of range)"},
        {"t.echo_u8(255.9)", "ok:255"},
        {"t.echo_u8(-0.5)", "ok:0"},
        {"t.echo_u8(-1.0)", "err:error converting Lua number to u8 (out of range)"},
        {"t.echo_u16(65535)", "ok:65535"},
        {"t.echo_u16(65536)", "err:error converting Lua integer to u16 (out of range)"},
        {"t.echo_u32(4294967295)", "ok:4294967295"},
        {"t.echo_u32(4294967296)", "err:error converting Lua integer to u32 (out of range)"},
        {"t.echo_u64(math.maxinteger)", "ok:9223372036854775807"},
        {"t.echo_u64(2^64 - 2048)", "ok:18446744073709549568"},
        {"t.echo_u64(2^64)", "err:error converting Lua number to u64 (out of range)"},
        {"t.echo_u64(-1)", "err:error converting Lua integer to u64 (out of range)"},
        // number
        {"t.echo_f64('1.5')", "ok:1.5"},
        {"t.echo_f64(12)", "ok:12.0"},
        {"t.echo_f64('x')", "err:error converting Lua string to f64 (expected number or string coercible to number)"},
        {"t.echo_f64(nil)", "err:error converting Lua nil to f64 (expected number or string coercible to number)"},
        // boolean, table, all values
        {"t.echo_boolean(nil)", "ok:false"},
        {"t.echo_boolean(0)", "ok:true"},
        {"t.echo_boolean()", "ok:false"},
        {"t.table_size({1, 2})", "ok:2"},
        {"t.table_size('x')", "err:error converting Lua string to table"},
        {"t.count(1, nil, 3)", "ok:3"},
        // bytes table both ways
        {"table.concat(t.echo_bytes({0, 1, 255}), ',')", "ok:0,1,255"},
        {"#t.echo_bytes({1, nil, 3})", "ok:1"},
        {"#t.echo_bytes({})", "ok:0"},
        {"t.echo_bytes({1, 256})", "err:error converting Lua integer to u8 (out of range)"},
        {"t.echo_bytes({'x'})", "err:error converting Lua string to u8 (expected number or string coercible to number)"},
        {"t.echo_bytes('abc')", "err:error converting Lua string to Vec (expected table)"},
        // our type names
        {"t.type_name(1)", "ok:integer"},
        {"t.type_name(1.5)", "ok:number"},
        {"t.type_name(io.stdout)", "ok:userdata"},
        {"t.type_name(select(2, pcall(t.fail, 'x')))", "ok:error"},
        {"t.type_name()", "ok:nil"},
        // raised kinds
        {"t.fail('boom')", "err:runtime error: boom"},
        {"t.throw_std()", "err:runtime error: plain C++ failure"},
        {"t.throw_bad_alloc()", "err:runtime error: not enough memory"},
    };
    // The rows share one state, so an error raised by one row must leave it usable for the next.
    // EXPECT keeps the loop going after a mismatch, and the streamed expression tells which row
    // failed.
    for (const auto& c : cases) EXPECT_EQ(eval(c.expression), c.expected) << c.expression;
}

// lua_tolstring turns a number into a string in its own stack slot. Converting the argument
// directly would make the later type query answer "string", so these cases need the original value
// to survive, for both the integer and the float subtype.
TEST_F(Conversions, ANumberArgumentIsConvertedOnACopy) {
    EXPECT_EQ(eval("t.text_then_type(12)"), "ok:integer");
    EXPECT_EQ(eval("t.text_then_type(2.5)"), "ok:number");
}

// A success must return an explicit second nil. Assigning to `a, b` cannot show this, since Lua
// fills missing values with nil, so select('#') counts the returned values and expects 2.
TEST_F(Conversions, ResultPairIsValueAndNilOrNilAndText) {
    // An empty outcome means that the chunk ran without error. It is asserted because `result` is
    // set by the chunk's last statement and would not hold the answer after a failure. tostring is
    // needed as concatenating a nil raises an error.
    ASSERT_EQ(outcome(state, "local a, b = zorv.t.pair(true); local c, d = zorv.t.pair(false)\n"
                             "result = tostring(a) .. '|' .. tostring(b) .. '|' .. tostring(c) .. '|' .. tostring(d) "
                             ".. '|' .. select('#', zorv.t.pair(true))"),
              "");
    EXPECT_EQ(global_text(state, "result"), "value|nil|nil|it failed|2");
}

// Value text follows other rules than string arguments: the float 2.0 gives "2" here but "2.0"
// through echo_string, 1e21 is written out without an exponent, and NaN has one spelling whatever
// its sign. Values with no text, invalid UTF-8 included, give an empty string instead of an error.
TEST_F(Conversions, ValueTextOfEveryType) {
    // A bare "ok:" is a successful call with empty text, distinct from "err:". The table with a
    // __tostring metamethod expects it too, so the metamethod's "x" must not show up in the
    // result.
    const ConversionCase cases[] = {
        {"t.value_text(true)", "ok:true"},
        {"t.value_text(false)", "ok:false"},
        {"t.value_text(12)", "ok:12"},
        {"t.value_text(-5)", "ok:-5"},
        {"t.value_text(math.mininteger)", "ok:-9223372036854775808"},
        {"t.value_text(2.0)", "ok:2"},
        {"t.value_text(0.1)", "ok:0.1"},
        {"t.value_text(-2.5)", "ok:-2.5"},
        {"t.value_text(1e21)", "ok:1000000000000000000000"},
        {"t.value_text(0/0)", "ok:NaN"},
        {"t.value_text(-(0/0))", "ok:NaN"},
        {"t.value_text(1/0)", "ok:inf"},
        {"t.value_text(-1/0)", "ok:-inf"},
        {"t.value_text('h\\xc3\\xa9')", "ok:h\xc3\xa9"},
        {"t.value_text('ab\\xffcd')", "ok:"},
        {"t.value_text(nil)", "ok:"},
        {"t.value_text({})", "ok:"},
        {"t.value_text(setmetatable({}, {__tostring = function() return 'x' end}))", "ok:"},
        {"t.value_text(print)", "ok:"},
        {"t.value_text(io.stdout)", "ok:"},
        {"t.value_text(coroutine.create(print))", "ok:"},
    };
    for (const auto& c : cases) EXPECT_EQ(eval(c.expression), c.expected) << c.expression;
}

// Plain Lua code has no way to create a light userdata, so this test pushes one through the C API
// on a state of its own, without the fixture. lua_typename calls both userdata kinds "userdata",
// hence the check for a separate name.
TEST(TypeNames, LightUserdataHasItsOwnName) {
    auto state = response::LuaState::create();
    ASSERT_TRUE(state.has_value());
    lua_State* L = state->get();
    // Lua stores just this address and neither owns nor frees what it points to, so any object
    // that outlives the pushed value will do.
    static int anchor = 0;
    lua_pushlightuserdata(L, &anchor);
    EXPECT_EQ(response::type_name(L, -1), "light userdata");
    // The index one above the top is acceptable to the Lua API but holds no value. It must be
    // named "nil", matching how a missing argument is reported in the conversion errors.
    EXPECT_EQ(response::type_name(L, lua_gettop(L) + 1), "nil");
    lua_pop(L, 1);
}

}  // namespace
