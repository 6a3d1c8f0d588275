#pragma once
// A thin layer over one SQLite connection and its prepared statements.
// Numbers are bound and read as 64-bit integers; times are bound in one text
// form (see `time_parameter_text`).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "agent_types/db/sqlite_error.hpp"
#include "support/time.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace agent_types::db {

// READWRITE | CREATE | URI | NOMUTEX
inline constexpr int OPEN_FLAGS = 0x8046;
// How long a statement waits for another connection's lock.
inline constexpr int BUSY_TIMEOUT_MS = 5000;

// A time as bound into a statement: the UTC date, a blank, the time, the
// fraction only when not zero (3, 6 or 9 digits), and "+00:00".
// "2022-01-03 17:55:10.250+00:00"
std::string time_parameter_text(const support::UtcTime& t);

class Statement {
public:
    Statement() = default;
    Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
    Statement(Statement&& o) noexcept : stmt_(o.stmt_), db_(o.db_) { o.stmt_ = nullptr; }
    Statement& operator=(Statement&& o) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are numbered from 1.
    [[nodiscard]] std::expected<void, SqliteError> bind_null(int index);
    [[nodiscard]] std::expected<void, SqliteError> bind_int64(int index, std::int64_t value);
    [[nodiscard]] std::expected<void, SqliteError> bind_text(int index, std::string_view text);
    [[nodiscard]] std::expected<void, SqliteError> bind_text(int index, const std::optional<std::string>& text);
    [[nodiscard]] std::expected<void, SqliteError> bind_time(int index, const std::optional<support::UtcTime>& t);

    // One step: true when a row is ready, false when the statement is done.
    [[nodiscard]] std::expected<bool, SqliteError> step();
    // Runs the statement to its end (rows are discarded), then resets it so
    // it can run again; bindings are kept until the next bind.
    [[nodiscard]] std::expected<void, SqliteError> execute();
    // Resets the statement and clears its bindings.
    void reset();

    int column_count() const;
    // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB, SQLITE_NULL
    int column_type(int index) const;
    std::string column_name(int index) const;
    std::int64_t column_int64(int index) const;
    // The column as text: TEXT only, anything else is the column-type error.
    [[nodiscard]] std::expected<std::string, SqliteError> column_text(int index) const;
    // The column as an integer: INTEGER only.
    [[nodiscard]] std::expected<std::int64_t, SqliteError> column_integer(int index) const;
    // TEXT or BLOB as bytes; anything else is the column-type error.
    [[nodiscard]] std::expected<std::string, SqliteError> column_text_or_blob(int index) const;

    // The statement's SQL with bound values expanded.
    std::string expanded_sql() const;
    // True while its connection has a transaction open (SQLite may have
    // rolled one back after a failed step: full disk, I/O error, busy).
    bool in_transaction() const;
    sqlite3_stmt* raw() const { return stmt_; }
    explicit operator bool() const { return stmt_ != nullptr; }

private:
    SqliteError last_error(int rc) const;
    SqliteError column_type_error(int index) const;
    sqlite3_stmt* stmt_ = nullptr;
    sqlite3* db_ = nullptr;
};

class Connection {
public:
    Connection();
    // Takes ownership of an open connection (its busy handling is left as is).
    explicit Connection(sqlite3* db);
    Connection(Connection&& o) noexcept;
    Connection& operator=(Connection&& o) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Opens with `flags` (SQLite's open flags, OPEN_FLAGS unless given),
    // extended result codes on and the busy time-out set; nothing else runs
    // on the new connection. A statement that meets another connection's
    // lock retries every millisecond until the time-out has passed, so that
    // readers find the gaps between back-to-back writers. Without
    // SQLITE_OPEN_URI in `flags`, "file:" names are plain file names.
    [[nodiscard]] static std::expected<Connection, SqliteError> open(const std::filesystem::path& path,
                                                                     int flags = OPEN_FLAGS);

    // Compiles the first statement of `sql`.
    [[nodiscard]] std::expected<Statement, SqliteError> prepare(std::string_view sql);
    // The connection's own compiled copy of `sql`, made on first use and kept
    // until the connection closes, reset and with its bindings cleared. For
    // statements run again and again (a real-time check per program start).
    // The pointer stays valid while the connection lives; the statement
    // must not be kept across a return of the connection to its pool.
    [[nodiscard]] std::expected<Statement*, SqliteError> prepare_cached(std::string_view sql);
    // Prepares and runs one statement without parameters; returns the number
    // of rows it changed.
    [[nodiscard]] std::expected<std::int64_t, SqliteError> execute(std::string_view sql);
    // Runs a batch of statements (may be empty).
    [[nodiscard]] std::expected<void, SqliteError> execute_batch(std::string_view sql);
    // First column of the first row as an integer; "Query returned no rows" when none.
    [[nodiscard]] std::expected<std::int64_t, SqliteError> query_int64(std::string_view sql);

    // True while a transaction is open.
    bool in_transaction() const;
    std::int64_t changes() const;
    sqlite3* raw() const { return db_; }
    explicit operator bool() const { return db_ != nullptr; }

    struct BusyWait;

private:
    void close();

    sqlite3* db_ = nullptr;
    std::unique_ptr<BusyWait> busy_;
    std::unordered_map<std::string, std::unique_ptr<Statement>> cached_;
};

}  // namespace agent_types::db
