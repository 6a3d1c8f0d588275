#pragma once
// One description of a record's members serves both of its JSON forms: the
// compact line (members in declared order, through support::JsonWriter) and the
// in-memory object (nlohmann::json, keys sorted). A record lists its members
// once, in line order, against a `JsonSink`; the two sinks below turn that
// listing into either form, so keys, values and omissions cannot drift apart.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/error.hpp"
#include "support/json_writer.hpp"
#include "support/time.hpp"

namespace agent_types::survey {

// Receives a record's members in line order. Inside an array the key is ignored.
class JsonSink {
public:
    virtual ~JsonSink() = default;

    virtual void null(std::string_view key) = 0;
    virtual void text(std::string_view key, std::string_view value) = 0;
    virtual void path(std::string_view key, const std::filesystem::path& value) = 0;
    virtual void uint(std::string_view key, std::uint64_t value) = 0;
    virtual void boolean(std::string_view key, bool value) = 0;
    virtual void real(std::string_view key, double value) = 0;     // non-finite: null
    virtual void time(std::string_view key, const support::UtcTime& value) = 0;  // RFC 3339 text
    virtual void value(std::string_view key, const nlohmann::json& value) = 0;  // copied as it is
    virtual void begin_object(std::string_view key) = 0;
    virtual void end_object() = 0;
    virtual void begin_array(std::string_view key) = 0;
    virtual void end_array() = 0;

    // Absent values are written as null.
    void text(std::string_view key, const std::optional<std::string>& value);
    void path(std::string_view key, const std::optional<std::filesystem::path>& value);
    void boolean(std::string_view key, const std::optional<bool>& value);
    void time(std::string_view key, const std::optional<support::UtcTime>& value);
    // Keys left out (not null) when absent.
    void text_or_omit(std::string_view key, const std::optional<std::string>& value);
    void uint_or_omit(std::string_view key, const std::optional<std::uint64_t>& value);
};

// Writes into a JsonWriter that is inside an object (or array) already.
class LineSink final : public JsonSink {
public:
    explicit LineSink(support::JsonWriter& writer) : w_(writer) {}
    using JsonSink::boolean;
    using JsonSink::path;
    using JsonSink::text;
    using JsonSink::time;
    void null(std::string_view key) override;
    void text(std::string_view key, std::string_view value) override;
    void path(std::string_view key, const std::filesystem::path& value) override;
    void uint(std::string_view key, std::uint64_t value) override;
    void boolean(std::string_view key, bool value) override;
    void real(std::string_view key, double value) override;
    void time(std::string_view key, const support::UtcTime& value) override;
    void value(std::string_view key, const nlohmann::json& value) override;
    void begin_object(std::string_view key) override;
    void end_object() override;
    void begin_array(std::string_view key) override;
    void end_array() override;

private:
    support::JsonWriter& key(std::string_view k);
    support::JsonWriter& w_;
    std::vector<bool> in_array_;  // per container opened here
};

// Builds an nlohmann object (keys sorted by the container itself).
class ValueSink final : public JsonSink {
public:
    explicit ValueSink(nlohmann::json& root);
    using JsonSink::boolean;
    using JsonSink::path;
    using JsonSink::text;
    using JsonSink::time;
    void null(std::string_view key) override;
    void text(std::string_view key, std::string_view value) override;
    void path(std::string_view key, const std::filesystem::path& value) override;
    void uint(std::string_view key, std::uint64_t value) override;
    void boolean(std::string_view key, bool value) override;
    void real(std::string_view key, double value) override;
    void time(std::string_view key, const support::UtcTime& value) override;
    void value(std::string_view key, const nlohmann::json& value) override;
    void begin_object(std::string_view key) override;
    void end_object() override;
    void begin_array(std::string_view key) override;
    void end_array() override;

private:
    nlohmann::json& slot(std::string_view key);
    std::vector<nlohmann::json*> stack_;
};

using MemberList = std::function<void(JsonSink&)>;

// The compact one-line text of an object whose members `members` lists.
// Fails with the writer's error; no partial text is returned.
[[nodiscard]] std::expected<std::string, support::JsonWriteError> write_object_line(const MemberList& members);
// Writes the object into a writer that expects a value.
void write_object(support::JsonWriter& writer, const MemberList& members);
// The same members as an object value.
nlohmann::json object_value(const MemberList& members);

// Boxes a line writer's error for the callers that store or stream items.
support::BoxedError json_error(support::JsonWriteError error);

}  // namespace agent_types::survey

// Defines a record's `write_json`, `write_to` and `to_value` from its `emit`.
#define AGENT_TYPES_DEFINE_JSON_FORMS(Type)                                                            \
    std::expected<std::string, support::JsonWriteError> Type::write_json() const {                     \
        return ::agent_types::survey::write_object_line([this](::agent_types::survey::JsonSink& s) { emit(s); }); \
    }                                                                                                  \
    void Type::write_to(support::JsonWriter& writer) const {                                           \
        ::agent_types::survey::write_object(writer, [this](::agent_types::survey::JsonSink& s) { emit(s); });     \
    }                                                                                                  \
    nlohmann::json Type::to_value() const {                                                            \
        return ::agent_types::survey::object_value([this](::agent_types::survey::JsonSink& s) { emit(s); });      \
    }
