/*
 * Turns one listing of a record's members into compact JSON text or an in-memory JSON value. An
 * entry point builds a sink over its target and hands it to the member callback; calls with
 * optional values end in the sink's own virtual writers, in null or in nothing. Both sinks track
 * the open containers on a stack to decide whether a key is used, so the callback must close each
 * container it opens, innermost first.
 */
#include "agent_types/survey/json.hpp"

#include <cmath>

namespace agent_types::survey {

void JsonSink::text(std::string_view key, const std::optional<std::string>& value) {
    if (value) {
        // The explicit string_view selects the virtual overload. A plain std::string converts
        // equally well to the optional overload, which would make the call ambiguous.
        text(key, std::string_view(*value));
    } else {
        null(key);
    }
}

void JsonSink::path(std::string_view key, const std::optional<std::filesystem::path>& value) {
    if (value) {
        path(key, *value);
    } else {
        null(key);
    }
}

void JsonSink::boolean(std::string_view key, const std::optional<bool>& value) {
    if (value) {
        boolean(key, *value);
    } else {
        null(key);
    }
}

void JsonSink::time(std::string_view key, const std::optional<support::UtcTime>& value) {
    if (value) {
        time(key, *value);
    } else {
        null(key);
    }
}

void JsonSink::text_or_omit(std::string_view key, const std::optional<std::string>& value) {
    if (value) text(key, std::string_view(*value));
}

void JsonSink::uint_or_omit(std::string_view key, const std::optional<std::uint64_t>& value) {
    if (value) uint(key, *value);
}

// ---- LineSink

support::JsonWriter& LineSink::key(std::string_view k) {
    // An empty stack means the outer object, which was opened on the writer directly, so keys are
    // written. With an array on top, text("x", "a") writes just "a"; an object inside that array
    // pushes false, and its members get keys again.
    if (in_array_.empty() || !in_array_.back()) w_.key(k);
    return w_;
}

void LineSink::null(std::string_view k) { key(k).null(); }
void LineSink::text(std::string_view k, std::string_view value) { key(k).string(value); }
void LineSink::path(std::string_view k, const std::filesystem::path& value) { key(k).path(value.native()); }
void LineSink::uint(std::string_view k, std::uint64_t value) { key(k).uint(value); }
void LineSink::boolean(std::string_view k, bool value) { key(k).boolean(value); }
void LineSink::real(std::string_view k, double value) { key(k).number(value); }
void LineSink::time(std::string_view k, const support::UtcTime& value) { key(k).time(value); }
void LineSink::value(std::string_view k, const nlohmann::json& value) { key(k).value(value); }

void LineSink::begin_object(std::string_view k) {
    // The key belongs to the enclosing container, so it is written before the new container is
    // pushed.
    key(k).begin_object();
    in_array_.push_back(false);
}

void LineSink::end_object() {
    w_.end_object();
    in_array_.pop_back();
}

void LineSink::begin_array(std::string_view k) {
    key(k).begin_array();
    in_array_.push_back(true);
}

void LineSink::end_array() {
    w_.end_array();
    in_array_.pop_back();
}

// ---- ValueSink

ValueSink::ValueSink(nlohmann::json& root) {
    // An object passed in keeps its members; anything else is replaced, because members are stored
    // in the root by key.
    if (!root.is_object()) root = nlohmann::json::object();
    stack_.push_back(&root);
}

// Returns the place for the next value: a new null element at the end of an open array, or the
// member named by the key, which is created if needed and reused if the key repeats.
nlohmann::json& ValueSink::slot(std::string_view key) {
    nlohmann::json& top = *stack_.back();
    if (top.is_array()) {
        top.push_back(nullptr);
        return top.back();
    }
    return top[std::string(key)];
}

void ValueSink::null(std::string_view key) { slot(key) = nullptr; }
void ValueSink::text(std::string_view key, std::string_view value) { slot(key) = std::string(value); }
void ValueSink::path(std::string_view key, const std::filesystem::path& value) { slot(key) = value.native(); }
void ValueSink::uint(std::string_view key, std::uint64_t value) { slot(key) = value; }
void ValueSink::boolean(std::string_view key, bool value) { slot(key) = value; }

void ValueSink::real(std::string_view key, double value) {
    // A JSON value can hold NaN or infinity as a number, so null is stored explicitly here.
    if (std::isfinite(value)) {
        slot(key) = value;
    } else {
        slot(key) = nullptr;
    }
}

void ValueSink::time(std::string_view key, const support::UtcTime& value) {
    slot(key) = support::format_rfc3339(value);
}

void ValueSink::value(std::string_view key, const nlohmann::json& value) { slot(key) = value; }

void ValueSink::begin_object(std::string_view key) {
    nlohmann::json& s = slot(key);
    s = nlohmann::json::object();
    // The pointer stays valid while this container is open, because additions go only to the top
    // of the stack: a parent array cannot grow and move its elements until the child is popped.
    stack_.push_back(&s);
}

// Popping is enough, since the container was built in place inside its parent.
void ValueSink::end_object() { stack_.pop_back(); }

void ValueSink::begin_array(std::string_view key) {
    nlohmann::json& s = slot(key);
    s = nlohmann::json::array();
    stack_.push_back(&s);
}

void ValueSink::end_array() { stack_.pop_back(); }

// ---- entry points

std::expected<std::string, support::JsonWriteError> write_object_line(const MemberList& members) {
    std::string out;
    support::JsonWriter writer(out);
    write_object(writer, members);
    // The writer's error surfaces here, after all members are written, and the text built so far
    // is dropped.
    if (auto done = writer.finish(); !done) return std::unexpected(done.error());
    return out;
}

void write_object(support::JsonWriter& writer, const MemberList& members) {
    // Opened on the writer and not through the sink, so the sink's stack starts empty and the
    // matching end is also called on the writer.
    writer.begin_object();
    LineSink sink(writer);
    members(sink);
    writer.end_object();
}

nlohmann::json object_value(const MemberList& members) {
    nlohmann::json root = nlohmann::json::object();
    ValueSink sink(root);
    members(sink);
    return root;
}

support::BoxedError json_error(support::JsonWriteError error) { return support::BoxedError(std::move(error)); }

}  // namespace agent_types::survey
