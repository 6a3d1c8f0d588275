/*
 * Records real-time memory-scan findings in the database, tells whether a finding is already
 * known, and supplies the cursor that reads them back. The check and the insert share one path:
 * take a connection from the handle, start a query timer, let a helper bind and run a cached
 * statement, then finish the timer whether or not the helper succeeded. The helpers stop at the
 * first database failure and return it as a StoreError. Only the insert holds the handle's lock.
 */
#include "agent_types/rts/memscan.hpp"

#include <mutex>

#include "agent_types/survey/readers.hpp"
#include "support/log.hpp"

namespace agent_types::rts::memscan {

namespace {

constexpr std::string_view LOG_TARGET = "agent_types::rts::memscan";

// UNION ALL keeps duplicates, which does no harm because the caller only tests for a count above
// 0: one match in each table gives 2, which still means known.
constexpr std::string_view EXISTS_SQL =
    "WITH t as (SELECT pid,starttime,sha256 FROM memscan UNION ALL select pid,starttime,sha256 FROM rts_memscan)\n"
    "                SELECT count(*) FROM t WHERE\n"
    "                pid = ?1\n"
    "                AND starttime = ?2\n"
    "                AND sha256 = ?3";

constexpr std::string_view INSERT_SQL =
    "INSERT INTO rts_memscan(timestamp, sha256, pid, starttime, address, data)\n"
    "                  VALUES (datetime('now'), ?1, ?2, ?3, ?4, ?5)";

using survey::memscan::SurveyMemScan;

db::StoreResult<bool> run_exists(db::Connection& conn, const SurveyMemScan& m) {
    auto stmt = conn.prepare_cached(EXISTS_SQL);
    if (!stmt) return std::unexpected(db::StoreError(stmt.error()));
    if (auto b = (*stmt)->bind_int64(1, m.pid); !b) return std::unexpected(db::StoreError(b.error()));
    if (auto b = (*stmt)->bind_time(2, m.started); !b) return std::unexpected(db::StoreError(b.error()));
    if (auto b = (*stmt)->bind_text(3, std::string_view(m.hashes.sha256)); !b) {
        return std::unexpected(db::StoreError(b.error()));
    }
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(db::StoreError(row.error()));
    // A count(*) without GROUP BY yields one row even when nothing matches, so a missing row is an
    // error here and not the answer "unknown".
    if (!*row) return std::unexpected(db::StoreError(db::SqliteError::no_rows()));
    return (*stmt)->column_int64(0) > 0;
}

// The JSON is written first, so a finding that cannot be serialised returns before a statement is
// prepared. The bind numbers follow INSERT_SQL, where the hash is 1 and the pid 2; in EXISTS_SQL
// the pid is 1 and the hash 3.
db::StoreResult<void> run_insert(db::Connection& conn, const SurveyMemScan& m) {
    auto data = m.write_json();
    if (!data) return std::unexpected(db::StoreError(data.error()));
    auto stmt = conn.prepare_cached(INSERT_SQL);
    if (!stmt) return std::unexpected(db::StoreError(stmt.error()));
    db::Statement& s = **stmt;
    if (auto b = s.bind_text(1, std::string_view(m.hashes.sha256)); !b) return std::unexpected(db::StoreError(b.error()));
    if (auto b = s.bind_int64(2, m.pid); !b) return std::unexpected(db::StoreError(b.error()));
    if (auto b = s.bind_time(3, m.started); !b) return std::unexpected(db::StoreError(b.error()));
    if (auto b = s.bind_text(4, m.address); !b) return std::unexpected(db::StoreError(b.error()));
    if (auto b = s.bind_text(5, std::string_view(*data)); !b) return std::unexpected(db::StoreError(b.error()));
    if (auto e = s.execute(); !e) return std::unexpected(db::StoreError(e.error()));
    return {};
}

}  // namespace

// The base class does the fetching. It is given the table, the log target, the error prefix and
// the survey's own row reader, so these rows come back as the same type a survey finding has.
RtsMemScanCursor::RtsMemScanCursor(db::DbHandle handle, std::int64_t start)
    : RowCursor(std::move(handle), {"rts_memscan", "agent_types::rts::memscan", "Cannot fetch next RTS memscan: ", true},
                &survey::memscan::read_memscan, start) {}

db::StoreResult<bool> exists(const db::DbHandle& handle, const SurveyMemScan& finding) {
    auto conn = handle.connection();
    if (!conn) return std::unexpected(conn.error());
    // Started only once there is a connection, so a failed connection records no query time.
    auto timer = db::QueryTimer::start(QUERY_NAME);
    auto result = run_exists(**conn, finding);
    if (!result) support::log::error(LOG_TARGET, "Could not check {} for existence: {}", "RtsMemScan", result.error().display());
    db::QueryTimer::finish(handle.metrics, timer);
    return result;
}

db::StoreResult<void> insert(const db::DbHandle& handle, const SurveyMemScan& finding) {
    // Taken before the connection and, as the first local, released last. The JSON is therefore
    // also written under the lock, while the wait for the lock stays out of the query time.
    std::lock_guard guard(*handle.lock);
    auto conn = handle.connection();
    if (!conn) return std::unexpected(conn.error());
    auto timer = db::QueryTimer::start(QUERY_NAME);
    auto result = run_insert(**conn, finding);
    db::QueryTimer::finish(handle.metrics, timer);
    return result;
}

}  // namespace agent_types::rts::memscan
