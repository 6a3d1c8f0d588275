// The differential temp tables: creation from the permanent tables' stored
// statements, drop, bulk insert and clean-up of a killed run's rows.
#include "agent_types/db/client.hpp"

#include <sqlite3.h>

#include <algorithm>

#include <fmt/format.h>

#include "support/log.hpp"

namespace agent_types::db::client {

namespace {

constexpr std::string_view LOG_TARGET = "agent_types::db::client";

// Continues after the inserted text, so a replacement that contains the searched text is not
// expanded again: "TABLE" becomes "TABLE IF NOT EXISTS" once, where searching again from the same
// position would never end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
}

// Counts tables only, so an index or view of that name gives false.
StoreResult<bool> table_exists(Connection& conn, std::string_view name) {
    auto stmt = conn.prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1");
    if (!stmt) return std::unexpected(StoreError(stmt.error()));
    if (auto b = stmt->bind_text(1, name); !b) return std::unexpected(StoreError(b.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(StoreError(row.error()));
    return *row && stmt->column_int64(0) > 0;
}

}  // namespace

// Builds each copy from the CREATE statement SQLite stores for the permanent table, so a new copy
// starts with that table's columns; an existing copy is left as it is. A missing permanent table
// ends the call with the no-rows error.
StoreResult<void> create_temp_tables(const DbHandle& handle) {
    auto conn = handle.connection();
    if (!conn) return std::unexpected(conn.error());
    Connection& c = **conn;
    for (std::string_view table : TEMP_TABLES) {
        std::string sql;
        {
            auto stmt = c.prepare("SELECT sql FROM sqlite_master WHERE name=?1");
            if (!stmt) return std::unexpected(StoreError(stmt.error()));
            if (auto b = stmt->bind_text(1, table); !b) return std::unexpected(StoreError(b.error()));
            auto row = stmt->step();
            if (!row) return std::unexpected(StoreError(row.error()));
            if (!*row) return std::unexpected(StoreError(SqliteError::no_rows()));
            auto text = stmt->column_text(0);
            if (!text) return std::unexpected(StoreError(text.error()));
            sql = std::move(*text);
        }
        // Only the first occurrence is renamed, which is the table's own name. With a table called
        // user, CREATE TABLE user (id text) becomes CREATE TABLE user_temp (id text), and the next
        // step makes the column list (id text, data json).
        if (auto pos = sql.find(table); pos != std::string::npos) sql.replace(pos, table.size(), std::string(table) + "_temp");
        replace_all(sql, ")", ", data json)");
        // SQLite stores the leading keywords in upper case and without IF NOT EXISTS, so this
        // case-sensitive match finds them and the clause is not doubled.
        replace_all(sql, "TABLE", "TABLE IF NOT EXISTS");
        if (auto r = c.execute(sql); !r) return std::unexpected(StoreError(r.error()));
    }
    return {};
}

StoreResult<void> drop_temp_tables(const DbHandle& handle, std::span<const std::string_view> tables) {
    for (std::string_view table : tables) {
        // The names go into the statement's text: only the known ones.
        if (std::find(TEMP_TABLES.begin(), TEMP_TABLES.end(), table) == TEMP_TABLES.end()) {
            return std::unexpected(StoreError(SqliteError::from_code(
                SQLITE_MISUSE, fmt::format("not a table with a temporary copy: {}", table))));
        }
    }
    // Reached only once the whole list has passed, so one unknown name means no table is dropped.
    auto conn = handle.connection();
    if (!conn) return std::unexpected(conn.error());
    for (std::string_view table : tables) {
        if (auto r = (*conn)->execute(fmt::format("DROP TABLE IF EXISTS {}_temp", table)); !r)
            return std::unexpected(StoreError(r.error()));
    }
    return {};
}

// Runs the caller's row procedure on one prepared statement inside one transaction, so its rows
// are committed together or rolled back. The lock is taken before the connection and released
// after it, so batches that share the lock run one at a time.
StoreResult<void> stream_in(const DbHandle& handle, std::string_view sql, const RowProcedure& rows) {
    std::lock_guard guard(*handle.lock);
    support::log::debug(LOG_TARGET, "Starting stream_in transaction");
    auto conn = handle.connection();
    if (!conn) return std::unexpected(conn.error());
    Connection& c = **conn;
    // Keep the batch's pages in memory until the commit: a spill would take
    // the exclusive lock and shut every reader out while the batch is open.
    (void)c.execute_batch("PRAGMA cache_spill=OFF");
    auto finish = [&](StoreResult<void> result) -> StoreResult<void> {
        if (c.in_transaction()) (void)c.execute_batch("ROLLBACK");
        (void)c.execute_batch("PRAGMA cache_spill=ON");
        return result;
    };
    if (auto b = c.execute_batch("BEGIN"); !b) return finish(std::unexpected(StoreError(b.error())));
    {
        // The enclosing block destroys the statement before COMMIT runs.
        auto stmt = c.prepare(sql);
        if (!stmt) return finish(std::unexpected(StoreError(stmt.error())));
        if (auto r = rows(*stmt); !r) return finish(std::unexpected(r.error()));
    }
    if (auto cm = c.execute_batch("COMMIT"); !cm) return finish(std::unexpected(StoreError(cm.error())));
    support::log::debug(LOG_TARGET, "Committed stream_in transaction");
    return finish({});
}

StoreResult<void> clear_leftover_temp_rows(const DbHandle& handle) {
    auto conn = handle.connection();
    if (!conn) return std::unexpected(conn.error());
    Connection& c = **conn;
    std::int64_t counts[2] = {0, 0};
    const std::string_view tables[2] = {"user_temp", "event_temp"};
    for (int i = 0; i < 2; ++i) {
        auto exists = table_exists(c, tables[i]);
        if (!exists) return std::unexpected(exists.error());
        // A table that does not exist yet is no error; its count stays 0.
        if (!*exists) continue;
        auto deleted = c.execute(fmt::format("DELETE FROM {}", tables[i]));
        if (!deleted) return std::unexpected(StoreError(deleted.error()));
        counts[i] = *deleted;
    }
    if (counts[0] > 0 || counts[1] > 0) {
        support::log::warn(LOG_TARGET, "Deleted rows left by an earlier run: {} from user_temp, {} from event_temp",
                           counts[0], counts[1]);
    }
    return {};
}

}  // namespace agent_types::db::client
