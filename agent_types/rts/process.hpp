#pragma once
// The real-time process table `rts_process`: was an equal process recorded
// in the last hour, and recording one.
#include <string_view>

#include "agent_types/db/handle.hpp"
#include "agent_types/survey/process.hpp"

namespace agent_types::rts::process {

// The query-time name of both operations.
inline constexpr std::string_view QUERY_NAME = "rtsProcess";

// True when a row with the same SHA-256, path and command line was stored in
// the last 60 minutes. A record without a path or command line is never
// found (NULL compares equal to nothing). Errors are logged and returned.
[[nodiscard]] db::StoreResult<bool> exists(const db::DbHandle& handle, const survey::process::SurveyProcess& record);
// Stores the record as a new row under the state write lock. A record whose
// JSON cannot be written is stored with `data` NULL (WARN).
[[nodiscard]] db::StoreResult<void> insert(const db::DbHandle& handle, const survey::process::SurveyProcess& record);

}  // namespace agent_types::rts::process
