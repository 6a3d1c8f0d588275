/*
 * Decides which survey items are still to be uploaded and prepares, then writes, the local rows
 * that record them. A constant per item kind holds its SQL and log texts, while overloads chosen
 * by row type turn an item into a row, bind that row and derive its key. Filtering comes first: a
 * differential scan looks a row up among the keys it has kept so far, then in the database, and
 * hands the survivors back with their pending rows. Writing is a separate, later call that inserts
 * the pending rows in batches and logs failures instead of returning them.
 */
#include "agent/survey/save_to_db.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <string_view>
#include <utility>

#include "agent/db/db_error.hpp"
#include "agent/errors.hpp"
#include "agent_types/db/client.hpp"
#include "agent_types/db/connection.hpp"
#include "agent_types/db/metrics.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace agent::survey::save_to_db {

namespace {

namespace db = agent_types::db;
namespace items = agent_types::survey;
using agent_types::survey::SurveyItemKind;

constexpr std::string_view LOG_TARGET = "agent::survey::save_to_db";

// What one kind's rows need: texts, metric name and its two statements.
struct KindSpec {
    // `write_saved_rows` compares this with the failed kinds to decide whether the rows are
    // written.
    SurveyItemKind kind;
    std::string_view plural;     // "Saving {}..."
    std::string_view type_name;  // the item type, in the existence-check error
    std::string_view target;     // the item kind's module, for that error
    std::string_view metric;
    std::string_view load_error;  // prefix of a failed insert's text
    // The placeholder numbers must match the `bind_count` overload of the kind's row type, and
    // those of `insert_sql` its `bind_insert`. A changed order in one place alone would store or
    // compare values in the wrong columns.
    std::string_view count_sql;
    std::string_view insert_sql;
};

// Both statements number pid, start time and digest as 1, 2 and 3, which lets one binder serve
// both.
constexpr KindSpec PROCESS{SurveyItemKind::Process,
                           "processes",
                           "SurveyProcess",
                           "agent_types::survey::process",
                           "surveyProcess",
                           "Unable to load process: ",
                           "SELECT COUNT(*) FROM process WHERE\n"
                           "                pid = ?1\n"
                           "                AND starttime = ?2\n"
                           "                AND sha256 = ?3",
                           "INSERT INTO process(timestamp, pid, starttime, sha256)\n"
                           "                  VALUES (datetime('now'), ?1, ?2, ?3)"};

// The count takes the path as ?1 and the digest as ?2, while the insert takes them the other way
// round. The two binders for `DriverRow` differ for that reason.
constexpr KindSpec DRIVER{SurveyItemKind::Driver,
                          "drivers",
                          "SurveyDriver",
                          "agent_types::survey::driver",
                          "surveyDriver",
                          "Unable to load driver: ",
                          "SELECT COUNT(*) FROM driver WHERE\n"
                          "                path = ?1\n"
                          "                AND sha256 = ?2",
                          "INSERT INTO driver(timestamp, sha256, path)\n"
                          "                  VALUES (datetime('now'), ?1, ?2)"};

// Path and digest swap places between count and insert, as for drivers; the kind is ?3 in both.
constexpr KindSpec AUTOSTART{SurveyItemKind::AutoStart,
                             "autostarts",
                             "SurveyAutoStart",
                             "agent_types::survey::autostart",
                             "surveyAutoStart",
                             "Unable to load autostart: ",
                             "SELECT COUNT(*) FROM autostart WHERE\n"
                             "                path = ?1\n"
                             "                AND sha256 = ?2\n"
                             "                AND kind = ?3",
                             "INSERT INTO autostart(timestamp, sha256, path, kind)\n"
                             "                  VALUES (datetime('now'), ?1, ?2, ?3)"};

// Artifacts share `KindedRow` and its binders with autostarts, so the placeholder order here has
// to stay equal to that of AUTOSTART.
constexpr KindSpec ARTIFACT{SurveyItemKind::Artifact,
                            "artifacts",
                            "SurveyArtifact",
                            "agent_types::survey::artifact",
                            "surveyArtifact",
                            "Unable to load artifacts: ",
                            "SELECT COUNT(*) FROM artifact WHERE\n"
                            "                path = ?1\n"
                            "                AND sha256 = ?2\n"
                            "                AND kind = ?3",
                            "INSERT INTO artifact(timestamp, sha256, path, kind)\n"
                            "                  VALUES (datetime('now'), ?1, ?2, ?3)"};

// The four values have the same numbers in both statements. A row with a NULL path never matches
// `path = ?4`, so its count is 0 and a differential scan reports the connection again.
constexpr KindSpec CONNECTION{SurveyItemKind::Connection,
                              "connections",
                              "ConnectionItem",
                              "agent_types::survey::connection",
                              "connectionItem",
                              "Unable to load network connection: ",
                              "SELECT COUNT(*) FROM connection WHERE\n"
                              "                remoteip = ?1\n"
                              "                AND remoteport = ?2\n"
                              "                AND localip = ?3\n"
                              "                AND path = ?4",
                              "INSERT INTO connection(timestamp, remoteip, remoteport, localip, path)\n"
                              "                  VALUES (datetime('now'), ?1, ?2, ?3, ?4)"};

// The module count statement is the one `next_module_exists` runs.
constexpr KindSpec MODULE{SurveyItemKind::Module,
                          "modules",
                          "SurveyModule",
                          "agent_types::survey::module",
                          "surveyModule",
                          "Unable to load module: ",
                          "",
                          "INSERT INTO module(timestamp, pid, starttime, sha256, path)\n"
                          "                  VALUES (datetime('now'), ?1, ?2, ?3, ?4)"};

// A path as the tables hold it: absent when it is not valid UTF-8.
std::optional<std::string> path_text(const std::optional<std::filesystem::path>& path) {
    // An item whose path is not valid UTF-8 is still reported. Its row holds NULL, which the
    // existence check cannot match.
    if (!path || !support::is_valid_utf8(path->native())) return std::nullopt;
    return path->native();
}

// The `row_of` overloads let `filter_list` work on each item type. They fill the row by position,
// so the values must follow the order of the struct's fields, and the row holds its own values
// because the item is moved away afterwards.
ProcessRow row_of(const items::process::SurveyProcess& p) {
    return {p.process.pid, p.process.started, p.hashes.sha256};
}
DriverRow row_of(const items::driver::SurveyDriver& d) { return {d.hashes.sha256, path_text(d.entry.path)}; }
KindedRow row_of(const items::autostart::SurveyAutoStart& a) {
    return {a.hashes.sha256, path_text(a.entry.path), a.entry.kind};
}
KindedRow row_of(const items::artifact::SurveyArtifact& a) {
    return {a.hashes.sha256, path_text(a.entry.path), a.entry.kind};
}
// The remote end comes first, as in the fields of `ConnectionRow`; both addresses are text, so a
// swap with the local one would still compile.
ConnectionRow row_of(const items::connection::ConnectionItem& c) {
    return {c.remoteAddr, c.remotePort, c.localAddr, path_text(c.path)};
}

// ---- binding -----------------------------------------------------------------------

using Bound = std::expected<void, db::SqliteError>;

// Runs the bind steps from left to right and returns the last result reached. If the second of
// three steps fails, the third is not run and the second's error is returned. With no steps the
// result is success, since a default `Bound` holds a value.
template <class... Steps>
Bound all_of(Steps&&... steps) {
    Bound result;
    // Stops at the first failure.
    (void)((result = steps(), result.has_value()) && ...);
    return result;
}

// An absent start time goes in as NULL, and `starttime = NULL` is not true in SQL, so such a
// process is never found in the table.
Bound bind_count(db::Statement& s, const ProcessRow& r) {
    return all_of([&] { return s.bind_int64(1, r.pid); }, [&] { return s.bind_time(2, r.starttime); },
                  [&] { return s.bind_text(3, std::string_view(r.sha256)); });
}
// Sharing the binder holds only while both PROCESS statements number their values alike.
Bound bind_insert(db::Statement& s, const ProcessRow& r) { return bind_count(s, r); }

Bound bind_count(db::Statement& s, const DriverRow& r) {
    return all_of([&] { return s.bind_text(1, r.path); }, [&] { return s.bind_text(2, std::string_view(r.sha256)); });
}
// Digest first, the reverse of `bind_count` for the same row.
Bound bind_insert(db::Statement& s, const DriverRow& r) {
    return all_of([&] { return s.bind_text(1, std::string_view(r.sha256)); }, [&] { return s.bind_text(2, r.path); });
}

Bound bind_count(db::Statement& s, const KindedRow& r) {
    return all_of([&] { return s.bind_text(1, r.path); }, [&] { return s.bind_text(2, std::string_view(r.sha256)); },
                  [&] { return s.bind_text(3, r.kind); });
}
// Serves the autostart and the artifact insert, which both put the digest before the path.
Bound bind_insert(db::Statement& s, const KindedRow& r) {
    return all_of([&] { return s.bind_text(1, std::string_view(r.sha256)); }, [&] { return s.bind_text(2, r.path); },
                  [&] { return s.bind_text(3, r.kind); });
}

Bound bind_count(db::Statement& s, const ConnectionRow& r) {
    return all_of([&] { return s.bind_text(1, std::string_view(r.remoteip)); },
                  [&] { return s.bind_int64(2, r.remoteport); },
                  [&] { return s.bind_text(3, std::string_view(r.localip)); }, [&] { return s.bind_text(4, r.path); });
}
Bound bind_insert(db::Statement& s, const ConnectionRow& r) { return bind_count(s, r); }

// There is no `bind_count` for module rows, because `stored_module_pids` asks about modules
// through `next_module_exists` instead of `count_rows`.
Bound bind_insert(db::Statement& s, const ModuleRow& r) {
    return all_of([&] { return s.bind_int64(1, r.pid); }, [&] { return s.bind_time(2, r.starttime); },
                  [&] { return s.bind_text(3, std::string_view(r.sha256)); }, [&] { return s.bind_text(4, r.path); });
}

// ---- keys within one scan ----------------------------------------------------------

// The key of a row as one text, each part length-prefixed; absent when a part
// is NULL, since SQL equality never matches a NULL.
class Key {
public:
    // The length prefix keeps neighbouring parts apart: "ab" and "c" give "2:ab1:c", while "a" and
    // "bc" give "1:a2:bc". Plain joining would give "abc" for both, and a new item would be
    // dropped as a duplicate.
    Key& add(std::string_view part) {
        text_ += std::to_string(part.size());
        text_ += ':';
        text_ += part;
        return *this;
    }
    // The number goes in as decimal text with its own length: 443 becomes "3:443".
    Key& add(std::int64_t number) { return add(std::string_view(std::to_string(number))); }
    Key& add(const std::optional<std::string>& part) {
        // The mark is never cleared, so one absent part makes the whole key absent, whatever is
        // added before or after it.
        if (!part) null_ = true;
        return null_ ? *this : add(std::string_view(*part));
    }
    Key& add(const std::optional<support::UtcTime>& time) {
        if (!time) null_ = true;
        // Two times with the same parameter text give the same key.
        return null_ ? *this : add(std::string_view(db::time_parameter_text(*time)));
    }
    std::optional<std::string> text() const {
        if (null_) return std::nullopt;
        return text_;
    }

private:
    std::string text_;
    bool null_ = false;
};

// The order of parts matters only within one overload, since a `KeptKeys` set is filled from the
// rows of a single list.
std::optional<std::string> key_of(const ProcessRow& r) {
    return Key().add(r.pid).add(r.starttime).add(std::string_view(r.sha256)).text();
}
std::optional<std::string> key_of(const DriverRow& r) {
    return Key().add(r.path).add(std::string_view(r.sha256)).text();
}
std::optional<std::string> key_of(const KindedRow& r) {
    return Key().add(r.path).add(std::string_view(r.sha256)).add(r.kind).text();
}
std::optional<std::string> key_of(const ConnectionRow& r) {
    return Key().add(std::string_view(r.remoteip)).add(r.remoteport).add(std::string_view(r.localip)).add(r.path).text();
}
std::optional<std::string> key_of(const ModuleRow& r) {
    // A module row always has a start time, so the path is the one part that can make this key
    // absent. The wrapping in an optional selects the time overload of `add`.
    return Key()
        .add(r.path)
        .add(r.pid)
        .add(std::optional<support::UtcTime>(r.starttime))
        .add(std::string_view(r.sha256))
        .text();
}

// The keys of the rows kept so far in one list.
class KeptKeys {
public:
    // True when an earlier kept row has the same key.
    template <class Row>
    bool holds(const Row& row) const {
        // A row without a key is never held. Two equal rows with a NULL path are therefore both
        // kept, just as the SQL count would find neither.
        auto key = key_of(row);
        return key && keys_.contains(*key);
    }
    template <class Row>
    void add(const Row& row) {
        // A row with a NULL part leaves nothing behind here.
        if (auto key = key_of(row)) keys_.insert(std::move(*key));
    }

private:
    std::set<std::string, std::less<>> keys_;
};

// ---- existence checks ----------------------------------------------------------------

template <class Row>
db::StoreResult<std::int64_t> count_rows(db::Connection& conn, std::string_view sql, const Row& row) {
    // The result is the count itself, and each stage that can fail (prepare, bind, step, read)
    // returns its own error for `stored` to log.
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(db::StoreError(stmt.error()));
    if (auto b = bind_count(*stmt, row); !b) return std::unexpected(db::StoreError(b.error()));
    auto step = stmt->step();
    if (!step) return std::unexpected(db::StoreError(step.error()));
    // `SELECT COUNT(*)` yields one row even for an empty table, so a step without a row is an
    // error and not a count of zero.
    if (!*step) return std::unexpected(db::StoreError(db::SqliteError::no_rows()));
    auto count = stmt->column_integer(0);
    if (!count) return std::unexpected(db::StoreError(count.error()));
    return *count;
}

void log_check_failure(const KindSpec& spec, const std::string& error) {
    support::log::error(spec.target, "Could not check {} for existence: {}", spec.type_name, error);
}

// Whether the store holds the row; a failure is logged and counts as not.
template <class Row>
bool stored(const db::DbHandle& handle, const KindSpec& spec, const Row& row) {
    // Each failure below answers false, which keeps the item in the upload. The cost is a repeated
    // send; answering true would drop an item that may never have been recorded.
    auto conn = handle.connection();
    if (!conn) {
        log_check_failure(spec, conn.error().display());
        return false;
    }
    auto timer = db::QueryTimer::start(spec.metric);
    auto count = count_rows(**conn, spec.count_sql, row);
    // The timer is finished before the result is looked at, so a failed query is timed as well.
    db::QueryTimer::finish(handle.metrics, timer);
    if (!count) {
        log_check_failure(spec, count.error().display());
        return false;
    }
    return *count > 0;
}

// Moves the items to keep into a new list and appends one row for each to `pending`, in the same
// order. In a full scan nothing is looked up or dropped, so duplicates within the list stay and
// get a row each.
template <class Item, class Row>
void filter_list(const db::DbHandle& handle, bool differential, const KindSpec& spec, std::vector<Item>& list,
                 std::vector<Row>& pending) {
    support::log::debug(LOG_TARGET, "Saving {}...", spec.plural);
    // Rows of this scan are not in the database yet, as they are written only after delivery. This
    // set is what reveals a duplicate inside the list.
    KeptKeys kept_keys;
    std::vector<Item> kept;
    kept.reserve(list.size());
    for (Item& item : list) {
        // The row has to be built before the item is moved into `kept`.
        Row row = row_of(item);
        if (differential) {
            // An equal row kept earlier in this scan counts as stored.
            if (kept_keys.holds(row) || stored(handle, spec, row)) continue;
            // Reached only by rows that passed both checks. The memory lookup runs first and
            // spares a query for repeated rows.
            kept_keys.add(row);
        }
        pending.push_back(std::move(row));
        kept.push_back(std::move(item));
    }
    list = std::move(kept);
}

// Which pids of a module the store already holds (pids without a start time
// are not asked). After a failure the pids not yet answered count as not
// stored.
std::map<std::uint32_t, bool> stored_module_pids(const db::DbHandle& handle, const items::module::SurveyModule& m) {
    // A pid missing from this map counts as not stored, so returning early with few or no answers
    // only makes the scan report more.
    std::map<std::uint32_t, bool> answers;
    auto conn = handle.connection();
    if (!conn) {
        log_check_failure(MODULE, conn.error().display());
        return answers;
    }
    std::optional<db::SqliteError> error;
    // The sequence gives nothing both at its end and on a failure; `error` tells the two apart, so
    // it must outlive the sequence.
    auto sequence = items::module::next_module_exists(m, conn->connection(), error);
    for (;;) {
        auto timer = db::QueryTimer::start(MODULE.metric);
        auto answer = sequence.next();
        if (!answer && !error) break;  // ran no statement
        db::QueryTimer::finish(handle.metrics, timer);
        if (!answer) {
            log_check_failure(MODULE, error->display());
            break;
        }
        // `emplace` keeps the first answer if a pid comes up twice.
        answers.emplace(answer->first, answer->second);
    }
    return answers;
}

// Filters modules pid by pid, since one module item covers many processes. Take a differential
// scan and a module in pids 10, 11 and 12, where the store holds 10, 11 is new and 12 has no start
// time: the module is kept with 11 and 12, and one row, for 11, is pending. A module left without
// pids is dropped, in a full scan too.
void filter_modules(const db::DbHandle& handle, bool differential, std::vector<items::module::SurveyModule>& list,
                    std::vector<ModuleRow>& pending) {
    support::log::debug(LOG_TARGET, "Saving {}...", MODULE.plural);
    KeptKeys kept_keys;
    std::vector<items::module::SurveyModule> kept;
    kept.reserve(list.size());
    const auto path = [](const items::module::SurveyModule& m) { return path_text(m.entry.path); };
    for (auto& module : list) {
        // Stays empty when the block below is skipped, and the module is then dropped by the check
        // for empty pids.
        std::set<std::uint32_t> kept_pids;
        // A module without a digest is never sent in a differential scan.
        if (!(differential && module.hashes.sha256.empty())) {
            std::map<std::uint32_t, bool> in_store;
            // Asked once per module, before its pids are walked. A full scan leaves the map empty
            // and runs no query.
            if (differential) in_store = stored_module_pids(handle, module);
            for (std::uint32_t pid : module.pids) {
                auto started = module.start_times.find(pid);
                std::optional<ModuleRow> row;
                // A pid can be missing from the start times or be listed with an absent one; both
                // leave `row` empty.
                if (started != module.start_times.end() && started->second) {
                    row = ModuleRow{pid, *started->second, module.hashes.sha256, path(module)};
                }
                if (differential && row) {
                    auto answer = in_store.find(pid);
                    if ((answer != in_store.end() && answer->second) || kept_keys.holds(*row)) continue;
                    // Guards against a later module item in this list with the same path, digest,
                    // pid and start time.
                    kept_keys.add(*row);
                }
                // A pid without a start time stays listed and gets no row.
                if (row) pending.push_back(std::move(*row));
                kept_pids.insert(pid);
            }
        }
        if (kept_pids.empty()) continue;
        // Replaced only here, because the loop above still walks the old set.
        module.pids = std::move(kept_pids);
        kept.push_back(std::move(module));
    }
    list = std::move(kept);
}

// ---- writing -------------------------------------------------------------------------

template <class Row>
db::StoreResult<void> insert_row(db::Statement& stmt, const Row& row) {
    // A failed bind returns before the statement runs, so no row goes in with missing values.
    if (auto b = bind_insert(stmt, row); !b) return std::unexpected(db::StoreError(b.error()));
    if (auto e = stmt.execute(); !e) return std::unexpected(db::StoreError(e.error()));
    return {};
}

template <class Row>
void write_rows(const db::DbHandle& handle, const KindSpec& spec, const std::vector<Row>& rows) {
    // With ROW_BATCH at 1000, 2500 rows go out as 0 to 999, 1000 to 1999 and 2000 to 2499. An
    // empty list runs no transaction.
    for (std::size_t first = 0; first < rows.size(); first += ROW_BATCH) {
        const std::size_t end = std::min(rows.size(), first + ROW_BATCH);
        auto batch = db::client::stream_in(handle, spec.insert_sql, [&](db::Statement& stmt) -> db::StoreResult<void> {
            for (std::size_t i = first; i < end; ++i) {
                auto timer = db::QueryTimer::start(spec.metric);
                auto inserted = insert_row(stmt, rows[i]);
                db::QueryTimer::finish(handle.metrics, timer);
                // Success moves on to the next row; what follows handles a failed one. If the
                // transaction is still open, the failure is logged and the rest of the batch goes
                // on.
                if (inserted) continue;
                // A full disk, an I/O error or a busy lock may have ended the
                // whole transaction: no later row may run outside it.
                if (!stmt.in_transaction()) return inserted;
                support::log::error(LOG_TARGET, "{}{}", spec.load_error, inserted.error().display());
            }
            // Rows that failed and were logged above do not turn the batch into a failure.
            return {};
        });
        // The loop goes on after a failed batch, so later rows still get their own transaction.
        if (!batch) support::log::error(LOG_TARGET, "{}{}", spec.load_error, batch.error().display());
    }
}

}  // namespace

std::expected<SavedResults, support::BoxedError> save_results(SurveyContext context, bool differential) {
    // Checked before the survey is moved out, since the filters below need the handle.
    if (!context.db) return std::unexpected(support::BoxedError(AgentError(agent::db::DbError::not_configured())));
    const agent_types::db::DbHandle& handle = *context.db;
    support::log::debug(LOG_TARGET, "Saving survey results to local database");
    // Only the survey leaves the context. The database stays in it, so `handle` remains valid
    // until this function returns.
    SavedResults out{std::move(context.survey), {}};
    SurveyData& data = out.data;
    PendingRows& rows = out.rows;
    filter_list(handle, differential, PROCESS, data.processes, rows.processes);
    filter_list(handle, differential, DRIVER, data.drivers, rows.drivers);
    filter_list(handle, differential, AUTOSTART, data.autostarts, rows.autostarts);
    filter_list(handle, differential, ARTIFACT, data.artifacts, rows.artifacts);
    filter_list(handle, differential, CONNECTION, data.connections, rows.connections);
    // Modules have their own filter because single pids are dropped from them, not just whole
    // items.
    filter_modules(handle, differential, data.modules, rows.modules);
    return out;
}

void write_saved_rows(const agent_types::db::DbHandle& handle, const PendingRows& rows,
                      const std::set<SurveyItemKind>& failed) {
    // Rows of a failed kind are left unwritten, so the next differential scan does not find those
    // items and reports them again.
    const auto wanted = [&](const KindSpec& spec) { return !failed.contains(spec.kind); };
    if (wanted(PROCESS)) write_rows(handle, PROCESS, rows.processes);
    if (wanted(DRIVER)) write_rows(handle, DRIVER, rows.drivers);
    if (wanted(AUTOSTART)) write_rows(handle, AUTOSTART, rows.autostarts);
    if (wanted(ARTIFACT)) write_rows(handle, ARTIFACT, rows.artifacts);
    if (wanted(CONNECTION)) write_rows(handle, CONNECTION, rows.connections);
    if (wanted(MODULE)) write_rows(handle, MODULE, rows.modules);
    support::log::info(LOG_TARGET, "All data has been saved to local storage");
}

}  // namespace agent::survey::save_to_db
