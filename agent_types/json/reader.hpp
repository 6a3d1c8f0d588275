#pragma once
// Reading records back from JSON text.
//
// The text is parsed into a `Value` tree that keeps every object member in
// document order, duplicates included (the general JSON library keeps only
// the last of two equal keys), so that a record reader can refuse a field
// that appears twice. Record readers walk the members in order with
// `StructReader` and build their error texts with the helpers below:
//   "missing field `pid`", "duplicate field `pid`",
//   "invalid type: string \"x\", expected u32", "invalid value: integer `-1`, expected u32",
//   "invalid length 3, expected struct Package with 2 elements",
//   "unknown variant `Login`, expected `unknown`, `login`, ...".
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent_types/json/read_error.hpp"
#include "support/time.hpp"

namespace agent_types::json {

// Deepest nesting of arrays and objects a reader accepts.
inline constexpr std::size_t MAX_DEPTH = 128;

class Value;
struct Member;

class Value {
public:
    enum class Kind { Null, Bool, Int, UInt, Float, String, Array, Object };

    Value() = default;
    static Value null() { return Value(); }
    static Value boolean(bool b);
    static Value integer(std::int64_t v);   // negative integers
    static Value unsigned_integer(std::uint64_t v);
    static Value floating(double v);
    static Value string(std::string s);
    static Value array(std::vector<Value> items);
    static Value object(std::vector<Member> members);

    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::Null; }
    bool as_bool() const { return bool_; }
    std::int64_t as_int() const { return int_; }
    std::uint64_t as_uint() const { return uint_; }
    double as_float() const { return float_; }
    const std::string& as_string() const { return string_; }
    const std::vector<Value>& items() const { return items_; }
    const std::vector<Member>& members() const { return members_; }
    std::vector<Value>& items() { return items_; }
    std::vector<Member>& members() { return members_; }

    // First member with this key, or nullptr (objects only).
    const Value* find(std::string_view key) const;

private:
    Kind kind_ = Kind::Null;
    bool bool_ = false;
    std::int64_t int_ = 0;
    std::uint64_t uint_ = 0;
    double float_ = 0;
    std::string string_;
    std::vector<Value> items_;
    std::vector<Member> members_;
};

struct Member {
    std::string key;
    Value value;
};

// Parses one JSON text (white space around it allowed). Errors: the parser's
// message, or "recursion limit exceeded" when arrays and objects nest deeper
// than `max_depth`. Allocation failures are not caught here.
[[nodiscard]] std::expected<Value, ReadError> parse(std::string_view text, std::size_t max_depth = MAX_DEPTH);
// Converts a value of the general JSON library (same depth limit).
[[nodiscard]] std::expected<Value, ReadError> from_nlohmann(const nlohmann::json& value);

// Back to a value of the general JSON library (duplicate keys: the last wins).
nlohmann::json to_nlohmann(const Value& value);

// "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"abc\"", "sequence", "map".
std::string unexpected_text(const Value& found);

ReadError missing_field(std::string_view name);
ReadError duplicate_field(std::string_view name);
ReadError invalid_type(const Value& found, std::string_view expected);
ReadError invalid_value(const Value& found, std::string_view expected);
ReadError invalid_length(std::size_t length, std::string_view expected);
ReadError unknown_variant(std::string_view text, std::span<const std::string_view> variants);

// Scalar readers. Each names the expected thing in its error.
[[nodiscard]] std::expected<std::string, ReadError> read_string(const Value& v);           // "a string"
[[nodiscard]] std::expected<bool, ReadError> read_bool(const Value& v);                    // "a boolean"
[[nodiscard]] std::expected<std::uint8_t, ReadError> read_u8(const Value& v);
[[nodiscard]] std::expected<std::uint16_t, ReadError> read_u16(const Value& v);
[[nodiscard]] std::expected<std::uint32_t, ReadError> read_u32(const Value& v);
[[nodiscard]] std::expected<std::uint64_t, ReadError> read_u64(const Value& v);
[[nodiscard]] std::expected<std::int64_t, ReadError> read_i64(const Value& v);
[[nodiscard]] std::expected<double, ReadError> read_f64(const Value& v);                   // null is NaN
[[nodiscard]] std::expected<support::UtcTime, ReadError> read_time(const Value& v);        // RFC 3339, any offset
// An enumeration: the exact variant text, or an object with one key naming
// it whose value is null. Returns the variant's index.
[[nodiscard]] std::expected<std::size_t, ReadError> read_variant(const Value& v,
                                                                 std::span<const std::string_view> variants);

// Optional wrapper: null gives an absent value.
template <class F>
auto read_optional(const Value& v, F&& read) -> std::expected<std::optional<typename decltype(read(v))::value_type>, ReadError> {
    using T = typename decltype(read(v))::value_type;
    if (v.is_null()) return std::optional<T>{};
    auto r = read(v);
    if (!r) return std::unexpected(r.error());
    return std::optional<T>(std::move(*r));
}

// Walks the fields of one record in document order.
//
// `fields` lists the record's keys in declared (array) order; `required`
// flags those that must be present. For an object, each member whose key is
// a field is handed to `on_field(index, value)`, unknown keys are skipped, a
// repeated field fails with "duplicate field", and afterwards the first
// required field not seen fails with "missing field". For an array (when
// `allow_array`), the values are handed over in field order; a length other
// than the number of fields fails with "invalid length {n}, expected
// {name} with {N} elements". Anything else fails with an invalid-type error
// naming `name` ("struct UserItem").
struct FieldSpec {
    std::string_view key;
    bool required = false;
};

[[nodiscard]] std::expected<void, ReadError> read_struct(
    const Value& v, std::string_view name, std::span<const FieldSpec> fields, bool allow_array,
    const std::function<std::expected<void, ReadError>(std::size_t, const Value&)>& on_field);

}  // namespace agent_types::json
