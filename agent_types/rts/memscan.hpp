#pragma once
// The cursor over the real-time memory-scan table: rows after a start id,
// keeping the id of the last row it returned.
#include <cstdint>
#include <optional>

#include "agent_types/db/row_cursor.hpp"
#include "agent_types/survey/memscan.hpp"

namespace agent_types::rts::memscan {

class RtsMemScanCursor : public db::RowCursor<survey::memscan::SurveyMemScan> {
public:
    // Reads the rows with id > start.
    explicit RtsMemScanCursor(db::DbHandle handle, std::int64_t start = 0);
    // The id of the last row returned (absent before the first); skipped rows
    // do not change it.
    std::optional<std::int64_t> last_id() const { return last_id_; }
};

}  // namespace agent_types::rts::memscan
