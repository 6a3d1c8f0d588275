/*
 * Carries values between Lua's stack and C++. The Call readers turn arguments into checked C++
 * values and throw ApiError on a wrong type, range or encoding; the push functions leave results
 * on top of the stack. raise_failure() turns a failure and its text into an error object and
 * raises it with lua_error. That object is a userdata whose text is its user value, which
 * __tostring and error_object_text() read back. On their normal path the Call readers leave the
 * stack as they found it.
 */
#include "response/api.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "response/userdata.hpp"
#include "support/text.hpp"

namespace response {

namespace {

// Declared ahead because the metamethod table needs its address, while its body needs ERROR_TYPE,
// which is built from that table.
int error_tostring(lua_State* L);

constexpr Method ERROR_METAMETHODS[] = {{"__tostring", error_tostring}};
// Error objects carry no C++ object: their text is the block's user value.
const UserdataType ERROR_TYPE{"zorv.error", {}, ERROR_METAMETHODS, [](void*) noexcept {}};

int error_tostring(lua_State* L) {
    // lua_getuservalue pushes a value even when it is not a string. The literal then goes on top
    // of it, and as one result is returned, Lua takes the literal and drops the rest.
    if (detail::header_of(L, 1, ERROR_TYPE) == nullptr || lua_getuservalue(L, 1) != LUA_TSTRING) {
        lua_pushliteral(L, "(error object is a userdata value)");
    }
    return 1;
}

// Readers push copies and pop them on their normal path only. When they
// throw, what they left is dropped with the rest of the stack as the error
// is raised; a destructor must not touch the stack, since Lua takes the error
// value from its top while our frames unwind.

constexpr std::string_view NUMBER_DETAIL = "expected number or string coercible to number";

// A string argument read as a number, pushed on success.
bool push_string_number(lua_State* L, int index) {
    luaL_checkstack(L, 1, "reading a number");
    std::size_t length = 0;
    const char* text = lua_tolstring(L, index, &length);
    // Lua strings end in a NUL, so a NUL inside stops the reader early: "12\0" is not a number.
    const std::size_t used = lua_stringtonumber(L, text);
    // lua_stringtonumber returns the length read plus one for the NUL: 3 for "12", whose length is
    // 2. It returns 0 and pushes nothing when the text is no number. A non-zero result that does
    // not match has pushed a number, which must be popped.
    if (used == length + 1) return true;
    if (used != 0) lua_pop(L, 1);
    return false;
}

template <class Int>
Int integer_at(lua_State* L, int index) {
    constexpr std::string_view target = integer_name<Int>;
    const int type = lua_type(L, index);
    if (type == LUA_TSTRING) {
        if (!push_string_number(L, index)) throw ApiError::conversion("string", target, NUMBER_DETAIL);
        Int value;
        try {
            // The pushed value is a number, so this call takes the number path and goes no deeper.
            // Its error would name "integer" or "number" as the source; it is replaced below
            // because the script passed a string.
            value = integer_at<Int>(L, lua_gettop(L));
        } catch (const ApiError&) {
            throw ApiError::conversion("string", target, "out of range");
        }
        lua_pop(L, 1);
        return value;
    }
    if (type != LUA_TNUMBER) throw ApiError::conversion(type_name(L, index), target, NUMBER_DETAIL);
    if (lua_isinteger(L, index)) {
        const lua_Integer v = lua_tointeger(L, index);
        bool fits;
        if constexpr (std::is_signed_v<Int>) {
            fits = v >= std::numeric_limits<Int>::min() && v <= std::numeric_limits<Int>::max();
        } else {
            // The sign is tested before the cast: as an unsigned value, -1 would be the largest
            // u64 and would pass for that type.
            fits = v >= 0 && static_cast<std::uint64_t>(v) <= std::numeric_limits<Int>::max();
        }
        if (!fits) throw ApiError::conversion("integer", target, "out of range");
        return static_cast<Int>(v);
    }
    // Truncate, then compare with exact bounds (powers of two) before any
    // cast: casting an out-of-range double is undefined. NaN fails both tests.
    const double t = std::trunc(lua_tonumber(L, index));
    constexpr int bits = std::numeric_limits<Int>::digits;  // 63 for i64, 64 for u64, 8 for u8
    const double below = std::is_signed_v<Int> ? -std::ldexp(1.0, bits) : 0.0;
    // One past the maximum and excluded. The maximum of an i64, 2^63 - 1, has no exact double and
    // would round up to 2^63, which would let that value through to the cast.
    const double above = std::ldexp(1.0, bits);
    if (!(t >= below && t < above)) throw ApiError::conversion("number", target, "out of range");
    return static_cast<Int>(t);
}

}  // namespace

// With "nil" and "table" and no detail the text is "error converting Lua nil to table"; a detail
// follows in brackets.
ApiError ApiError::conversion(std::string_view found, std::string_view target, std::string_view detail) {
    std::string text = "error converting Lua ";
    text.append(found).append(" to ").append(target);
    if (!detail.empty()) text.append(" (").append(detail).append(")");
    return ApiError(std::move(text));
}

// The prefix becomes part of the text here, whereas raise_failure() adds the same prefix itself
// for Failure::Runtime.
ApiError ApiError::runtime(std::string_view message) {
    std::string text = "runtime error: ";
    text.append(message);
    return ApiError(std::move(text));
}

bool is_error_object(lua_State* L, int index) { return detail::header_of(L, index, ERROR_TYPE) != nullptr; }

std::optional<std::string> error_object_text(lua_State* L, int index) {
    if (!is_error_object(L, index)) return std::nullopt;
    std::optional<std::string> text;
    // Pushes one value whatever its type, so the pop below is needed on both paths. The text is
    // copied before that pop, because Lua may free a string that is no longer on the stack.
    if (lua_getuservalue(L, index) == LUA_TSTRING) {
        std::size_t length = 0;
        const char* data = lua_tolstring(L, -1, &length);
        text.emplace(data, length);
    }
    lua_pop(L, 1);
    return text;
}

void push_error_object(lua_State* L, std::string_view prefix, std::string_view text) {
    luaL_checkstack(L, 4, "raising an error");
    // The object goes first, so that the joined text ends up above it and lua_setuservalue can pop
    // it into slot -2. The object alone remains on top.
    detail::push_object(L, ERROR_TYPE, nullptr);
    lua_pushlstring(L, prefix.data(), prefix.size());
    lua_pushlstring(L, text.data(), text.size());
    lua_concat(L, 2);
    lua_setuservalue(L, -2);
}

std::string_view type_name(lua_State* L, int index) {
    switch (lua_type(L, index)) {
    // An argument that was not passed is named like a nil one.
    case LUA_TNONE:
    case LUA_TNIL: return "nil";
    case LUA_TBOOLEAN: return "boolean";
    case LUA_TLIGHTUSERDATA: return "light userdata";
    case LUA_TNUMBER: return lua_isinteger(L, index) ? "integer" : "number";
    case LUA_TSTRING: return "string";
    case LUA_TTABLE: return "table";
    case LUA_TFUNCTION: return "function";
    case LUA_TTHREAD: return "thread";
    case LUA_TUSERDATA: return is_error_object(L, index) ? "error" : "userdata";
    default: return "unknown";
    }
}

std::string Call::text(int arg) const {
    const int type = lua_type(L_, arg);
    if (type == LUA_TSTRING) {
        std::size_t length = 0;
        const char* data = lua_tolstring(L_, arg, &length);
        const std::string_view bytes(data, length);
        // Lua strings can hold arbitrary bytes, so the encoding is checked here, and the error
        // names the place of the first fault.
        if (const auto fault = support::first_utf8_fault(bytes)) {
            throw ApiError::conversion("string", TEXT_VIEW, utf8_fault_text(*fault));
        }
        return std::string(bytes);
    }
    if (type == LUA_TNUMBER) {
        // lua_tolstring turns a number into a string in place: convert a copy.
        luaL_checkstack(L_, 1, "converting a number");
        lua_pushvalue(L_, arg);
        std::size_t length = 0;
        const char* data = lua_tolstring(L_, -1, &length);
        std::string copy(data, length);
        lua_pop(L_, 1);
        return copy;
    }
    throw ApiError::conversion(type_name(L_, arg), OWNED_TEXT, "expected string or number");
}

std::optional<std::string> Call::optional_text(int arg) const {
    // Absent and nil mean the same. Another value of a wrong type still throws in text().
    if (lua_isnoneornil(L_, arg)) return std::nullopt;
    return text(arg);
}

template <class Int>
Int Call::integer(int arg) const {
    return integer_at<Int>(L_, lua_absindex(L_, arg));
}

// The body of the template is in this source file, so callers elsewhere can link just the types
// listed here. A new integer type needs its own line.
template std::int64_t Call::integer<std::int64_t>(int) const;
template std::int32_t Call::integer<std::int32_t>(int) const;
template std::uint8_t Call::integer<std::uint8_t>(int) const;
template std::uint16_t Call::integer<std::uint16_t>(int) const;
template std::uint32_t Call::integer<std::uint32_t>(int) const;
template std::uint64_t Call::integer<std::uint64_t>(int) const;

double Call::number(int arg) const {
    const int type = lua_type(L_, arg);
    if (type == LUA_TNUMBER) return lua_tonumber(L_, arg);
    if (type == LUA_TSTRING) {
        // Follows Lua's own number syntax, so " 0x10 " reads as 16.
        if (!push_string_number(L_, arg)) throw ApiError::conversion("string", FLOAT, NUMBER_DETAIL);
        const double value = lua_tonumber(L_, -1);
        lua_pop(L_, 1);
        return value;
    }
    throw ApiError::conversion(type_name(L_, arg), FLOAT, NUMBER_DETAIL);
}

int Call::table(int arg) const {
    if (lua_type(L_, arg) != LUA_TTABLE) throw ApiError::conversion(type_name(L_, arg), TABLE);
    // An absolute index goes on naming the table while the caller pushes keys and values.
    return lua_absindex(L_, arg);
}

std::vector<std::uint8_t> Call::bytes(int arg) const {
    if (lua_type(L_, arg) != LUA_TTABLE) throw ApiError::conversion(type_name(L_, arg), LIST, "expected table");
    const int table = lua_absindex(L_, arg);
    // One slot for the element and one for the number that integer_at() pushes when the element is
    // a string.
    luaL_checkstack(L_, 2, "reading a bytes table");
    std::vector<std::uint8_t> out;
    for (lua_Integer i = 1;; ++i) {
        // Raw reads: no script code runs while the argument is converted.
        if (lua_rawgeti(L_, table, i) == LUA_TNIL) {
            lua_pop(L_, 1);
            break;
        }
        out.push_back(integer_at<std::uint8_t>(L_, lua_gettop(L_)));
        lua_pop(L_, 1);
    }
    return out;
}

// The caller has already pushed the value; the nil added here is the second result, the place of
// the error text.
int result_pair_ok(lua_State* L) {
    lua_pushnil(L);
    return 2;
}

int result_pair_error(lua_State* L, std::string_view text) {
    luaL_checkstack(L, 2, "returning an error");
    lua_pushnil(L);
    lua_pushlstring(L, text.data(), text.size());
    return 2;
}

void push_text(lua_State* L, std::string_view text) {
    luaL_checkstack(L, 1, "returning a text");
    lua_pushlstring(L, text.data(), text.size());
}

void push_optional_text(lua_State* L, const std::optional<std::string>& text) {
    if (text) {
        push_text(L, *text);
    } else {
        luaL_checkstack(L, 1, "returning a value");
        lua_pushnil(L);
    }
}

void push_bytes_table(lua_State* L, std::span<const std::uint8_t> bytes) {
    luaL_checkstack(L, 2, "returning bytes");
    // The size is a hint for lua_createtable, which takes an int. Capping it loses nothing, as the
    // table grows while it is filled.
    const int size = bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())
                         ? std::numeric_limits<int>::max()
                         : static_cast<int>(bytes.size());
    lua_createtable(L, size, 0);
    lua_Integer i = 1;
    for (const std::uint8_t b : bytes) {
        lua_pushinteger(L, b);
        // Pops the number again, so the table is back on top for the next round. Lua lists start
        // at 1.
        lua_rawseti(L, -2, i++);
    }
}

void push_bytes_table(lua_State* L, std::string_view bytes) {
    // Read as unsigned, a byte such as 0xE9 becomes 233 and not a negative number.
    push_bytes_table(L, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string value_text(lua_State* L, int index) {
    switch (lua_type(L, index)) {
    case LUA_TBOOLEAN: return lua_toboolean(L, index) ? "true" : "false";
    case LUA_TNUMBER: {
        char buffer[400];  // the longest fixed form of a double is about 330 characters
        std::to_chars_result r;
        if (lua_isinteger(L, index)) {
            r = std::to_chars(buffer, buffer + sizeof buffer, lua_tointeger(L, index));
        } else {
            const double d = lua_tonumber(L, index);
            // Handled apart because std::to_chars would write NaN in lower case, possibly with a
            // sign.
            if (std::isnan(d)) return "NaN";
            // Fixed notation without an exponent: 1e15 gives "1000000000000000", and 1.0 gives
            // "1", without the ".0" that Lua would print.
            r = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::fixed);
        }
        if (r.ec != std::errc()) return {};
        return std::string(buffer, r.ptr);
    }
    case LUA_TSTRING: {
        std::size_t length = 0;
        const char* data = lua_tolstring(L, index, &length);
        const std::string_view bytes(data, length);
        // A string that is not UTF-8 gives the same empty text as nil or a table, so the caller
        // cannot tell them apart.
        return support::is_valid_utf8(bytes) ? std::string(bytes) : std::string();
    }
    default: return {};
    }
}

namespace detail {

void raise_failure(lua_State* L, Failure failure, std::string_view text) {
    // `text` is used by the first two cases alone. raise_memory_error() has no break after it and
    // is relied on not to return. The other cases leave an error object on top of the stack, where
    // lua_error takes it from.
    switch (failure) {
    case Failure::Api: push_error_object(L, {}, text); break;
    case Failure::Runtime: push_error_object(L, "runtime error: ", text); break;
    case Failure::LuaMemory: raise_memory_error(L);
    case Failure::Memory:
    case Failure::None: push_error_object(L, "runtime error: ", "not enough memory"); break;
    }
    lua_error(L);
    __builtin_unreachable();
}

}  // namespace detail

// For a fault of length 1 at index 3 the text is "invalid utf-8 sequence of 1 bytes from index 3".
// An incomplete sequence is reported by its index alone.
std::string utf8_fault_text(const support::Utf8Fault& fault) {
    if (fault.incomplete) return "incomplete utf-8 byte sequence from index " + std::to_string(fault.index);
    return "invalid utf-8 sequence of " + std::to_string(fault.length) + " bytes from index " +
           std::to_string(fault.index);
}

}  // namespace response
