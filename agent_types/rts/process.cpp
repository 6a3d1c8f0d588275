/*
 * Records processes seen in real time and tells whether an equal one was recorded recently, so
 * that a caller can avoid storing repeats. Both operations take a connection from the handle, time
 * a helper that runs one cached statement, and pass the helper's result on. They agree on what
 * "equal" means by binding the same hash, path text and command line. A failed check is logged
 * before it is returned, while a failed insert is returned without a log line here.
 */
#include "agent_types/rts/process.hpp"

#include "support/log.hpp"
#include "support/text.hpp"

namespace agent_types::rts::process {

namespace {

constexpr std::string_view LOG_TARGET = "agent_types::rts::process";

// Timestamps are compared as text, which works because datetime() writes UTC as fixed-width
// "YYYY-MM-DD HH:MM:SS", the form INSERT_SQL stores. The bound is exclusive: at 12:00:00 a row
// stamped 11:00:00 no longer counts, but one stamped 11:00:01 does.
constexpr std::string_view EXISTS_SQL =
    "SELECT COUNT(*) FROM rts_process WHERE\n"
    "                sha256 = ?1\n"
    "                AND path = ?2\n"
    "                AND cmdline = ?3\n"
    "                AND timestamp > datetime('now', '-60 minutes')";

constexpr std::string_view INSERT_SQL =
    "INSERT INTO rts_process(timestamp, sha256, data, path, cmdline)\n"
    "                  VALUES (datetime('now'), ?1, ?2, ?3, ?4)";

// Both the check and the insert take their path from here. Changing the conversion for only one of
// them would stop stored rows from matching later checks.
std::optional<std::string> path_text(const survey::process::SurveyProcess& r) {
    if (!r.process.path) return std::nullopt;
    return support::utf8_lossy(r.process.path->native());
}

db::StoreResult<bool> run_exists(db::Connection& conn, const survey::process::SurveyProcess& r) {
    auto prepared = conn.prepare_cached(EXISTS_SQL);
    if (!prepared) return std::unexpected(db::StoreError(prepared.error()));
    db::Statement* stmt = *prepared;
    if (auto b = stmt->bind_text(1, std::string_view(r.hashes.sha256)); !b) return std::unexpected(db::StoreError(b.error()));
    if (auto b = stmt->bind_text(2, path_text(r)); !b) return std::unexpected(db::StoreError(b.error()));
    if (auto b = stmt->bind_text(3, r.process.commandLine); !b) return std::unexpected(db::StoreError(b.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(db::StoreError(row.error()));
    // COUNT(*) gives a row even for zero matches, so the end of the results at this point is
    // reported as an error, not as false.
    if (!*row) return std::unexpected(db::StoreError(db::SqliteError::no_rows()));
    return stmt->column_int64(0) > 0;
}

// Parameter 2 is the JSON here but the path in EXISTS_SQL, so the bind lines of the two helpers
// cannot be swapped.
db::StoreResult<void> run_insert(db::Connection& conn, const survey::process::SurveyProcess& r) {
    std::optional<std::string> data;
    if (auto text = r.write_json(); text) {
        data = std::move(*text);
    } else {
        // `data` stays empty on this branch and the insert carries on. The row still holds the
        // hash, path and command line, which is all that a later check compares.
        support::log::warn(LOG_TARGET, "Process {} stored without data, its JSON cannot be written: {}",
                           r.process.pid, text.error().display());
    }
    auto prepared = conn.prepare_cached(INSERT_SQL);
    if (!prepared) return std::unexpected(db::StoreError(prepared.error()));
    db::Statement* stmt = *prepared;
    if (auto b = stmt->bind_text(1, std::string_view(r.hashes.sha256)); !b) return std::unexpected(db::StoreError(b.error()));
    if (auto b = stmt->bind_text(2, data); !b) return std::unexpected(db::StoreError(b.error()));
    if (auto b = stmt->bind_text(3, path_text(r)); !b) return std::unexpected(db::StoreError(b.error()));
    if (auto b = stmt->bind_text(4, r.process.commandLine); !b) return std::unexpected(db::StoreError(b.error()));
    if (auto e = stmt->execute(); !e) return std::unexpected(db::StoreError(e.error()));
    return {};
}

}  // namespace

db::StoreResult<bool> exists(const db::DbHandle& handle, const survey::process::SurveyProcess& record) {
    auto conn = handle.connection();
    if (!conn) return std::unexpected(conn.error());
    auto timer = db::QueryTimer::start(QUERY_NAME);
    auto result = run_exists(**conn, record);
    if (!result) support::log::error(LOG_TARGET, "Could not check {} for existence: {}", "RtsProcess", result.error().display());
    db::QueryTimer::finish(handle.metrics, timer);
    return result;
}

db::StoreResult<void> insert(const db::DbHandle& handle, const survey::process::SurveyProcess& record) {
    // Held until the function returns, so it covers the connection, the JSON and the statement.
    // The timer starts after it and does not count the wait.
    std::lock_guard guard(*handle.lock);
    auto conn = handle.connection();
    if (!conn) return std::unexpected(conn.error());
    auto timer = db::QueryTimer::start(QUERY_NAME);
    auto result = run_insert(**conn, record);
    db::QueryTimer::finish(handle.metrics, timer);
    return result;
}

}  // namespace agent_types::rts::process
