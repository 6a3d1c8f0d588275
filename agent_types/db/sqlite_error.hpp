#pragma once
// Errors of the SQLite layer: a failed SQLite call (its extended result code
// and message), or one of the wrapper's own refusals (a query that returned
// no rows, a column of the wrong type).
#include <optional>
#include <string>

#include "support/error.hpp"

struct sqlite3;

namespace agent_types::db {

class SqliteError {
public:
    enum class Kind {
        Sqlite,               // a SQLite call failed: extended code + message
        QueryReturnedNoRows,  // "Query returned no rows"
        InvalidColumnType,    // a column's value is not of the type asked for
    };

    // A failed SQLite call: its extended result code and SQLite's own message.
    SqliteError(int extended_code, std::string message) : SqliteError(Kind::Sqlite, extended_code, std::move(message)) {}
    // From a result code; an empty message becomes SQLite's text for the code.
    static SqliteError from_code(int extended_code, std::string message = {});
    // A connection's last error (sqlite3_extended_errcode, sqlite3_errmsg).
    static SqliteError from_connection(sqlite3* db);
    // The same for a call that returned `rc` (which wins when the
    // connection's last error does not match it).
    static SqliteError from_connection(sqlite3* db, int rc);
    static SqliteError no_rows();
    // "Invalid column type Null at index: 0, name: data"
    static SqliteError invalid_column_type(int index, std::string name, std::string type_name);

    Kind kind() const { return kind_; }
    // The extended result code (0 for the wrapper's own refusals).
    int extended_code() const { return code_; }
    // The primary result code (the low byte of the extended one).
    int code() const { return code_ & 0xff; }
    const std::string& message() const { return message_; }

    bool is_busy() const;        // SQLITE_BUSY or SQLITE_LOCKED, any extension
    bool is_corruption() const;  // SQLITE_CORRUPT or SQLITE_NOTADB

    std::string display() const { return message_; }
    // SqliteError { code: 5, message: "database is locked" }, QueryReturnedNoRows,
    // InvalidColumnType { index: 0, name: "data", type: Null }
    std::string debug() const;
    std::optional<support::BoxedError> source() const { return std::nullopt; }

    friend bool operator==(const SqliteError&, const SqliteError&) = default;

private:
    SqliteError(Kind kind, int code, std::string message) : kind_(kind), code_(code), message_(std::move(message)) {}
    Kind kind_;
    int code_ = 0;
    std::string message_;
    // For InvalidColumnType: the debug form's parts.
    int column_index_ = -1;
    std::string column_name_;
    std::string column_type_;
};

}  // namespace agent_types::db
