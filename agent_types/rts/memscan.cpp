#include "agent_types/rts/memscan.hpp"

#include "agent_types/survey/readers.hpp"

namespace agent_types::rts::memscan {

RtsMemScanCursor::RtsMemScanCursor(db::DbHandle handle, std::int64_t start)
    : RowCursor(std::move(handle), {"rts_memscan", "agent_types::rts::memscan", "Cannot fetch next RTS memscan: ", true},
                &survey::memscan::read_memscan, start) {}

}  // namespace agent_types::rts::memscan
