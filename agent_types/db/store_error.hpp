#pragma once
// The error of every store operation: it carries the failing layer's own
// error (the pool's, SQLite's, the JSON writer's or the JSON reader's) and
// shows exactly that error's text.
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "agent_types/db/sqlite_error.hpp"
#include "agent_types/json/read_error.hpp"
#include "support/error.hpp"
#include "support/json_writer.hpp"

namespace agent_types::db {

// No connection could be drawn from the pool in time.
class PoolError {
public:
    PoolError() = default;
    explicit PoolError(std::optional<std::string> last_error) : last_error_(std::move(last_error)) {}
    // The last error met while opening connections, when there was one.
    const std::optional<std::string>& last_error() const { return last_error_; }
    // "timed out waiting for connection", then ": " and the last error when there is one.
    std::string display() const;
    std::string debug() const;
    std::optional<support::BoxedError> source() const { return std::nullopt; }
    friend bool operator==(const PoolError&, const PoolError&) = default;

private:
    std::optional<std::string> last_error_;
};

class StoreError {
public:
    using Payload = std::variant<PoolError, SqliteError, support::JsonWriteError, json::ReadError>;

    StoreError(PoolError e) : payload_(std::move(e)) {}              // NOLINT: implicit by design
    StoreError(SqliteError e) : payload_(std::move(e)) {}            // NOLINT
    StoreError(support::JsonWriteError e) : payload_(std::move(e)) {}  // NOLINT
    StoreError(json::ReadError e) : payload_(std::move(e)) {}        // NOLINT

    const Payload& payload() const { return payload_; }
    const PoolError* pool() const { return std::get_if<PoolError>(&payload_); }
    const SqliteError* sqlite() const { return std::get_if<SqliteError>(&payload_); }
    const support::JsonWriteError* json_write() const { return std::get_if<support::JsonWriteError>(&payload_); }
    const json::ReadError* json_read() const { return std::get_if<json::ReadError>(&payload_); }

    // True for "Query returned no rows".
    bool is_no_rows() const;
    // True for SQLite's busy or locked results.
    bool is_busy() const;

    // The carried error's own text, debug form and cause.
    std::string display() const;
    std::string debug() const;
    std::optional<support::BoxedError> source() const;

    friend bool operator==(const StoreError&, const StoreError&) = default;

private:
    Payload payload_;
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

}  // namespace agent_types::db
