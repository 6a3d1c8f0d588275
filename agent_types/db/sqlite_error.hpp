#pragma once
// A failed SQLite call as a value: the extended result code and the message.
#include <optional>
#include <string>

#include <sqlite3.h>

#include "support/error.hpp"

namespace agent_types::db {

class SqliteError {
public:
    SqliteError(int extended_code, std::string message)
        : extended_code_(extended_code), message_(std::move(message)) {}

    // From a connection's last error (sqlite3_extended_errcode, sqlite3_errmsg).
    static SqliteError from_connection(sqlite3* db);
    // From a result code alone; the message is SQLite's text for it.
    static SqliteError from_code(int extended_code);

    int extended_code() const { return extended_code_; }
    // The primary result code (the low byte of the extended one).
    int code() const { return extended_code_ & 0xFF; }
    const std::string& message() const { return message_; }

    // The message ("UNIQUE constraint failed: t.a").
    std::string display() const;
    // `SqliteError { code: 2067, message: "UNIQUE constraint failed: t.a" }`
    std::string debug() const;
    std::optional<support::BoxedError> source() const { return std::nullopt; }

    friend bool operator==(const SqliteError&, const SqliteError&) = default;

private:
    int extended_code_;
    std::string message_;
};

}  // namespace agent_types::db
