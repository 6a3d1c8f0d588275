#pragma once
// What a scan records in the local database about the items it reports, and
// the differential filter built on those records.
//
// The rows are the agent's memory that the server holds an item. So
// `save_results` only checks and filters, and hands back the rows it would
// write; the scan writes them with `write_saved_rows` once the server has
// the parts. A failed upload or a kill in between costs a re-send, never an
// item the server lacks.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/survey/context.hpp"
#include "agent_types/db/handle.hpp"
#include "agent_types/signals.hpp"
#include "support/error.hpp"
#include "support/time.hpp"

namespace agent::survey::save_to_db {

// The values each kind's insert binds (absent: NULL).
struct ProcessRow {
    std::int64_t pid = 0;
    std::optional<support::UtcTime> starttime;
    std::string sha256;
};
struct DriverRow {
    std::string sha256;
    std::optional<std::string> path;
};
// An autostart or an artifact.
struct KindedRow {
    std::string sha256;
    std::optional<std::string> path;
    std::optional<std::string> kind;
};
struct ConnectionRow {
    std::string remoteip;
    std::int64_t remoteport = 0;
    std::string localip;
    std::optional<std::string> path;
};
struct ModuleRow {
    std::int64_t pid = 0;
    support::UtcTime starttime;
    std::string sha256;
    std::optional<std::string> path;
};

struct PendingRows {
    std::vector<ProcessRow> processes;
    std::vector<DriverRow> drivers;
    std::vector<KindedRow> autostarts;
    std::vector<KindedRow> artifacts;
    std::vector<ConnectionRow> connections;
    std::vector<ModuleRow> modules;

    std::size_t size() const {
        return processes.size() + drivers.size() + autostarts.size() + artifacts.size() + connections.size() +
               modules.size();
    }
};

struct SavedResults {
    // The findings left to upload.
    SurveyData data;
    // The rows to write once they are delivered.
    PendingRows rows;
};

// Takes the finished survey. In a differential scan, drops every process,
// driver, autostart, artifact, connection and module pid the database
// already holds (or that an earlier item of the same list in this scan
// holds). Fails only when the context has no database.
[[nodiscard]] std::expected<SavedResults, support::BoxedError> save_results(SurveyContext context, bool differential);

// Rows per transaction.
inline constexpr std::size_t ROW_BATCH = 1000;

// Writes the rows of every kind not in `failed` (process, driver, autostart,
// artifact, connection, module), in transactions of at most ROW_BATCH rows,
// then logs INFO "All data has been saved to local storage". A failing row
// or batch is logged with its kind's text; nothing fails the call.
void write_saved_rows(const agent_types::db::DbHandle& db, const PendingRows& rows,
                      const std::set<agent_types::survey::SurveyItemKind>& failed);

}  // namespace agent::survey::save_to_db
