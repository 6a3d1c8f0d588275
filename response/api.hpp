#pragma once
// The conventions every `zorv` function follows: argument kinds and their
// conversion errors, raised API errors, the result pair, the bytes table and
// the value text.
//
// An API function is a plain C++ function wrapped by `api_function<F>`:
//   int out(response::Call& call, Run& run);   // bound to the run (an upvalue)
//   int base64(response::Call& call);          // works on its arguments only
// It converts its arguments first (`call.text(1)`, `call.integer<std::uint8_t>(2)`,
// ...), which throw `ApiError` on a bad value, then does its work, pushes its
// results and returns their count. The wrapper turns every C++ exception into
// a Lua error raised after its catch block (so no C++ exception but Lua's own
// leaves a lua_CFunction): `ApiError` keeps its text, `MemoryLimitReached`
// (a charge past the state's cap, lua_state.hpp) raises Lua's own memory
// error, any other `std::bad_alloc` gives "runtime error: not enough
// memory", any other `std::exception` gives "runtime error: " + what().
// Lua's own errors (and `raise_stop`) pass through untouched.
//
// Raised API errors are full userdata of an internal type whose `__tostring`
// gives the inner text (no position): `pcall` + `tostring` shows that text,
// re-raising keeps the kind, and a run that ends with one records
// "callback error: " + text + ": " + traceback (see chunk.hpp).
//
// Rule for locks: no Lua API call while a lock of ours is held. Any
// allocating Lua call can run a script's `__gc`, which may call API functions
// again on this thread. So: convert and copy arguments, lock, touch C++ data,
// unlock, then push.
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <lua.hpp>

#include "response/lua_state.hpp"
#include "support/text.hpp"

namespace response {

// An error an API function raises to the script. `text()` is the inner text.
class ApiError : public std::exception {
public:
    // "error converting Lua " + found + " to " + target [+ " (" + detail + ")"].
    static ApiError conversion(std::string_view found, std::string_view target, std::string_view detail = {});
    // "runtime error: " + message.
    static ApiError runtime(std::string_view message);
    // The text as it stands ("userdata is not expected type", ...).
    static ApiError plain(std::string text) { return ApiError(std::move(text)); }

    const char* what() const noexcept override { return text_.c_str(); }
    const std::string& text() const { return text_; }
    std::string take_text() && noexcept { return std::move(text_); }

private:
    explicit ApiError(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// Our name of the Lua type at `index`: "nil", "boolean", "light userdata",
// "integer", "number", "string", "table", "function", "thread", "userdata",
// and "error" for our raised error objects. An absent argument is "nil".
std::string_view type_name(lua_State* L, int index);

// Whether the value at `index` is one of our raised error objects, and its
// inner text when it is.
bool is_error_object(lua_State* L, int index);
std::optional<std::string> error_object_text(lua_State* L, int index);

// Pushes a new error object with the inner text `prefix` + `text`.
// Raises only Lua's memory error.
void push_error_object(lua_State* L, std::string_view prefix, std::string_view text);

// The binding's names of the conversion targets.
inline constexpr std::string_view OWNED_TEXT = "String";
inline constexpr std::string_view TEXT_VIEW = "&str";
inline constexpr std::string_view FLOAT = "f64";
inline constexpr std::string_view LIST = "Vec";
inline constexpr std::string_view TABLE = "table";
inline constexpr std::string_view USERDATA = "userdata";

template <class Int>
inline constexpr std::string_view integer_name = "";
template <>
inline constexpr std::string_view integer_name<std::int64_t> = "i64";
template <>
inline constexpr std::string_view integer_name<std::int32_t> = "i32";
template <>
inline constexpr std::string_view integer_name<std::uint8_t> = "u8";
template <>
inline constexpr std::string_view integer_name<std::uint16_t> = "u16";
template <>
inline constexpr std::string_view integer_name<std::uint32_t> = "u32";
template <>
inline constexpr std::string_view integer_name<std::uint64_t> = "u64";

// The arguments of one call, read by kind. Argument numbers start at 1; a
// missing trailing argument reads as nil. Each reader copies what it returns
// (numbers are converted on a copy, never in place) and throws `ApiError`
// with the conversion text on a bad value.
class Call {
public:
    explicit Call(lua_State* L) : L_(L) {}

    lua_State* state() const { return L_; }
    // All values: the number of arguments given.
    int count() const { return lua_gettop(L_); }

    // Text: a string (strict UTF-8) or a number as `tostring` writes it.
    std::string text(int arg) const;
    // Optional text: nil or absent gives nothing; otherwise as `text`.
    std::optional<std::string> optional_text(int arg) const;
    // Integer: an integer, a float truncated toward zero, or a string Lua
    // reads as a number; out of the target's range (or NaN) fails.
    // Int is one of std::int64_t, int32_t, uint8_t, uint16_t, uint32_t, uint64_t.
    template <class Int>
    Int integer(int arg) const;
    // Number: an integer, a float or a numeric string, as a double.
    double number(int arg) const;
    // Boolean: Lua truth; never fails.
    bool boolean(int arg) const { return lua_toboolean(L_, arg) != 0; }
    // Table: the absolute stack index of a table argument.
    int table(int arg) const;
    // Bytes table: t[1], t[2], ... up to the first nil, each 0 to 255.
    std::vector<std::uint8_t> bytes(int arg) const;

private:
    lua_State* L_;
};

// Result pair: after pushing the value, `result_pair_ok` pushes nil;
// `result_pair_error` pushes nil and the text. Both return 2.
int result_pair_ok(lua_State* L);
int result_pair_error(lua_State* L, std::string_view text);

void push_text(lua_State* L, std::string_view text);
// The text, or nil when there is none.
void push_optional_text(lua_State* L, const std::optional<std::string>& text);
// A new sequence table of integers 0 to 255, index 1 the first byte.
void push_bytes_table(lua_State* L, std::span<const std::uint8_t> bytes);
void push_bytes_table(lua_State* L, std::string_view bytes);

// The value text: booleans "true"/"false"; integers in decimal; floats as the
// shortest fixed-notation text that reads back the same (2.0 gives "2", 1e21
// a 1 and 21 zeros, "NaN", "inf", "-inf"); a UTF-8 string as it is; anything
// else (nil, a string that is not UTF-8, tables, functions, userdata,
// threads) "". Never calls a metamethod.
std::string value_text(lua_State* L, int index);

// The first bad UTF-8 sequence of a text in the wording of the conversions:
// "invalid utf-8 sequence of 1 bytes from index 5" or "incomplete utf-8 byte
// sequence from index 2".
std::string utf8_fault_text(const support::Utf8Fault& fault);

namespace detail {

enum class Failure { None, Api, Memory, LuaMemory, Runtime };

// Raises the failure caught by `guarded` as an error object.
[[noreturn]] void raise_failure(lua_State* L, Failure failure, std::string_view text);

// Runs `body` (which returns the number of results); C++ exceptions become
// Lua errors raised after the catch block.
template <class Body>
int guarded(lua_State* L, Body&& body) {
    Failure failure = Failure::None;
    std::string text;
    try {
        return body();
    } catch (ApiError& e) {
        failure = Failure::Api;
        text = std::move(e).take_text();
    } catch (const MemoryLimitReached&) {
        failure = Failure::LuaMemory;
    } catch (const std::bad_alloc&) {
        failure = Failure::Memory;
    } catch (const std::exception& e) {
        failure = Failure::Runtime;
        try {
            text = e.what();
        } catch (const std::exception&) {
            failure = Failure::Memory;
        }
    }
    raise_failure(L, failure, text);
}

// The run behind the handle upvalue of a run-bound function (upvalue 1);
// throws "userdata is not expected type" / "userdata has been destroyed".
RunRef bound_run(lua_State* L);

template <class F>
struct BodyOf;
template <>
struct BodyOf<int (*)(Call&)> {
    using Run = void;
};
template <class T>
struct BodyOf<int (*)(Call&, T&)> {
    using Run = T;
};
template <>
struct BodyOf<int (*)(Call&) noexcept> : BodyOf<int (*)(Call&)> {};
template <class T>
struct BodyOf<int (*)(Call&, T&) noexcept> : BodyOf<int (*)(Call&, T&)> {};

}  // namespace detail

// Whether the API function F holds the run (its second parameter).
template <auto F>
inline constexpr bool is_run_bound = !std::is_void_v<typename detail::BodyOf<decltype(F)>::Run>;

// The lua_CFunction of API function F. A run-bound F reads the run from
// upvalue 1 (see api_builder.hpp, which pushes it) and gets it as `Run&`.
template <auto F>
int api_function(lua_State* L) {
    return detail::guarded(L, [L]() -> int {
        Call call(L);
        using Run = typename detail::BodyOf<decltype(F)>::Run;
        if constexpr (std::is_void_v<Run>) {
            return F(call);
        } else {
            const std::shared_ptr<Run> run = detail::bound_run(L).template get<Run>();
            if (run == nullptr) throw ApiError::plain("userdata is not expected type");
            return F(call, *run);
        }
    });
}

}  // namespace response
