/*
 * Writes compact JSON text in two ways: JsonWriter appends piece by piece to a string through
 * chained calls, and write_value walks a finished nlohmann value. Both share append_json_string
 * for escaping and format_double for floating-point numbers. JsonWriter tracks commas with a stack
 * of flags, one per open container, and a mark set between a key and its value. Its calls don't
 * report failure; the first error is kept, and the caller must ask finish() before using the text.
 */
#include "support/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "support/text.hpp"

namespace support {

std::string JsonWriteError::display() const {
    return kind_ == Kind::InvalidUtf8Path ? "path contains invalid UTF-8 characters"
                                          : "text contains invalid UTF-8 characters";
}

std::string JsonWriteError::debug() const {
    return kind_ == Kind::InvalidUtf8Path ? "InvalidUtf8Path" : "InvalidUtf8Text";
}

// Gives the shortest digits that read back as the same double, always with a point or an exponent,
// so 2 becomes "2.0" and stays recognisable as floating point.
std::string format_double(double v) {
    // JSON has no form for NaN or infinity.
    if (std::isnan(v) || std::isinf(v)) return "null";
    // Zero is handled apart because its magnitude would fall into the exponent branch below; its
    // sign is kept.
    if (v == 0.0) return std::signbit(v) ? "-0.0" : "0.0";
    // Shortest round-trip digits, read back from the scientific form.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const bool negative = sci.front() == '-';
    if (negative) sci.remove_prefix(1);
    const std::size_t e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos)) {
        // Only the digits remain: 1234.5 arrives as "1.2345e+03" and leaves "12345" with exponent
        // 3.
        if (c != '.') digits.push_back(c);
    }
    // atoi accepts the sign and the leading zero that to_chars writes, but needs a terminated
    // string, hence the copy.
    const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
    std::string out;
    if (negative) out.push_back('-');
    const double mag = std::fabs(v);
    if (mag >= 1e-5 && mag < 1e16) {
        // Plain decimal: the point sits after digit (exponent + 1).
        const int point = exponent + 1;
        // For 0.00012 the digits are "12" and the exponent -4, so point is -3: "0.", three zeros,
        // then "12".
        if (point <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-point), '0');
            out += digits;
        } else if (static_cast<std::size_t>(point) >= digits.size()) {
            // For 1500 the digits are "15" and point is 4, so two zeros are added, then ".0".
            out += digits;
            out.append(static_cast<std::size_t>(point) - digits.size(), '0');
            out += ".0";
        } else {
            // For 1234.5 point is 4, which splits "12345" into "1234" and "5".
            out += digits.substr(0, static_cast<std::size_t>(point));
            out.push_back('.');
            out += digits.substr(static_cast<std::size_t>(point));
        }
    } else {
        out.push_back(digits.front());
        if (digits.size() > 1) {
            out.push_back('.');
            out += digits.substr(1);
        }
        out.push_back('e');
        // Written without plus sign or padding: 1e16 gives "1e16" and 1.5e-7 gives "1.5e-7".
        out += std::to_string(exponent);
    }
    return out;
}

bool append_json_string(std::string& out, std::string_view text) {
    // Checked before anything is appended, so a false result leaves `out` untouched; callers rely
    // on this to write "null" instead.
    if (!is_valid_utf8(text)) return false;
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;  // start of the pending raw run
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Unsigned, so that bytes of multi-byte characters compare above 0x20 and are copied raw;
        // as negative values they would be taken for control characters.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        // Flushes the plain bytes before the escape. In a"b the quote at index 1 flushes "a" and
        // moves run to 2; the append after the loop adds "b".
        out.append(text.substr(run, i - run));
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 0xf]);
        }
    }
    out.append(text.substr(run));
    out.push_back('"');
    return true;
}

// Runs ahead of each value and writes the comma it may need. After a key the comma is already out,
// so only the mark is cleared. Otherwise the innermost flag decides: in an array, 1 then 2 gives
// "[1,2". At the top level no comma is written.
void JsonWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!first_.empty()) {
        if (!first_.back()) out_.push_back(',');
        first_.back() = false;
    }
}

JsonWriter& JsonWriter::begin_object() {
    // Must come before the push: the comma belongs to the enclosing container, not to the one
    // being opened.
    before_value();
    out_.push_back('{');
    first_.push_back(true);
    return *this;
}

JsonWriter& JsonWriter::end_object() {
    out_.push_back('}');
    // Uncovers the parent's flag, already cleared when this container began, so the next sibling
    // gets its comma.
    if (!first_.empty()) first_.pop_back();
    return *this;
}

JsonWriter& JsonWriter::begin_array() {
    before_value();
    out_.push_back('[');
    first_.push_back(true);
    return *this;
}

JsonWriter& JsonWriter::end_array() {
    out_.push_back(']');
    if (!first_.empty()) first_.pop_back();
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
    if (!first_.empty()) {
        if (!first_.back()) out_.push_back(',');
        first_.back() = false;
    }
    // A rejected name leaves just the colon; the recorded error is what tells the caller that the
    // text is not to be used.
    if (!append_json_string(out_, name) && !error_) error_ = JsonWriteError(JsonWriteError::Kind::InvalidUtf8Text);
    out_.push_back(':');
    after_key_ = true;
    return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
    before_value();
    if (!append_json_string(out_, text)) {
        if (!error_) error_ = JsonWriteError(JsonWriteError::Kind::InvalidUtf8Text);
        // Stands in for the rejected text so that the value's place is still filled.
        out_ += "null";
    }
    return *this;
}

JsonWriter& JsonWriter::path(std::string_view text) {
    before_value();
    if (!append_json_string(out_, text)) {
        // Differs from string() only in the kind of error recorded.
        if (!error_) error_ = JsonWriteError(JsonWriteError::Kind::InvalidUtf8Path);
        out_ += "null";
    }
    return *this;
}

JsonWriter& JsonWriter::uint(std::uint64_t v) {
    before_value();
    // Enough for the longest 64-bit values, which take 20 characters, signed or unsigned.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
    return *this;
}

JsonWriter& JsonWriter::sint(std::int64_t v) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
    return *this;
}

JsonWriter& JsonWriter::number(double v) {
    before_value();
    out_ += format_double(v);
    return *this;
}

JsonWriter& JsonWriter::boolean(bool v) {
    before_value();
    out_ += v ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::null() {
    before_value();
    out_ += "null";
    return *this;
}

JsonWriter& JsonWriter::time(const UtcTime& t) {
    before_value();
    out_.push_back('"');
    // Appended between quotes without escaping, so format_rfc3339 must yield text that needs none.
    out_ += format_rfc3339(t);
    out_.push_back('"');
    return *this;
}

JsonWriter& JsonWriter::value(const nlohmann::json& v) {
    before_value();
    // On failure the part written so far stays in the output.
    if (auto r = write_value(v, out_); !r && !error_) error_ = r.error();
    return *this;
}

// An absent value is written as null; the key is never left out. The other overloads do the same.
JsonWriter& JsonWriter::field(std::string_view k, const std::optional<std::string>& v) {
    key(k);
    return v ? string(*v) : null();
}

JsonWriter& JsonWriter::field(std::string_view k, const std::optional<bool>& v) {
    key(k);
    return v ? boolean(*v) : null();
}

JsonWriter& JsonWriter::field(std::string_view k, const std::optional<UtcTime>& v) {
    key(k);
    return v ? time(*v) : null();
}

JsonWriter& JsonWriter::path_field(std::string_view k, const std::optional<std::string>& v) {
    key(k);
    // A bad value is recorded as a path error, a bad key as a text error.
    return v ? path(*v) : null();
}

std::expected<void, JsonWriteError> JsonWriter::finish() const {
    if (error_) return std::unexpected(*error_);
    return {};
}

namespace {

// Handles the values that hold no others; write_value deals with objects and arrays before calling
// this.
[[nodiscard]] std::expected<void, JsonWriteError> write_scalar(const nlohmann::json& v, std::string& out) {
    using T = nlohmann::json::value_t;
    char buf[24];
    switch (v.type()) {
        case T::null:
        case T::discarded: out += "null"; break;
        case T::boolean: out += v.get<bool>() ? "true" : "false"; break;
        case T::number_integer: {
            // Integers are written from their own 64-bit type: going through double would lose
            // digits above 2^53.
            auto r = std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>());
            out.append(buf, r.ptr);
            break;
        }
        case T::number_unsigned: {
            auto r = std::to_chars(buf, buf + sizeof buf, v.get<std::uint64_t>());
            out.append(buf, r.ptr);
            break;
        }
        case T::number_float: out += format_double(v.get<double>()); break;
        case T::string:
            if (!append_json_string(out, v.get_ref<const std::string&>())) {
                return std::unexpected(JsonWriteError(JsonWriteError::Kind::InvalidUtf8Text));
            }
            break;
        // Bytes become an array of numbers, so 0 and 255 give "[0,255]".
        case T::binary: {
            out.push_back('[');
            bool first = true;
            for (auto byte : v.get_binary()) {
                if (!first) out.push_back(',');
                first = false;
                out += std::to_string(static_cast<unsigned>(byte));
            }
            out.push_back(']');
            break;
        }
        default: break;
    }
    return {};
}

}  // namespace

// Each pass writes the value in `next`, if there is one, then advances the innermost open
// container. For {"a":[1,2]} it pushes the object, writes the key, pushes the array, writes 1 and
// 2, then closes both. On an error `out` keeps what was written before it. The frames hold
// iterators into `value`, which must not change meanwhile.
std::expected<void, JsonWriteError> write_value(const nlohmann::json& value, std::string& out) {
    struct Frame {
        nlohmann::json::const_iterator it;
        nlohmann::json::const_iterator end;
        bool object;
        bool first;
    };
    // An explicit stack: any depth that parsed can be written.
    std::vector<Frame> stack;
    const nlohmann::json* next = &value;
    for (;;) {
        if (next != nullptr) {
            const nlohmann::json& v = *next;
            next = nullptr;
            if (v.is_object() || v.is_array()) {
                out.push_back(v.is_object() ? '{' : '[');
                stack.push_back(Frame{v.cbegin(), v.cend(), v.is_object(), true});
            } else if (auto r = write_scalar(v, out); !r) {
                return r;
            }
        }
        if (stack.empty()) return {};
        // Fetched anew on each pass, since a push may move the frames.
        Frame& top = stack.back();
        if (top.it == top.end) {
            out.push_back(top.object ? '}' : ']');
            stack.pop_back();
            continue;
        }
        if (!top.first) out.push_back(',');
        top.first = false;
        if (top.object) {
            if (!append_json_string(out, top.it.key())) {
                return std::unexpected(JsonWriteError(JsonWriteError::Kind::InvalidUtf8Text));
            }
            out.push_back(':');
        }
        next = &*top.it;
        // Advanced before the child is written, so that once a nested container is popped this
        // frame already stands at the next sibling.
        ++top.it;
    }
}

std::expected<std::string, JsonWriteError> to_json_text(const nlohmann::json& value) {
    std::string out;
    // The text is local, so a failure hands out the error and no partial output.
    if (auto r = write_value(value, out); !r) return std::unexpected(r.error());
    return out;
}

}  // namespace support
