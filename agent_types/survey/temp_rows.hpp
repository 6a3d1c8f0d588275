#pragma once
// Accounts, events and memory findings in the differential temp tables:
// inserts, prune (drop rows the permanent table knows), merge (copy the rest
// into the permanent table) and the row cursors the upload walks.
#include <cstdint>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "agent_types/db/connection.hpp"
#include "agent_types/db/handle.hpp"
#include "agent_types/db/row_cursor.hpp"
#include "agent_types/survey/event.hpp"
#include "agent_types/survey/memscan.hpp"
#include "agent_types/survey/user.hpp"

namespace agent_types::survey::user {

// "INSERT INTO user_temp (timestamp, accountid, name, uid, data)\n            VALUES(datetime('now'), ?1, ?2, ?3, ?4)"
std::string insert_temp_sql();
// Executes the prepared insert once: accountId, name, uid and the account's
// sorted-key JSON object. Errors: SQLite's, or the JSON writer's.
[[nodiscard]] db::StoreResult<void> insert_temp_user(const UserItem& user, db::Statement& statement);
[[nodiscard]] db::StoreResult<void> prune_temp_users(const db::DbHandle& handle);
[[nodiscard]] db::StoreResult<void> merge_temp_users(const db::DbHandle& handle);

class UserTempCursor : public db::RowCursor<UserItem> {
public:
    explicit UserTempCursor(db::DbHandle handle, std::int64_t start = 0);
};

}  // namespace agent_types::survey::user

namespace agent_types::survey::event {

[[nodiscard]] db::StoreResult<void> prune_temp_events(const db::DbHandle& handle);
[[nodiscard]] db::StoreResult<void> merge_temp_events(const db::DbHandle& handle);

class EventTempCursor : public db::RowCursor<EventItem> {
public:
    explicit EventTempCursor(db::DbHandle handle, std::int64_t start = 0);
};

}  // namespace agent_types::survey::event

namespace agent_types::survey::memscan {

// "INSERT INTO memscan_temp (timestamp, sha256, starttime, pid, data)\n            VALUES(datetime('now'), ?1, ?2, ?3, ?4)"
std::string insert_temp_sql();
// Executes the prepared insert once: sha256, start time, pid and the
// finding's sorted-key JSON object (with its Base64 bytes).
[[nodiscard]] db::StoreResult<void> insert_temp_memscan(const SurveyMemScan& finding, db::Statement& statement);
[[nodiscard]] db::StoreResult<void> prune_temp_memscans(const db::DbHandle& handle);
[[nodiscard]] db::StoreResult<void> merge_temp_memscans(const db::DbHandle& handle);
// Deletes the memscan_temp rows of these images (by sha256 text), so the
// merge leaves out findings whose image the server did not get.
[[nodiscard]] db::StoreResult<void> delete_temp_memscans(const db::DbHandle& handle,
                                                         const std::vector<std::string>& sha256s);
// Deletes every memscan_temp row.
[[nodiscard]] db::StoreResult<void> delete_all_temp_memscans(const db::DbHandle& handle);
// Deletes the memscan_temp rows whose data is not valid JSON, NULL included
// (no cursor can read them, and the merge would fail on them).
[[nodiscard]] db::StoreResult<void> delete_unreadable_temp_memscans(const db::DbHandle& handle);

class MemScanTempCursor : public db::RowCursor<SurveyMemScan> {
public:
    explicit MemScanTempCursor(db::DbHandle handle, std::int64_t start = 0);
};

// The same rows for the findings' lines, which never carry the image: a row's
// top-level "bytes" member is left out before the row is read whenever that
// gives the same record (a Base64 text, the key once and written plainly), so
// its megabytes are neither parsed nor copied. Other rows are read whole.
class MemScanTempLineCursor : public db::RowCursor<SurveyMemScan> {
public:
    explicit MemScanTempLineCursor(db::DbHandle handle, std::int64_t start = 0);
};

// The data text without its top-level "bytes" member, or nothing when the
// member is absent or the text cannot be cut exactly (see above).
std::optional<std::string> data_without_image(std::string_view data);

}  // namespace agent_types::survey::memscan
