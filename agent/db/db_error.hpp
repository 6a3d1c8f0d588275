#pragma once
// The agent's database error.
#include <optional>
#include <string>
#include <variant>

#include "agent/json_error.hpp"
#include "agent_types/db/sqlite_error.hpp"
#include "support/error.hpp"

namespace agent::db {

class DbError {
public:
    enum class Kind { SqlError, Json, NotConfigured };

    // Conversions of the two causes.
    DbError(agent_types::db::SqliteError e) : kind_(Kind::SqlError), payload_(std::move(e)) {}  // NOLINT
    DbError(JsonError e) : kind_(Kind::Json), payload_(std::move(e)) {}                          // NOLINT
    static DbError not_configured() { return DbError(); }

    Kind kind() const { return kind_; }
    std::string display() const;
    std::string debug() const;
    std::optional<support::BoxedError> source() const;

    friend bool operator==(const DbError&, const DbError&) = default;

private:
    DbError() : kind_(Kind::NotConfigured) {}
    Kind kind_;
    std::variant<std::monostate, agent_types::db::SqliteError, JsonError> payload_;
};

}  // namespace agent::db
