/*
 * Carries out the State row's reads and writes, the retention deletes and VACUUM on connections
 * drawn from the handle's pool. save_state and update_state take the handle's lock before they ask
 * for a connection, so a waiting writer does not hold one idle. The retention functions go table
 * by table through apply_table_retention; the real-time variant first loads the State row for its
 * upload marks. Pool errors end an operation, whereas a failed delete is only logged and the next
 * table follows.
 */
#include "agent_types/db/client.hpp"

#include <fmt/format.h>

#include "support/log.hpp"

namespace agent_types::db::client {

namespace {
constexpr std::string_view LOG_TARGET = "agent_types::db::client";
}

StoreResult<state::State> load_state(const DbHandle& handle) {
    auto conn = handle.connection();
    if (!conn) return std::unexpected(conn.error());
    return state::State::load(std::move(*conn));
}

StoreResult<void> save_state(const DbHandle& handle, const state::State& state) {
    std::lock_guard guard(*handle.lock);
    auto conn = handle.connection();
    if (!conn) return std::unexpected(conn.error());
    return state.save(std::move(*conn));
}

StoreResult<state::State> update_state(const DbHandle& handle, const std::function<void(state::State&)>& change) {
    std::lock_guard guard(*handle.lock);
    auto conn = handle.connection();
    if (!conn) return std::unexpected(conn.error());
    Connection& c = **conn;
    // IMMEDIATE takes SQLite's write lock before the row is read, so no other connection can
    // change it between load and save.
    if (auto b = c.execute_batch("BEGIN IMMEDIATE"); !b) return std::unexpected(StoreError(b.error()));
    // The result is dropped so that the first error is the one reported. Without the rollback, the
    // connection would go back to the pool with its transaction still open.
    auto rollback = [&] { (void)c.execute_batch("ROLLBACK"); };
    auto loaded = state::State::load_with(c);
    if (!loaded) {
        rollback();
        return std::unexpected(loaded.error());
    }
    change(*loaded);
    if (auto s = loaded->save_with(c); !s) {
        rollback();
        return std::unexpected(s.error());
    }
    // A COMMIT that fails, for example because the database is busy, can leave the transaction
    // open, hence the rollback here too.
    if (auto cm = c.execute_batch("COMMIT"); !cm) {
        rollback();
        return std::unexpected(StoreError(cm.error()));
    }
    return std::move(*loaded);
}

StoreResult<PooledConnection> get_connection(const DbHandle& handle) { return handle.connection(); }

// Runs up to two deletes: a short limit for rows below the last uploaded id, then the general
// limit in hours for the whole table. The table name is put into the SQL as text, since SQLite
// cannot bind identifiers, so it must come from a fixed list.
StoreResult<void> apply_table_retention(std::string_view table, Connection& conn, std::uint32_t hours,
                                        const std::optional<state::State>& state) {
    if (state) {
        std::string lower(table);
        for (char& ch : lower) {
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        }
        // Stays empty for other tables, which then get only the general limit.
        std::optional<std::int64_t> last;
        if (lower == "rts_process") last = state->last_rts_process_id;
        else if (lower == "rts_memscan") last = state->last_rts_memscan_id;
        if (last) {
            // With a last id of 500, row 499 goes once it is over 60 minutes old; row 500 and
            // later ones stay until the hours limit. Both conditions must hold, so freshly
            // uploaded rows remain for an hour.
            auto sql = fmt::format("DELETE from {} WHERE id < {} AND timestamp < datetime('now', '-60 minutes')", table,
                                   *last);
            if (auto r = conn.execute(sql); !r) return std::unexpected(StoreError(r.error()));
        }
    }
    auto sql = fmt::format("DELETE from {} WHERE timestamp < datetime('now', '-{} hours')", table, hours);
    if (auto r = conn.execute(sql); !r) return std::unexpected(StoreError(r.error()));
    return {};
}

StoreResult<void> apply_retention_policy(const DbHandle& handle, std::uint32_t hours) {
    support::log::debug(LOG_TARGET, "Applying retention policy ({}hrs) to collection data", hours);
    for (std::string_view table : TEMP_TABLES) {
        // Drawn anew for each table, so the connection is returned between deletes.
        auto conn = handle.connection();
        if (!conn) return std::unexpected(conn.error());
        if (auto r = apply_table_retention(table, **conn, hours, std::nullopt); !r) {
            support::log::error(LOG_TARGET, "Applying retention policy to {} failed: {}", table, r.error().display());
        }
    }
    support::log::debug(LOG_TARGET, "Retention policy applied");
    return {};
}

StoreResult<void> apply_rts_retention_policy(const DbHandle& handle, std::uint32_t hours) {
    // Loaded once, before any delete: if the row cannot be read, neither table is trimmed.
    std::optional<state::State> state;
    {
        auto conn = handle.connection();
        if (!conn) return std::unexpected(conn.error());
        auto loaded = state::State::load(std::move(*conn));
        if (!loaded) return std::unexpected(loaded.error());
        state = std::move(*loaded);
    }
    support::log::debug(LOG_TARGET, "Applying retention policy ({}hrs) to RTS data", hours);
    for (std::string_view table : RTS_TABLES) {
        auto conn = handle.connection();
        if (!conn) return std::unexpected(conn.error());
        if (auto r = apply_table_retention(table, **conn, hours, state); !r) {
            support::log::error(LOG_TARGET, "Applying retention policy to {} failed: {}", table, r.error().display());
        }
    }
    support::log::debug(LOG_TARGET, "RTS retention policy applied");
    return {};
}

StoreResult<void> vacuum(const DbHandle& handle) {
    support::log::debug(LOG_TARGET, "Cleaning up local database");
    auto conn = handle.connection();
    if (!conn) return std::unexpected(conn.error());
    // SQLite refuses VACUUM inside a transaction, so it runs as a plain batch without BEGIN.
    if (auto r = (*conn)->execute_batch("VACUUM"); !r) return std::unexpected(StoreError(r.error()));
    support::log::debug(LOG_TARGET, "Database maintenance complete");
    return {};
}

}  // namespace agent_types::db::client
