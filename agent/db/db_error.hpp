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
    enum class Kind { SqlError, Json, NotConfigured, Unusable };

    // The store at `path` cannot be used: "Cannot use database {path}: {reason}".
    struct UnusableDatabase {
        std::string path;
        std::string reason;
        friend bool operator==(const UnusableDatabase&, const UnusableDatabase&) = default;
    };

    // Conversions of the two causes.
    DbError(agent_types::db::SqliteError e) : kind_(Kind::SqlError), payload_(std::move(e)) {}  // NOLINT
    DbError(JsonError e) : kind_(Kind::Json), payload_(std::move(e)) {}                          // NOLINT
    static DbError not_configured() { return DbError(); }
    static DbError unusable(std::string path, std::string reason) {
        DbError e;
        e.kind_ = Kind::Unusable;
        e.payload_ = UnusableDatabase{std::move(path), std::move(reason)};
        return e;
    }
    // The path and reason of an Unusable error (nullptr for the others).
    const UnusableDatabase* unusable_database() const { return std::get_if<UnusableDatabase>(&payload_); }

    Kind kind() const { return kind_; }
    std::string display() const;
    std::string debug() const;
    std::optional<support::BoxedError> source() const;

    friend bool operator==(const DbError&, const DbError&) = default;

private:
    DbError() : kind_(Kind::NotConfigured) {}
    Kind kind_;
    std::variant<std::monostate, agent_types::db::SqliteError, JsonError, UnusableDatabase> payload_;
};

}  // namespace agent::db
