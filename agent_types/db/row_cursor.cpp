/*
 * Steps through a table by id, one accepted row per call, looping past rows whose text, JSON or
 * record cannot be read and moving the caller's position beyond each row before looking at its
 * data.
 */
#include "agent_types/db/row_cursor.hpp"

#include <fmt/format.h>

#include "support/log.hpp"

namespace agent_types::db::detail {

void log_skipped_row(const CursorSpec& spec, std::int64_t id, const std::string& reason) {
    support::log::warn(spec.log_target, "{}{} (row {} of {}, skipped)", spec.failure_message, reason, id, spec.table);
}

// position changes even when the row is skipped: from 5, with row 7 next, it becomes 8 for id >=
// ?1 and 7 for id > ?1. When accept returns false for a row, the search goes on.
StoreResult<std::optional<RowStep>> next_row(const DbHandle& handle, const CursorSpec& spec, std::int64_t& position,
                                             const std::function<bool(const RowStep&)>& accept) {
    auto fail = [&](StoreError e) -> StoreResult<std::optional<RowStep>> {
        support::log::warn(spec.log_target, "{}{}", spec.failure_message, e.display());
        return std::unexpected(std::move(e));
    };
    auto conn = handle.connection();
    if (!conn) return fail(conn.error());
    // A table name cannot be a bound parameter, so it is formatted into the text and must be a
    // valid identifier as it stands.
    const std::string sql = fmt::format("SELECT id,data FROM {} WHERE id {} ?1 ORDER BY id ASC LIMIT 1", spec.table,
                                        spec.after_start ? ">" : ">=");
    // Declared after conn, so it is destroyed before the connection goes back to the pool.
    auto stmt = (*conn)->prepare(sql);
    if (!stmt) return fail(StoreError(stmt.error()));
    for (;;) {
        // SQLite refuses to bind to a statement that has been stepped and not reset.
        stmt->reset();
        if (auto b = stmt->bind_int64(1, position); !b) return fail(StoreError(b.error()));
        auto row = stmt->step();
        if (!row) return fail(StoreError(row.error()));
        if (!*row) return std::optional<RowStep>{};
        RowStep step;
        step.id = stmt->column_int64(0);
        // Past this row whatever becomes of it.
        position = spec.after_start ? step.id : step.id + 1;
        auto text = stmt->column_text_or_blob(1);
        if (!text) {
            log_skipped_row(spec, step.id, text.error().display());
            continue;
        }
        std::optional<std::string> shorter = spec.shorten ? spec.shorten(*text) : std::nullopt;
        auto value = json::parse(shorter ? std::string_view(*shorter) : std::string_view(*text));
        if (!value && shorter) value = json::parse(*text);
        if (!value) {
            log_skipped_row(spec, step.id, value.error().display());
            continue;
        }
        step.data = std::move(*value);
        if (accept(step)) return std::optional<RowStep>(std::move(step));
    }
}

}  // namespace agent_types::db::detail
