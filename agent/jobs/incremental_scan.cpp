// The incremental scan thread. It reads the stored starting points, gathers
// what the real-time threads stored after them, waits for the service loop's
// approval, uploads through the full scan's sequence and only then moves the
// starting points on, never back. Until then a failure or a kill costs a
// re-send, never a row the server lacks.
#include "agent/jobs/incremental_scan.hpp"

#include <algorithm>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "agent/api/local_ip.hpp"
#include "agent/jobs/full_scans.hpp"
#include "agent/jobs/log_targets.hpp"
#include "agent/jobs/main_channel.hpp"
#include "agent_types/db/client.hpp"
#include "agent_types/db/metrics.hpp"
#include "agent_types/rts/process.hpp"
#include "agent_types/signals.hpp"
#include "agent_types/survey/readers.hpp"
#include "agent_types/survey/results.hpp"
#include "agent_types/survey/script.hpp"
#include "agent_types/survey/temp_rows.hpp"
#include "platforms/linux/identity.hpp"
#include "platforms/linux/os_description.hpp"
#include "support/log.hpp"
#include "user_resolver/user_resolver.hpp"

namespace agent::jobs::incremental_scan {

namespace {

using agent_types::db::DbHandle;
using agent_types::db::Statement;
using agent_types::db::StoreResult;
using agent_types::signals::InspectionEvent;
using agent_types::signals::WorkerSignal;
using agent_types::survey::process::SurveyProcess;
using agent_types::survey::user::UserItem;
namespace client = agent_types::db::client;
namespace results = agent_types::survey::results;

// Log target of the debug lines in fold_temp_tables; the errors there go out under kJobs instead.
constexpr std::string_view kResultsTarget = "agent_types::survey::results";
constexpr std::string_view kSurveyVersion = "2.2.1";

void send_or_log(const std::optional<flow::NodeLink>& link, InspectionEvent event) {
    // Without a link there is nobody to tell, so the event is dropped. A failed send is only
    // logged, which keeps it from changing the outcome of the scan.
    if (!link) return;
    if (auto sent = send_to_main(*link, WorkerSignal::inspection(std::move(event))); !sent) {
        support::log::error(log_targets::kIncrementalScan, "{}", sent.error().display());
    }
}

// The new process rows after `start_id`, up to the highest id now stored and
// `max_bytes` of kept data. Any failure of the listing gives none.
std::vector<SurveyProcess> fetch_processes(const DbHandle& db, std::int64_t start_id, std::size_t max_bytes) {
    std::vector<SurveyProcess> kept;
    // Hands back a fresh empty list, so rows already in `kept` are dropped with the failure. With
    // no processes in the output, run leaves the stored process id where it was and the next run
    // lists the same rows again.
    auto failed = [&](const auto& error) {
        support::log::debug(log_targets::kIncrementalScan, "Cannot fetch RTS processes: {}", error.display());
        return std::vector<SurveyProcess>{};
    };
    auto conn = client::get_connection(db);
    if (!conn) return failed(conn.error());
    const auto timer = agent_types::db::QueryTimer::start(agent_types::rts::process::QUERY_NAME);

    // Bounded by id, not by time: a row stored before the clock was set back
    // carries a later time than the rows after it and must still go.
    auto highest = (*conn)->prepare(kMaxIdSql);
    if (!highest) return failed(highest.error());
    auto has_row = highest->step();
    if (!has_row) return failed(has_row.error());
    // max() without a GROUP BY gives one row even for an empty table, so it is the NULL that tells
    // the table is empty, not a missing row.
    if (!*has_row || highest->column_type(0) == SQLITE_NULL) return kept;  // an empty table
    const std::int64_t last_id = highest->column_int64(0);

    auto st = (*conn)->prepare(kFetchSql);
    if (!st) return failed(st.error());
    // SQLite takes $1 and $2 as names and numbers them in order of first appearance. Positions 1
    // and 2 therefore hold only while the lower bound comes before the upper one in kFetchSql.
    if (auto b = st->bind_int64(1, start_id); !b) return failed(b.error());
    if (auto b = st->bind_int64(2, last_id); !b) return failed(b.error());
    std::size_t bytes = 0;
    while (true) {
        auto row = st->step();
        if (!row) return failed(row.error());
        if (!*row) break;
        auto id = st->column_integer(0);
        auto data = st->column_text(1);
        // One unreadable row is passed over rather than ending the listing, here and for data that
        // does not read as a process below. Such rows do not count towards the byte cap.
        if (!id || !data) continue;
        auto process = read_process_row(*id, *data);
        if (!process) continue;
        // The min keeps the unsigned subtraction from wrapping once a large first row has passed
        // the cap. With a cap of 100 and 90 bytes kept, 10 are left and a row of 20 stops the
        // loop. With a first row of 150, 0 are left and the next row with any data stops it.
        if (!kept.empty() && data->size() > max_bytes - std::min(bytes, max_bytes)) {
            support::log::debug(log_targets::kIncrementalScan,
                                "RTS process data over {} bytes; the rest is left for the next run", max_bytes);
            break;
        }
        bytes += data->size();
        kept.push_back(std::move(*process));
    }
    // Reached after a full or a capped listing; the failure returns and the empty table leave
    // before it.
    agent_types::db::QueryTimer::finish(db.metrics, timer);
    return kept;
}

// The memory findings after `start_id`; 0 on any failure.
std::int64_t count_new_memscans(const DbHandle& db, std::int64_t start_id) {
    // The count only feeds a debug line in run, so a failure is neither logged nor passed on.
    auto conn = client::get_connection(db);
    if (!conn) return 0;
    auto st = (*conn)->prepare(kCountMemscansSql);
    if (!st || !st->bind_int64(1, start_id)) return 0;
    auto row = st->step();
    return row && *row ? st->column_int64(0) : 0;
}

agent_types::HostInfo describe_host(const std::optional<std::string>& api_url, const support::HostRoot& root) {
    auto host = linux_survey::os_description(root);
    // The system description is the base; the steps below add to it or replace fields, and without
    // a URL both the address and the set_fqdn_hostname step are left out.
    if (api_url) {
        // A failure only leaves the address out.
        (void)agent::api::local_ip_for_host(*api_url, host, root);
        host.set_fqdn_hostname();
    }
    // The id replaces the field only when one could be read; otherwise agentId stays as
    // os_description left it.
    if (auto id = linux_survey::read_agent_id(root)) host.agentId = std::move(*id);
    return host;
}

void store_users(const DbHandle& db, const std::vector<UserItem>& users) {
    auto stored = client::stream_in(db, agent_types::survey::user::insert_temp_sql(),
                                    [&](Statement& st) -> StoreResult<void> {
                                        for (const auto& user : users) {
                                            // The first failed insert ends the loop and goes back
                                            // through stream_in to the log line below. The scan
                                            // itself carries on.
                                            if (auto r = agent_types::survey::user::insert_temp_user(user, st); !r)
                                                return r;
                                        }
                                        return {};
                                    });
    if (!stored) support::log::error(log_targets::kIncrementalScan, "{}", stored.error().display());
}

// Folds this run's temp rows into the permanent tables and drops the two temp
// tables it owns; memscan_temp is a full scan's and stays.
void fold_temp_tables(const DbHandle& db) {
    support::log::debug(kResultsTarget, "Pruning temporary data");
    // Pruning comes before merging, and within each of the two the users are handled only if the
    // events went well. A failed prune is logged and does not hold back the merge.
    auto pruned = agent_types::survey::event::prune_temp_events(db);
    if (pruned) pruned = agent_types::survey::user::prune_temp_users(db);
    if (!pruned) support::log::error(log_targets::kJobs, "Could not prune temp records: {}", pruned.error().display());

    support::log::debug(kResultsTarget, "Merging temporary data");
    auto merged = agent_types::survey::event::merge_temp_events(db);
    if (merged) merged = agent_types::survey::user::merge_temp_users(db);
    if (!merged) support::log::error(log_targets::kJobs, "Could not merge temp records: {}", merged.error().display());

    results::remove_temp_tables(db, client::INCREMENTAL_TEMP_TABLES);
}

// The upload after the approval; the stream's memory-scan position.
std::expected<std::int64_t, support::BoxedError> upload(results::SurveyOutput& output, std::int64_t memscan_start,
                                                        bool full_scan_seen, const std::optional<std::string>& scan_id,
                                                        flow::SharedApi& api, const DbHandle& db,
                                                        const RunSeams& seams) {
    support::log::info(log_targets::kJobs, "Sending results to server");
    // Filled in before the stream is built over `output`, which it and the request below both use
    // during the upload.
    output.info.scanId = scan_id;
    output.info.filesCreated = 0;
    output.info.filesUploaded = 0;

    results::IncrementalScanResults stream(output, db);
    if (auto kinds = stream.set_kinds(upload_part_kinds()); !kinds) return std::unexpected(kinds.error());
    // Has to be set before the upload starts: it is the id from which this run's memory findings
    // count as new.
    stream.set_memscan_start(memscan_start);
    // The request points at `output` and `api` instead of owning them, so both must stay alive
    // until the call returns.
    auto outcome = upload_survey_results(UploadRequest{
        .parts = parts_of(stream),
        .images = rts_image_queries(),
        .authenticator = output.info.authenticator,
        .scan_id = scan_id,
        .output = &output,
        .api = &api,
        .db = db,
        .look_ahead = seams.look_ahead,
    });
    if (!outcome.result) return std::unexpected(outcome.result.error());

    // Either test is enough. A full scan seen at the start of the run may have ended by now, and
    // another may have begun while this run waited for its approval.
    if (full_scan_seen || running_full_scans() > 0) {
        // Its survey still writes, uploads and merges these tables.
        support::log::debug(log_targets::kIncrementalScan, "A full scan is running; temporary tables left to it");
    } else {
        fold_temp_tables(db);
    }
    support::log::info(log_targets::kJobs, "Results sent, scan is complete");
    return stream.memscan_position();
}

// Moves the stored starting points on to what the server now has; other
// fields are kept as they are stored now, and an id never goes back.
void advance_state(const DbHandle& db, std::optional<std::int64_t> last_process, std::int64_t memscan_position) {
    // A field with no value takes the new one; otherwise the larger wins. Stored 120 with 100
    // offered stays 120, with 150 offered becomes 150.
    auto raise = [](std::optional<std::int64_t>& stored, std::int64_t value) {
        stored = stored ? std::max(*stored, value) : value;
    };
    auto saved = client::update_state(db, [&](agent_types::db::state::State& state) {
        // Empty when the run sent no process; the stored process id is then not touched, while the
        // memory-scan id is still raised.
        if (last_process) raise(state.last_rts_process_id, *last_process);
        raise(state.last_rts_memscan_id, memscan_position);
    });
    // The upload has already succeeded, so a failed save is only logged; the starting points stay
    // behind and the next run sends the same rows again.
    if (!saved) support::log::error(log_targets::kIncrementalScan, "{}", saved.error().display());
}

}  // namespace

ImageQueries rts_image_queries() {
    // json_extract raises an error on malformed JSON, so without the json_valid test one bad row
    // would fail the whole query. Several findings can share a sha256, hence the LIMIT 1 on the
    // image query.
    return {"SELECT sha256,json_extract(data, '$.md5'),json_extract(data, '$.sha1') FROM rts_memscan WHERE id > $1 "
            "AND json_valid(data) ORDER BY id ASC",
            "SELECT json_extract(data, '$.bytes') FROM rts_memscan WHERE sha256 = $1 AND json_valid(data) LIMIT 1",
            0};
}

std::optional<SurveyProcess> read_process_row(std::int64_t id, std::string_view data) {
    // With exceptions turned off, malformed text yields a discarded value, which is not an object
    // and so leaves at the next line.
    nlohmann::json value = nlohmann::json::parse(data, nullptr, false);
    if (!value.is_object()) return std::nullopt;
    // The table's id replaces any "id" inside the data. run later stores the id of the last
    // process as the starting point, so it has to be the row's own.
    value["id"] = id;
    std::size_t position = 0;
    return agent_types::survey::process::next_stored_process(std::span<const nlohmann::json>(&value, 1), position);
}

std::vector<UserItem> users_of(const std::vector<SurveyProcess>& processes, const std::optional<std::string>& hostname,
                               const support::HostRoot& root) {
    // The set both drops repeated pairs and fixes the order. Uids are compared as text, so "1000"
    // comes before "33".
    std::set<std::pair<std::string, std::string>> pairs;
    for (const auto& p : processes) {
        if (p.process.uid && p.process.owner) pairs.emplace(*p.process.uid, *p.process.owner);
    }
    // One resolver serves all the accounts of the run.
    const user_resolver::UserResolverState resolver(root);
    std::vector<UserItem> users;
    for (const auto& [uid, owner] : pairs) {
        const std::string_view text(owner);
        // "alice\CORP" gives the name "alice" and the domain "CORP", and a second "\" would end
        // the domain. For "root" there is no cut, so substr takes the whole text and the domain
        // stays absent.
        const auto first_cut = text.find('\\');
        auto user = UserItem::create();
        user.name = std::string(text.substr(0, first_cut));
        user.domain.reset();
        if (first_cut != std::string_view::npos) {
            const auto rest = text.substr(first_cut + 1);
            user.domain = std::string(rest.substr(0, rest.find('\\')));
        }
        auto admin = user_resolver::is_admin(resolver, owner);
        // Tried only when the first test gave no answer; a clear "not an administrator" is kept.
        // For the owner "alice\CORP" on host "web1" the second question is "web1\alice".
        if (!admin) admin = user_resolver::is_admin(resolver, hostname.value_or("") + "\\" + user.name);
        user.priv = admin ? (*admin ? 2 : 1) : 0;
        user.uid = uid;
        // Called last, once the name, domain, privilege and uid are in place.
        user.compute_ids();
        users.push_back(std::move(user));
    }
    return users;
}

std::expected<void, support::BoxedError> run(const std::optional<std::string>& api_url,
                                             const std::optional<std::string>& authenticator,
                                             const std::optional<std::string>& scan_id,
                                             const std::optional<flow::NodeLink>& link, flow::SharedApi& api,
                                             const DbHandle& db, const RunSeams& seams) {
    // Read before anything else, since upload needs to know of a full scan that was running at the
    // start even if it ends before the results are sent.
    const bool full_scan_seen = running_full_scans() > 0;
    // A failure here is logged and the run goes on.
    if (auto created = client::create_temp_tables(db); !created) {
        support::log::error(log_targets::kIncrementalScan, "{}", created.error().display());
    }
    // Without a State row nothing is saved at the end, and every row goes.
    const auto state = client::load_state(db);
    // With -1 the condition "id > start" lets through ids from 0 up, so a missing State row or an
    // unset field means a run from the beginning.
    const std::int64_t process_start = state ? state->last_rts_process_id.value_or(-1) : -1;
    const std::int64_t memscan_start = state ? state->last_rts_memscan_id.value_or(-1) : -1;

    results::SurveyOutput output;
    output.info = results::SurveyInfo::create();
    output.info.authenticator = authenticator;
    output.info.surveyVersion = std::string(kSurveyVersion);
    output.processes = fetch_processes(db, process_start, seams.max_process_data_bytes);
    output.host = describe_host(api_url, seams.root);

    // Needs both the processes and the host description: users_of falls back on the hostname when
    // an owner alone gives no answer.
    const auto users = users_of(output.processes, output.host.hostname, seams.root);
    if (!users.empty()) {
        support::log::debug(log_targets::kIncrementalScan, "Found {} new users via process execution", users.size());
    }
    store_users(db, users);

    for (const auto& p : output.processes) {
        if (auto script = agent_types::survey::script::detect_script(p)) output.scripts.push_back(std::move(*script));
    }
    // The level is tested first so that the counting query runs only when its line will be
    // written.
    if (support::log::enabled(support::log::Level::Debug, log_targets::kIncrementalScan)) {
        support::log::debug(log_targets::kIncrementalScan, "Found {} new processes, {} new injects, {} new users",
                            output.processes.size(), count_new_memscans(db, memscan_start), users.size());
    }

    // Without approval the run ends as a success with nothing uploaded. The starting points have
    // not moved, so the same rows are gathered again next time.
    if (!wait_for_upload_approval(link, true)) {
        support::log::error(log_targets::kIncrementalScan, "Cannot wait for upload authorization");
        return {};
    }
    support::log::debug(log_targets::kIncrementalScan, "Uploading RTS results!");
    auto position = upload(output, memscan_start, full_scan_seen, scan_id, api, db, seams);
    if (!position) {
        const std::string text = position.error().display();
        support::log::error(log_targets::kIncrementalScan, "Unable to upload scan results: {}", text);
        send_or_log(link, InspectionEvent::error("Unable to upload scan results: " + text));
        return std::unexpected(position.error());
    }
    if (state) {
        std::optional<std::int64_t> last_process;
        // The list is in ascending id order, so the last entry has the highest id sent. If the
        // byte cap stopped the listing after id 40, 40 is stored and the next run starts with the
        // rows left behind.
        if (!output.processes.empty()) last_process = output.processes.back().id;
        advance_state(db, last_process, *position);
    }
    // Sent after the starting points are stored, so whoever receives it can take the run as over.
    send_or_log(link, InspectionEvent::finished());
    return {};
}

void thread_main(IncrementalTask task, const RunSeams& seams) {
    // The link is moved out of the task and run gets a clone, which leaves this one usable for the
    // failure signal below.
    const std::optional<flow::NodeLink> link(std::move(task.link));
    auto ran = run(task.api_url, task.authenticator, task.scan_id, flow::NodeLink::clone(link), *task.api, task.db,
                   seams);
    if (ran) return;
    const std::string text = "Could not collect and send RTS data: " + ran.error().display();
    support::log::error(log_targets::kIncrementalScan, "{}", text);
    send_or_log(link, InspectionEvent::error(text));
}

// The temporary RunSeams lives until the call returns, so the reference taken by the other
// overload stays valid for the whole run.
void thread_main(IncrementalTask task) { thread_main(std::move(task), RunSeams{}); }

}  // namespace agent::jobs::incremental_scan
