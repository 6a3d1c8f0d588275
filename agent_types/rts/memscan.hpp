#pragma once
// The real-time memory-scan table `rts_memscan`: the cursor over its rows
// after a start id, whether a finding was already stored (here or by a full
// survey), and storing one.
#include <cstdint>
#include <optional>
#include <string_view>

#include "agent_types/db/handle.hpp"
#include "agent_types/db/row_cursor.hpp"
#include "agent_types/survey/memscan.hpp"

namespace agent_types::rts::memscan {

// The query-time name of `exists` and `insert`.
inline constexpr std::string_view QUERY_NAME = "rtsMemScan";

class RtsMemScanCursor : public db::RowCursor<survey::memscan::SurveyMemScan> {
public:
    // Reads the rows with id > start.
    explicit RtsMemScanCursor(db::DbHandle handle, std::int64_t start = 0);
    // The id of the last row returned (absent before the first); skipped rows
    // do not change it.
    std::optional<std::int64_t> last_id() const { return last_id_; }
};

// True when `memscan` or `rts_memscan` holds a row with the finding's pid,
// start time and region SHA-256. A failed statement is logged and returned;
// no connection is returned without a line.
[[nodiscard]] db::StoreResult<bool> exists(const db::DbHandle& handle, const survey::memscan::SurveyMemScan& finding);
// Stores the finding with its JSON line (bytes included) under the state
// write lock. A finding whose JSON cannot be written is not stored (the
// writer's error).
[[nodiscard]] db::StoreResult<void> insert(const db::DbHandle& handle, const survey::memscan::SurveyMemScan& finding);

}  // namespace agent_types::rts::memscan
