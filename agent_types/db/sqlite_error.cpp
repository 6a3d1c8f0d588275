/*
 * Builds SqliteError values from SQLite result codes, connection state or a failed row read, and
 * sorts and prints them by kind; only the Sqlite kind carries a result code, the others store 0.
 */
#include "agent_types/db/sqlite_error.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

namespace agent_types::db {

SqliteError SqliteError::from_code(int extended_code, std::string message) {
    if (message.empty()) message = sqlite3_errstr(extended_code);
    return SqliteError(Kind::Sqlite, extended_code, std::move(message));
}

SqliteError SqliteError::from_connection(sqlite3* db) {
    // SQLite leaves a null handle after an open only when it cannot allocate one, hence the
    // out-of-memory code.
    if (db == nullptr) return from_code(SQLITE_NOMEM);
    return from_code(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

SqliteError SqliteError::from_connection(sqlite3* db, int rc) {
    if (db == nullptr) return from_code(rc, sqlite3_errstr(rc));
    // The low byte of an extended code is its primary code. With rc 5, a stored 261 is kept
    // because 261 & 0xff is 5; with rc 21 and a stored 0, 21 is used.
    int code = sqlite3_extended_errcode(db);
    // The connection's last error can lag behind a code returned directly
    // (for example by sqlite3_open_v2 or a misuse): trust the returned code.
    if ((code & 0xff) != (rc & 0xff)) code = rc;
    const char* msg = sqlite3_errmsg(db);
    return from_code(code, msg != nullptr ? msg : sqlite3_errstr(rc));
}

SqliteError SqliteError::no_rows() { return SqliteError(Kind::QueryReturnedNoRows, 0, "Query returned no rows"); }

SqliteError SqliteError::invalid_column_type(int index, std::string name, std::string type_name) {
    // The text is formatted before name and type_name are moved from.
    SqliteError e(Kind::InvalidColumnType, 0,
                  fmt::format("Invalid column type {} at index: {}, name: {}", type_name, index, name));
    e.column_index_ = index;
    e.column_name_ = std::move(name);
    e.column_type_ = std::move(type_name);
    return e;
}

// BUSY is a lock held by another connection, LOCKED a conflict within the same connection or a
// shared cache.
bool SqliteError::is_busy() const {
    return kind_ == Kind::Sqlite && (code() == SQLITE_BUSY || code() == SQLITE_LOCKED);
}

bool SqliteError::is_corruption() const {
    return kind_ == Kind::Sqlite && (code() == SQLITE_CORRUPT || code() == SQLITE_NOTADB);
}

std::string SqliteError::debug() const {
    switch (kind_) {
        case Kind::Sqlite:
            return fmt::format("SqliteError {{ code: {}, message: {} }}", code_, support::debug_quote(message_));
        case Kind::QueryReturnedNoRows:
            return "QueryReturnedNoRows";
        case Kind::InvalidColumnType:
            return fmt::format("InvalidColumnType {{ index: {}, name: {}, type: {} }}", column_index_,
                               support::debug_quote(column_name_), column_type_);
    }
    return "SqliteError";
}

}  // namespace agent_types::db
