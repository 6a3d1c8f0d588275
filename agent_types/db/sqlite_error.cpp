#include "agent_types/db/sqlite_error.hpp"

namespace agent_types::db {

SqliteError SqliteError::from_connection(sqlite3* db) {
    if (db == nullptr) return from_code(SQLITE_NOMEM);
    return SqliteError(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

SqliteError SqliteError::from_code(int extended_code) {
    return SqliteError(extended_code, sqlite3_errstr(extended_code));
}

std::string SqliteError::display() const { return message_.empty() ? std::string(sqlite3_errstr(extended_code_)) : message_; }

std::string SqliteError::debug() const {
    return "SqliteError { code: " + std::to_string(extended_code_) + ", message: " + support::debug_quote(message_) +
           " }";
}

}  // namespace agent_types::db
