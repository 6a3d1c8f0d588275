/*
 * Turns JSON text or a nlohmann value into a Value tree, and reads scalars, enumerations and
 * records out of that tree. For text, parse() lets the library's event parser drive a TreeBuilder,
 * which writes each value straight into its place in the tree; from_nlohmann() reaches the same
 * form by recursion. The readers then test a value's kind and return either a C++ value or a
 * ReadError. Failures travel as return values, and the first one ends the work. The integer
 * readers rely on a rule kept by the factories: the Int kind holds negative numbers only.
 */
#include "agent_types/json/reader.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/error.hpp"
#include "support/json_writer.hpp"

namespace agent_types::json {

std::string ReadError::debug() const { return fmt::format("Error({})", support::debug_quote(message_)); }

// Like the other factories, sets the kind and the one field that belongs to it; the rest keep
// their defaults. The as_ accessors do not check the kind, so as_int() on a UInt value gives 0 and
// callers must test kind() first.
Value Value::boolean(bool b) {
    Value v;
    v.kind_ = Kind::Bool;
    v.bool_ = b;
    return v;
}
Value Value::integer(std::int64_t i) {
    // Zero and positive numbers become UInt, so 5 has one form whichever factory made it and Int
    // always means below zero. JSON "-0" arrives here as signed 0 and ends up as UInt 0.
    if (i >= 0) return unsigned_integer(static_cast<std::uint64_t>(i));
    Value v;
    v.kind_ = Kind::Int;
    v.int_ = i;
    return v;
}
Value Value::unsigned_integer(std::uint64_t u) {
    Value v;
    v.kind_ = Kind::UInt;
    v.uint_ = u;
    return v;
}
Value Value::floating(double d) {
    Value v;
    v.kind_ = Kind::Float;
    v.float_ = d;
    return v;
}
Value Value::string(std::string s) {
    Value v;
    v.kind_ = Kind::String;
    v.string_ = std::move(s);
    return v;
}
Value Value::array(std::vector<Value> items) {
    Value v;
    v.kind_ = Kind::Array;
    v.items_ = std::move(items);
    return v;
}
Value Value::object(std::vector<Member> members) {
    Value v;
    v.kind_ = Kind::Object;
    v.members_ = std::move(members);
    return v;
}

// Scans from the front, so with repeated keys the first wins, while to_nlohmann() keeps the last.
// Other kinds have no members and give nullptr. The pointer refers into members_ and is invalid
// once that vector grows or the Value goes away.
const Value* Value::find(std::string_view key) const {
    for (const auto& m : members_) {
        if (m.key == key) return &m.value;
    }
    return nullptr;
}

namespace {

// Builds a Value tree from the parser's events, keeping repeated keys.
class TreeBuilder {
public:
    // The parser calls the public methods below in document order; a false return stops it. The
    // builder must outlive the parse and stay in place, because stack_ can point at its own root.
    explicit TreeBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

    using json = nlohmann::json;
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    bool null() { return add(Value::null()); }
    bool boolean(bool b) { return add(Value::boolean(b)); }
    bool number_integer(number_integer_t v) { return add(Value::integer(v)); }
    bool number_unsigned(number_unsigned_t v) { return add(Value::unsigned_integer(v)); }
    // Integers too large for 64 bits also arrive here, since the library falls back to a double
    // for them. 18446744073709551616 therefore becomes a Float, and read_u64() refuses it as an
    // invalid type.
    bool number_float(number_float_t v, const string_t&) { return add(Value::floating(v)); }
    bool string(string_t& s) { return add(Value::string(std::move(s))); }
    bool binary(binary_t&) { return fail("binary values are not JSON"); }
    bool start_object(std::size_t) { return open(Value::object({})); }
    bool key(string_t& k) {
        // Appends the member with a null placeholder; the next value event overwrites it through
        // slot(). No search for an equal key is made, which is how duplicates survive for
        // read_struct() to find.
        stack_.back()->members().push_back(Member{std::move(k), Value()});
        return true;
    }
    bool end_object() {
        // Only the pointer is dropped: the finished object already sits in its parent or in root.
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) { return open(Value::array({})); }
    bool end_array() {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        std::string what = ex.what();
        // Drop the library's "[json.exception.parse_error.101] " prefix.
        if (auto pos = what.find("] "); pos != std::string::npos && what.starts_with("[json.")) what.erase(0, pos + 2);
        return fail(std::move(what));
    }

    std::optional<std::string> error;
    Value root;

private:
    // Finds where the next value belongs: root when nothing is open, a fresh element at the end of
    // an open array, or the value of the last member of an open object. In an object key() must
    // have run first, or there would be no last member.
    Value* slot() {
        if (stack_.empty()) return &root;
        Value* top = stack_.back();
        if (top->kind() == Value::Kind::Array) {
            top->items().emplace_back();
            return &top->items().back();
        }
        return &top->members().back().value;
    }
    bool add(Value v) {
        *slot() = std::move(v);
        return true;
    }
    bool open(Value v) {
        // stack_.size() counts the containers already open. With a limit of 2, "[[1]]" passes, but
        // the third bracket of "[[[1]]]" meets size 2 and fails. The test comes before slot(), so
        // a refused container leaves no empty element behind.
        if (stack_.size() >= max_depth_) return fail("recursion limit exceeded");
        Value* s = slot();
        *s = std::move(v);
        stack_.push_back(s);
        return true;
    }
    bool fail(std::string message) {
        // Keeps the first message, which names the original cause.
        if (!error) error = std::move(message);
        return false;
    }
    std::size_t max_depth_;
    // The open containers, outermost first. Each points into its parent's vector, and stays valid
    // because new elements go only to the innermost container: a parent's vector cannot grow, and
    // so move its elements, until the child has been popped.
    std::vector<Value*> stack_;
};

// `depth` is the number of containers around `j`, so the comparison with MAX_DEPTH allows the same
// nesting as TreeBuilder::open() does by default. Scalars are accepted at any depth reached, as
// they open no further level.
std::expected<Value, ReadError> convert(const nlohmann::json& j, std::size_t depth) {
    using T = nlohmann::json::value_t;
    switch (j.type()) {
        case T::null:
        case T::discarded:
            return Value::null();
        case T::boolean:
            return Value::boolean(j.get<bool>());
        case T::number_integer:
            return Value::integer(j.get<std::int64_t>());
        case T::number_unsigned:
            return Value::unsigned_integer(j.get<std::uint64_t>());
        case T::number_float:
            return Value::floating(j.get<double>());
        case T::string:
            return Value::string(j.get_ref<const std::string&>());
        case T::binary:
            return std::unexpected(ReadError("binary values are not JSON"));
        case T::array: {
            if (depth >= MAX_DEPTH) return std::unexpected(ReadError("recursion limit exceeded"));
            std::vector<Value> items;
            items.reserve(j.size());
            for (const auto& e : j) {
                auto v = convert(e, depth + 1);
                // The failure of an inner value is passed up unchanged, and the partly filled
                // vector is dropped.
                if (!v) return v;
                items.push_back(std::move(*v));
            }
            return Value::array(std::move(items));
        }
        case T::object: {
            if (depth >= MAX_DEPTH) return std::unexpected(ReadError("recursion limit exceeded"));
            std::vector<Member> members;
            members.reserve(j.size());
            // The library's default object type is a sorted map, so members come out in key order,
            // and repeated keys were already merged before this point.
            for (const auto& [k, e] : j.items()) {
                auto v = convert(e, depth + 1);
                if (!v) return v;
                members.push_back(Member{k, std::move(*v)});
            }
            return Value::object(std::move(members));
        }
    }
    return Value::null();
}

}  // namespace

std::expected<Value, ReadError> parse(std::string_view text, std::size_t max_depth) {
    TreeBuilder builder(max_depth);
    // The last argument makes the parser strict: anything but white space after the first value is
    // an error, so "1 2" fails instead of yielding 1.
    bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true);
    // The builder's own message is preferred; the fixed text only covers a stop that recorded
    // none.
    if (!ok || builder.error) return std::unexpected(ReadError(builder.error.value_or("invalid JSON")));
    return std::move(builder.root);
}

std::expected<Value, ReadError> from_nlohmann(const nlohmann::json& value) { return convert(value, 0); }

nlohmann::json to_nlohmann(const Value& value) {
    switch (value.kind()) {
        case Value::Kind::Null: return nullptr;
        case Value::Kind::Bool: return value.as_bool();
        case Value::Kind::Int: return value.as_int();
        case Value::Kind::UInt: return value.as_uint();
        case Value::Kind::Float: return value.as_float();
        case Value::Kind::String: return value.as_string();
        case Value::Kind::Array: {
            // Starts from an explicit array because a default library value is null; an empty
            // array would otherwise come back as null. The object case below does the same.
            nlohmann::json out = nlohmann::json::array();
            for (const auto& item : value.items()) out.push_back(to_nlohmann(item));
            return out;
        }
        case Value::Kind::Object: {
            nlohmann::json out = nlohmann::json::object();
            for (const auto& m : value.members()) out[m.key] = to_nlohmann(m.value);
            return out;
        }
    }
    return nullptr;
}

std::string unexpected_text(const Value& found) {
    switch (found.kind()) {
        case Value::Kind::Null:
            return "null";
        case Value::Kind::Bool:
            return fmt::format("boolean `{}`", found.as_bool() ? "true" : "false");
        case Value::Kind::Int:
            return fmt::format("integer `{}`", found.as_int());
        case Value::Kind::UInt:
            return fmt::format("integer `{}`", found.as_uint());
        case Value::Kind::Float: {
            double d = found.as_float();
            // Non-finite numbers get fixed words and only finite ones reach format_double(). Such
            // numbers can come from from_nlohmann() or Value::floating(), as JSON text has no way
            // to write them.
            std::string text = std::isfinite(d) ? support::format_double(d) : (std::isnan(d) ? "NaN" : (d < 0 ? "-inf" : "inf"));
            return fmt::format("floating point `{}`", text);
        }
        case Value::Kind::String: {
            // The text in double quotes, escaped as a debug text is.
            return "string " + support::debug_quote(found.as_string());
        }
        case Value::Kind::Array:
            return "sequence";
        case Value::Kind::Object:
            return "map";
    }
    return "value";
}

ReadError missing_field(std::string_view name) { return ReadError(fmt::format("missing field `{}`", name)); }
ReadError duplicate_field(std::string_view name) { return ReadError(fmt::format("duplicate field `{}`", name)); }
// For a value of the wrong kind, such as text where a number is wanted. Compare invalid_value(),
// which is for the right kind outside the accepted range.
ReadError invalid_type(const Value& found, std::string_view expected) {
    return ReadError(fmt::format("invalid type: {}, expected {}", unexpected_text(found), expected));
}
// Example: 300 read as u8 gives "invalid value: integer `300`, expected u8".
ReadError invalid_value(const Value& found, std::string_view expected) {
    return ReadError(fmt::format("invalid value: {}, expected {}", unexpected_text(found), expected));
}
ReadError invalid_length(std::size_t length, std::string_view expected) {
    return ReadError(fmt::format("invalid length {}, expected {}", length, expected));
}
ReadError unknown_variant(std::string_view text, std::span<const std::string_view> variants) {
    std::string list;
    for (std::size_t i = 0; i < variants.size(); ++i) {
        if (i > 0) list += ", ";
        list += fmt::format("`{}`", variants[i]);
    }
    // With no variants the list is empty, and the usual wording would end in a bare "expected".
    if (variants.empty()) return ReadError(fmt::format("unknown variant `{}`, there are no variants", text));
    return ReadError(fmt::format("unknown variant `{}`, expected {}", text, list));
}

std::expected<std::string, ReadError> read_string(const Value& v) {
    if (v.kind() != Value::Kind::String) return std::unexpected(invalid_type(v, "a string"));
    return v.as_string();
}

std::expected<bool, ReadError> read_bool(const Value& v) {
    if (v.kind() != Value::Kind::Bool) return std::unexpected(invalid_type(v, "a boolean"));
    return v.as_bool();
}

namespace {

// Shared body of the unsigned readers; `name` is the type shown in the error. There is no
// conversion between kinds: 5.0 is a Float and is refused even though it is whole, and so is the
// text "5".
template <class T>
std::expected<T, ReadError> read_unsigned(const Value& v, std::string_view name) {
    switch (v.kind()) {
        case Value::Kind::UInt:
            // Must come before the cast, which would wrap: 256 as u8 would turn into 0. For the
            // 64-bit type the test can never be true.
            if (v.as_uint() > std::numeric_limits<T>::max()) return std::unexpected(invalid_value(v, name));
            return static_cast<T>(v.as_uint());
        case Value::Kind::Int:
            // Int is negative by construction, so no number needs comparing. It counts as a bad
            // value, not a bad type, because it is still an integer.
            return std::unexpected(invalid_value(v, name));
        default:
            return std::unexpected(invalid_type(v, name));
    }
}

}  // namespace

std::expected<std::uint8_t, ReadError> read_u8(const Value& v) { return read_unsigned<std::uint8_t>(v, "u8"); }
std::expected<std::uint16_t, ReadError> read_u16(const Value& v) { return read_unsigned<std::uint16_t>(v, "u16"); }
std::expected<std::uint32_t, ReadError> read_u32(const Value& v) { return read_unsigned<std::uint32_t>(v, "u32"); }
std::expected<std::uint64_t, ReadError> read_u64(const Value& v) { return read_unsigned<std::uint64_t>(v, "u64"); }

std::expected<std::int64_t, ReadError> read_i64(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Int:
            return v.as_int();
        case Value::Kind::UInt:
            // Signed values fit as they are, but UInt covers twice the positive range.
            // 9223372036854775807 is the largest accepted; one more would turn negative in the
            // cast.
            if (v.as_uint() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return std::unexpected(invalid_value(v, "i64"));
            return static_cast<std::int64_t>(v.as_uint());
        default:
            return std::unexpected(invalid_type(v, "i64"));
    }
}

std::expected<double, ReadError> read_f64(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null:
            // The writer turns a NaN or infinite value into null.
            return std::numeric_limits<double>::quiet_NaN();
        case Value::Kind::Float:
            return v.as_float();
        case Value::Kind::Int:
            // Integers are accepted because a whole number written without a fraction, such as 3,
            // is parsed as an integer. Beyond 2^53 the conversion may round.
            return static_cast<double>(v.as_int());
        case Value::Kind::UInt:
            return static_cast<double>(v.as_uint());
        default:
            return std::unexpected(invalid_type(v, "f64"));
    }
}

std::expected<support::UtcTime, ReadError> read_time(const Value& v) {
    if (v.kind() != Value::Kind::String) return std::unexpected(invalid_type(v, "an RFC 3339 date and time string"));
    auto t = support::parse_rfc3339(v.as_string());
    // The time parser's own message becomes the error text, without an "invalid value" prefix.
    if (!t) return std::unexpected(ReadError(t.error()));
    return *t;
}

std::expected<std::size_t, ReadError> read_variant(const Value& v, std::span<const std::string_view> variants) {
    // Exact, case-sensitive comparison. The index refers to the caller's list, so its order must
    // match whatever the caller maps the index to.
    auto lookup = [&](const std::string& text) -> std::expected<std::size_t, ReadError> {
        for (std::size_t i = 0; i < variants.size(); ++i) {
            if (variants[i] == text) return i;
        }
        return std::unexpected(unknown_variant(text, variants));
    };
    switch (v.kind()) {
        case Value::Kind::String:
            return lookup(v.as_string());
        case Value::Kind::Object: {
            // Refuses an empty map as well as several keys. A key written twice counts as two
            // members and is refused too.
            if (v.members().size() != 1) return std::unexpected(ReadError("invalid value: map, expected map with a single key"));
            const Member& m = v.members().front();
            auto index = lookup(m.key);
            // The name is judged before its value, so an unknown key with a non-null value reports
            // the unknown variant. A known key with 1 gives "invalid type: integer `1`, expected
            // unit variant".
            if (!index) return index;
            if (!m.value.is_null()) return std::unexpected(invalid_type(m.value, "unit variant"));
            return index;
        }
        default:
            return std::unexpected(invalid_type(v, "string or map"));
    }
}

std::expected<void, ReadError> read_struct(
    const Value& v, std::string_view name, std::span<const FieldSpec> fields, bool allow_array,
    const std::function<std::expected<void, ReadError>(std::size_t, const Value&)>& on_field) {
    // When arrays are not allowed, an array falls through to the kind test below and is reported
    // as "invalid type: sequence".
    if (v.kind() == Value::Kind::Array && allow_array) {
        // Checked before the first callback, so a wrong length delivers no field. The `required`
        // flags play no part here: optional fields need an element too, for instance null.
        if (v.items().size() != fields.size()) {
            return std::unexpected(
                invalid_length(v.items().size(), fmt::format("{} with {} elements", name, fields.size())));
        }
        for (std::size_t i = 0; i < fields.size(); ++i) {
            auto r = on_field(i, v.items()[i]);
            if (!r) return r;
        }
        return {};
    }
    if (v.kind() != Value::Kind::Object) return std::unexpected(invalid_type(v, name));
    std::vector<bool> seen(fields.size(), false);
    for (const Member& m : v.members()) {
        std::size_t index = fields.size();
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].key == m.key) {
                index = i;
                break;
            }
        }
        // fields.size() is one past the last index and stands for "no match". Skipping before the
        // duplicate test means that unknown keys may repeat.
        if (index == fields.size()) continue;  // unknown keys are skipped
        if (seen[index]) return std::unexpected(duplicate_field(m.key));
        seen[index] = true;
        // Fields are delivered as they are met, so when a later member fails the caller has
        // already received the earlier ones and must discard its partly filled record.
        auto r = on_field(index, m.value);
        if (!r) return r;
    }
    // Runs after all members, so a bad or repeated field is reported ahead of a missing one. An
    // absent optional field causes no callback, and the caller's initial value for it stands.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].required && !seen[i]) return std::unexpected(missing_field(fields[i].key));
    }
    return {};
}

}  // namespace agent_types::json
