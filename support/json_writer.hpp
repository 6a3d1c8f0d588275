#pragma once
// Compact JSON writer. Records write their members in declared order through
// it; objects the program builds as `nlohmann::json` (keys in byte order) go
// through `write_value`, never `dump()`.
//
// Strings: '"' and '\' escaped, control characters as \b \f \n \r \t or
// \u00XX (lower-case hex), everything else raw UTF-8 (DEL and '/' raw).
// Floats: shortest round-trip digits; plain decimal for 1e-5 <= |v| < 1e16
// with ".0" on whole values ("8.0", "-0.0"); exponent form otherwise ("1e-7",
// "1.5e16"); NaN and infinities are null.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/error.hpp"
#include "support/time.hpp"

namespace support {

class JsonWriteError {
public:
    enum class Kind { InvalidUtf8Path, InvalidUtf8Text };
    explicit JsonWriteError(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }
    // "path contains invalid UTF-8 characters" / "text contains invalid UTF-8 characters"
    std::string display() const;
    std::string debug() const;
    std::optional<BoxedError> source() const { return std::nullopt; }
    friend bool operator==(const JsonWriteError&, const JsonWriteError&) = default;

private:
    Kind kind_;
};

std::string format_double(double v);
// Appends a JSON string literal; false (nothing appended) when not valid UTF-8.
bool append_json_string(std::string& out, std::string_view text);

class JsonWriter {
public:
    explicit JsonWriter(std::string& out) : out_(out) {}

    JsonWriter& begin_object();
    JsonWriter& end_object();
    JsonWriter& begin_array();
    JsonWriter& end_array();
    JsonWriter& key(std::string_view name);

    JsonWriter& string(std::string_view text);   // invalid UTF-8: text error
    JsonWriter& path(std::string_view text);     // invalid UTF-8: path error
    JsonWriter& uint(std::uint64_t v);
    JsonWriter& sint(std::int64_t v);
    JsonWriter& number(double v);
    JsonWriter& boolean(bool v);
    JsonWriter& null();
    JsonWriter& time(const UtcTime& t);          // RFC 3339 string
    JsonWriter& value(const nlohmann::json& v);  // any nlohmann value

    // Key + value shorthands; absent optionals are written as null.
    JsonWriter& field(std::string_view k, std::string_view v) { return key(k).string(v); }
    JsonWriter& field(std::string_view k, const char* v) { return key(k).string(v); }
    JsonWriter& field(std::string_view k, const std::string& v) { return key(k).string(v); }
    JsonWriter& field(std::string_view k, const std::optional<std::string>& v);
    JsonWriter& field(std::string_view k, bool v) { return key(k).boolean(v); }
    JsonWriter& field(std::string_view k, const std::optional<bool>& v);
    JsonWriter& field(std::string_view k, const std::optional<UtcTime>& v);
    JsonWriter& field(std::string_view k, const UtcTime& v) { return key(k).time(v); }
    JsonWriter& path_field(std::string_view k, std::string_view v) { return key(k).path(v); }
    JsonWriter& path_field(std::string_view k, const std::optional<std::string>& v);
    template <class T>
        requires std::is_unsigned_v<T> && (!std::is_same_v<T, bool>)
    JsonWriter& field(std::string_view k, T v) { return key(k).uint(v); }
    template <class T>
        requires std::is_unsigned_v<T> && (!std::is_same_v<T, bool>)
    JsonWriter& field(std::string_view k, const std::optional<T>& v) {
        key(k);
        return v ? uint(*v) : null();
    }

    // The first error met, if any; the output is then not to be used.
    [[nodiscard]] std::expected<void, JsonWriteError> finish() const;
    bool failed() const { return error_.has_value(); }

private:
    void before_value();
    std::string& out_;
    std::vector<bool> first_;  // per open container: no member written yet
    bool after_key_ = false;
    std::optional<JsonWriteError> error_;
};

// Writes any nlohmann value compactly (explicit stack, no recursion).
[[nodiscard]] std::expected<void, JsonWriteError> write_value(const nlohmann::json& value, std::string& out);
[[nodiscard]] std::expected<std::string, JsonWriteError> to_json_text(const nlohmann::json& value);

}  // namespace support
