#pragma once
// Store operations on a `DbHandle`: the State row, connections for the scan
// jobs, retention, VACUUM and the differential temp tables. Every operation
// draws pooled connections for its own duration; failures are `StoreError`s.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "agent_types/db/handle.hpp"
#include "agent_types/db/state.hpp"

namespace agent_types::db::client {

// Collection tables with a differential temp copy, and under retention.
inline constexpr std::array<std::string_view, 3> TEMP_TABLES{"memscan", "user", "event"};
// Real-time tables under retention.
inline constexpr std::array<std::string_view, 2> RTS_TABLES{"rts_process", "rts_memscan"};

// The State row (see `state::State::load`).
[[nodiscard]] StoreResult<state::State> load_state(const DbHandle& handle);
// Upserts the State row under the state write lock.
[[nodiscard]] StoreResult<void> save_state(const DbHandle& handle, const state::State& state);
// Loads, changes and saves the row in one BEGIN IMMEDIATE transaction under
// the state write lock, so fields that another holder changed are kept. With
// no row, or an unreadable one, nothing is written and the load's error is
// returned as `load_state` returns it.
[[nodiscard]] StoreResult<state::State> update_state(const DbHandle& handle,
                                                     const std::function<void(state::State&)>& change);

// A pooled connection for the caller's own statements.
[[nodiscard]] StoreResult<PooledConnection> get_connection(const DbHandle& handle);

// Trims the collection tables of TEMP_TABLES to the retention period. Only
// the pool's error is returned; a failing table is logged and skipped.
[[nodiscard]] StoreResult<void> apply_retention_policy(const DbHandle& handle, std::uint32_t hours);
// Trims the real-time tables using the State row's last uploaded ids.
[[nodiscard]] StoreResult<void> apply_rts_retention_policy(const DbHandle& handle, std::uint32_t hours);
// The delete statements for one table.
[[nodiscard]] StoreResult<void> apply_table_retention(std::string_view table, Connection& conn, std::uint32_t hours,
                                                      const std::optional<state::State>& state);
// VACUUM. A failure ("database is locked" while others write) is returned
// unlogged; the caller may retry.
[[nodiscard]] StoreResult<void> vacuum(const DbHandle& handle);

// Creates `memscan_temp`, `user_temp` and `event_temp` from the stored CREATE
// statements of their permanent tables, if missing (existing ones keep their
// rows). The first failure ends it and is returned.
[[nodiscard]] StoreResult<void> create_temp_tables(const DbHandle& handle);
// Drops the temp copies of `tables` (names of TEMP_TABLES; all three by
// default); the first failure is returned. A name outside TEMP_TABLES is
// refused before anything is dropped.
[[nodiscard]] StoreResult<void> drop_temp_tables(const DbHandle& handle,
                                                 std::span<const std::string_view> tables = TEMP_TABLES);
// The temp tables an incremental scan owns: user and event. `memscan_temp`
// holds a failed full scan's findings for the next survey.
inline constexpr std::array<std::string_view, 2> INCREMENTAL_TEMP_TABLES{"user", "event"};

// The caller's row procedure: executes the prepared statement once per row.
using RowProcedure = std::function<StoreResult<void>(Statement&)>;
// Bulk insert in one transaction under the state write lock: prepares `sql`
// and hands it to `rows`. Either every row executed becomes visible or none
// does (a failure from `rows`, the commit or the statement rolls back). Other
// connections keep reading while the batch is open.
[[nodiscard]] StoreResult<void> stream_in(const DbHandle& handle, std::string_view sql, const RowProcedure& rows);

// Deletes rows an earlier run left in `user_temp` and `event_temp` (WARN with
// the counts); `memscan_temp` rows are kept. A missing table counts as empty.
[[nodiscard]] StoreResult<void> clear_leftover_temp_rows(const DbHandle& handle);

}  // namespace agent_types::db::client
