/*
 * Wraps SQLite's C calls in two owning types and turns result codes into expected values. A
 * Connection opens the database, installs the busy handler and compiles SQL into Statements; a
 * Statement binds values, steps and reads columns. Statements hold raw handles to their
 * connection, which also keeps a cache of compiled ones for repeated use. The usual order is
 * prepare, bind, step, then read columns while a row is ready. Error details live in the
 * connection, so they are fetched before any clean-up call.
 */
#include "agent_types/db/connection.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>
#include <thread>

namespace agent_types::db {

// The zero-padded fields make texts with four-digit years sort in time order, down to the second.
std::string time_parameter_text(const support::UtcTime& t) {
    support::CivilTime c = support::to_civil(t);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}{}+00:00", c.year, c.month, c.day, c.hour, c.minute,
                       c.second, support::fraction_text(c.nanos));
}

// Finalizes the statement it held, then empties the source so that only one object finalizes the
// new one.
Statement& Statement::operator=(Statement&& o) noexcept {
    if (this != &o) {
        if (stmt_ != nullptr) sqlite3_finalize(stmt_);
        stmt_ = o.stmt_;
        db_ = o.db_;
        o.stmt_ = nullptr;
    }
    return *this;
}

Statement::~Statement() {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

// Must be called right after the failing call, since a later call on the same connection can
// replace the message.
SqliteError Statement::last_error(int rc) const { return SqliteError::from_connection(db_, rc); }

namespace {
const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "Integer";
        case SQLITE_FLOAT:
            return "Real";
        case SQLITE_TEXT:
            return "Text";
        case SQLITE_BLOB:
            return "Blob";
        default:
            return "Null";
    }
}
}  // namespace

SqliteError Statement::column_type_error(int index) const {
    return SqliteError::invalid_column_type(index, column_name(index), type_name(column_type(index)));
}

std::expected<void, SqliteError> Statement::bind_null(int index) {
    int rc = sqlite3_bind_null(stmt_, index);
    if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
    return {};
}

std::expected<void, SqliteError> Statement::bind_int64(int index, std::int64_t value) {
    int rc = sqlite3_bind_int64(stmt_, index, static_cast<sqlite3_int64>(value));
    if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
    return {};
}

std::expected<void, SqliteError> Statement::bind_text(int index, std::string_view text) {
    // An empty text stays an empty text, never NULL: pass a non-null pointer.
    static const char empty[] = "";
    const char* data = text.data() != nullptr ? text.data() : empty;
    // SQLITE_TRANSIENT makes SQLite copy the text before returning, so callers may pass
    // temporaries, as bind_time does. The explicit size means the view need not end in a NUL.
    int rc = sqlite3_bind_text64(stmt_, index, data, static_cast<sqlite3_uint64>(text.size()), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
    if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
    return {};
}

std::expected<void, SqliteError> Statement::bind_text(int index, const std::optional<std::string>& text) {
    if (!text) return bind_null(index);
    // The explicit view picks the other overload; a plain std::string would convert equally well
    // to both and not compile.
    return bind_text(index, std::string_view(*text));
}

std::expected<void, SqliteError> Statement::bind_time(int index, const std::optional<support::UtcTime>& t) {
    if (!t) return bind_null(index);
    return bind_text(index, std::string_view(time_parameter_text(*t)));
}

std::expected<bool, SqliteError> Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The error is taken before the reset, which ends the failed run and makes the statement
    // usable again.
    SqliteError e = last_error(rc);
    sqlite3_reset(stmt_);
    return std::unexpected(std::move(e));
}

std::expected<void, SqliteError> Statement::execute() {
    for (;;) {
        auto r = step();
        if (!r) return std::unexpected(r.error());
        if (!*r) break;
    }
    // Ends the run, so the finished statement holds no read lock. The error path needs no reset
    // here because step() has already done it.
    sqlite3_reset(stmt_);
    return {};
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    // sqlite3_reset keeps the bindings, so they are cleared separately; unbound parameters then
    // read as NULL.
    sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
int Statement::column_type(int index) const { return sqlite3_column_type(stmt_, index); }
std::string Statement::column_name(int index) const {
    const char* n = sqlite3_column_name(stmt_, index);
    return n != nullptr ? n : "";
}
std::int64_t Statement::column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }

std::expected<std::string, SqliteError> Statement::column_text(int index) const {
    // The type is checked first because sqlite3_column_text would convert a number to text instead
    // of refusing it.
    if (column_type(index) != SQLITE_TEXT) return std::unexpected(column_type_error(index));
    const unsigned char* p = sqlite3_column_text(stmt_, index);
    // Asked after the text call, so the length is that of the UTF-8 form just fetched.
    int n = sqlite3_column_bytes(stmt_, index);
    if (p == nullptr) return std::string();
    return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

std::expected<std::int64_t, SqliteError> Statement::column_integer(int index) const {
    // Strict, unlike column_int64, where SQLite converts other types and turns a NULL into 0.
    if (column_type(index) != SQLITE_INTEGER) return std::unexpected(column_type_error(index));
    return column_int64(index);
}

std::expected<std::string, SqliteError> Statement::column_text_or_blob(int index) const {
    int type = column_type(index);
    if (type == SQLITE_TEXT) return column_text(index);
    if (type != SQLITE_BLOB) return std::unexpected(column_type_error(index));
    const void* p = sqlite3_column_blob(stmt_, index);
    int n = sqlite3_column_bytes(stmt_, index);
    // SQLite returns a null pointer for a zero-length blob, which is a valid empty value here.
    if (p == nullptr) return std::string();
    return std::string(static_cast<const char*>(p), static_cast<std::size_t>(n));
}

std::string Statement::expanded_sql() const {
    char* s = sqlite3_expanded_sql(stmt_);
    if (s == nullptr) return {};
    std::string out(s);
    // SQLite allocated this string, so it must be freed with sqlite3_free, after the copy is made.
    sqlite3_free(s);
    return out;
}

// Start time of the current wait. It lives on the heap because SQLite keeps its raw address, which
// must not change when the Connection is moved.
struct Connection::BusyWait {
    std::chrono::steady_clock::time_point started;
};

namespace {
// Retries every millisecond until BUSY_TIMEOUT_MS have passed since the
// first refusal of this operation.
int busy_wait(void* arg, int count) {
    auto* wait = static_cast<Connection::BusyWait*>(arg);
    const auto now = std::chrono::steady_clock::now();
    // SQLite passes how often it has already called the handler for this lock; 0 marks a new wait,
    // so the clock starts again.
    if (count == 0) wait->started = now;
    // Returning 0 makes SQLite give up with a busy error; 1 makes it try again. The steady clock
    // keeps the limit unaffected by changes to the system time.
    if (now - wait->started >= std::chrono::milliseconds(BUSY_TIMEOUT_MS)) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 1;
}
}  // namespace

Connection::Connection() = default;
Connection::Connection(sqlite3* db) : db_(db) {}
// Moving the unique_ptr leaves the BusyWait at the same address, so the handler registered with
// SQLite stays valid. Clearing the source's handle prevents a second close.
Connection::Connection(Connection&& o) noexcept
    : db_(o.db_), busy_(std::move(o.busy_)), cached_(std::move(o.cached_)) {
    o.db_ = nullptr;
}

Connection& Connection::operator=(Connection&& o) noexcept {
    if (this != &o) {
        // The old connection is closed before busy_ is replaced, as its handler still points at
        // the old BusyWait.
        close();
        db_ = o.db_;
        busy_ = std::move(o.busy_);
        cached_ = std::move(o.cached_);
        o.db_ = nullptr;
    }
    return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
    // The kept statements first: a connection closed with statements still
    // open would linger until they were finalized.
    cached_.clear();
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = nullptr;
}

std::expected<Connection, SqliteError> Connection::open(const std::filesystem::path& path, int flags) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle, which carries the message and has to be
        // closed, so the error is read first.
        SqliteError e = SqliteError::from_connection(db, rc);
        sqlite3_close_v2(db);
        return std::unexpected(std::move(e));
    }
    // From here on `c` owns the handle and closes it on destruction.
    Connection c(db);
    sqlite3_extended_result_codes(db, 1);
    c.busy_ = std::make_unique<BusyWait>();
    sqlite3_busy_handler(db, busy_wait, c.busy_.get());
    return c;
}

std::expected<Statement, SqliteError> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        if (stmt != nullptr) sqlite3_finalize(stmt);
        return std::unexpected(SqliteError::from_connection(db_, rc));
    }
    // Blank text or a lone comment compiles without error to a null statement. Turning that into
    // an error means a successful prepare always holds a real statement.
    if (stmt == nullptr) return std::unexpected(SqliteError::from_code(SQLITE_MISUSE, "not an SQL statement"));
    return Statement(stmt, db_);
}

std::expected<Statement*, SqliteError> Connection::prepare_cached(std::string_view sql) {
    // The key is the exact SQL text, so a difference in spacing gives a separate entry. A hit is
    // reset first, which drops the values of its previous use.
    if (auto found = cached_.find(std::string(sql)); found != cached_.end()) {
        found->second->reset();
        return found->second.get();
    }
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    // Each statement is allocated on its own, so the returned pointer survives growth of the map.
    auto kept = std::make_unique<Statement>(std::move(*stmt));
    Statement* raw = kept.get();
    cached_.emplace(std::string(sql), std::move(kept));
    return raw;
}

std::expected<std::int64_t, SqliteError> Connection::execute(std::string_view sql) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    auto r = stmt->execute();
    if (!r) return std::unexpected(r.error());
    // SQLite counts the latest INSERT, UPDATE or DELETE, so after another kind of statement this
    // is still the earlier count.
    return changes();
}

std::expected<void, SqliteError> Connection::execute_batch(std::string_view sql) {
    // sqlite3_exec needs a NUL-terminated string, which a view does not guarantee. When a
    // statement fails, the rest are not run, but earlier ones are not undone unless a transaction
    // is rolled back.
    std::string text(sql);
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(SqliteError::from_connection(db_, rc));
    return {};
}

std::expected<std::int64_t, SqliteError> Connection::query_int64(std::string_view sql) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(SqliteError::no_rows());
    // No type check is made here: a NULL in the first column gives 0, while having no row at all
    // is an error.
    return stmt->column_int64(0);
}

bool Statement::in_transaction() const {
    // Autocommit is off between BEGIN and its COMMIT or ROLLBACK, so 0 means an open transaction.
    // The connection is looked up through the statement, and an empty Statement reports false.
    return stmt_ != nullptr && sqlite3_get_autocommit(sqlite3_db_handle(stmt_)) == 0;
}

bool Connection::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

}  // namespace agent_types::db
