#pragma once
// The incremental scan: what the real-time threads stored since the last one
// (new processes, their owners, the scripts in their command lines, new
// memory findings and their images) goes to the server, and the stored
// starting points advance only once it got all of it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/flow/agent_flow.hpp"
#include "agent/flow/nodes.hpp"
#include "agent/jobs/execute.hpp"
#include "agent/jobs/upload.hpp"
#include "agent_types/db/handle.hpp"
#include "agent_types/survey/process.hpp"
#include "agent_types/survey/user.hpp"
#include "support/error.hpp"
#include "support/host.hpp"

namespace agent::jobs::incremental_scan {

// The process rows of one run: read in id order, at most this many bytes of
// kept rows' data text (whole rows; the first kept row always goes).
inline constexpr std::size_t kMaxProcessDataBytes = std::size_t{32} << 20;

// The listing of the new process rows: rows after ?1 up to ?2, the highest id
// when the run started.
inline constexpr std::string_view kFetchSql =
    "select id,data from rts_process where id > $1 and id <= $2 order by id";
inline constexpr std::string_view kMaxIdSql = "SELECT max(id) FROM rts_process";
inline constexpr std::string_view kCountMemscansSql =
    "SELECT count(*) FROM rts_memscan WHERE id > ?1 ORDER BY id ASC LIMIT 1";

// The memory images of the real-time table: the list (bound to 0, so every
// row is offered and the server picks) and one image by ?1 = sha256. Rows
// whose data is not JSON are left out of both.
ImageQueries rts_image_queries();

// One stored process row: its data parsed, given member "id" = `id`, and read
// as a process. Nothing for data that is not a JSON object, has no path or a
// null one, or does not read as a process.
[[nodiscard]] std::optional<agent_types::survey::process::SurveyProcess> read_process_row(std::int64_t id,
                                                                                        std::string_view data);

// The accounts owning `processes`: one per distinct (uid, owner) pair, in
// ascending (uid, owner) order; a process without either gives none. The
// owner "name\domain" gives that name and domain; without "\" the domain is
// absent. Privilege 2 for an administrator, 1 for another user, 0 when the
// test failed for the owner and for "<hostname>\<name>" alike. Ids computed.
[[nodiscard]] std::vector<agent_types::survey::user::UserItem> users_of(
    const std::vector<agent_types::survey::process::SurveyProcess>& processes,
    const std::optional<std::string>& hostname, const support::HostRoot& root = support::HostRoot::real());

// What tests change.
struct RunSeams {
    // Host files (host description, agent id, account files).
    support::HostRoot root = support::HostRoot::real();
    std::size_t max_process_data_bytes = kMaxProcessDataBytes;
    LookAhead look_ahead;
};

// One incremental scan. The hand-shake and the closing signals go over
// `link` (none without one). Fails only when the upload failed, after the
// ERROR line and an `Error` signal of its own.
[[nodiscard]] std::expected<void, support::BoxedError> run(const std::optional<std::string>& api_url,
                                                           const std::optional<std::string>& authenticator,
                                                           const std::optional<std::string>& scan_id,
                                                           const std::optional<flow::NodeLink>& link,
                                                           flow::SharedApi& api, const agent_types::db::DbHandle& db,
                                                           const RunSeams& seams = {});

// The thread body with the seams given (`thread_main(task)` uses none). A
// failed run is logged and signalled once more over the task's own link.
void thread_main(IncrementalTask task, const RunSeams& seams);

}  // namespace agent::jobs::incremental_scan
