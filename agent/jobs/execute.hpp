#pragma once
// Carrying out one job for the dispatcher of the service loop: the kinds that
// run on the loop's thread, and the threads of the others with what each is
// given. Every kind has its final signature here.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "agent/config/agent_config.hpp"
#include "agent/db/database.hpp"
#include "agent/flow/agent_flow.hpp"
#include "agent/flow/nodes.hpp"
#include "agent/jobs/agent_job.hpp"
#include "agent_types/options.hpp"
#include "support/error.hpp"
#include "support/host.hpp"

namespace agent::jobs {

using SharedApiPtr = std::shared_ptr<flow::SharedApi>;
using ActivityPtr = std::shared_ptr<flow::JobActivity>;
using agent_types::db::DbHandle;

// Runs `job`: registration, file retrieval, uninstall, install and fetch-logs
// on the calling thread; full scans ("scan"), incremental scans
// ("incremental"), responses ("response") and the self-update (unnamed) on a
// thread of their own, returning at once. The failure is the text of the
// error that ended the job. A thread that cannot start is logged (ERROR, the
// system's text, under the kind's target) and ends the job (`end_job()`, or
// the update's end notice); `execute` then succeeds.
[[nodiscard]] std::expected<void, std::string> execute(AgentJob job, config::AgentConfig config, flow::NodeLink link,
                                                       SharedApiPtr api, std::optional<DbHandle> db,
                                                       ActivityPtr activity);

// Test seam: while set, every job thread fails to start with this error, as
// when the system has no resources left for a thread. Nothing: real starts.
void override_thread_start_failure(std::optional<std::errc> error);

// The survey options of a scan job: no "options" gives the survey
// sub-command's defaults; otherwise every step not asked for is off.
[[nodiscard]] agent_types::options::SurveyOptions survey_options_from_scan(const ScanJob& job);

namespace register_job {
// Registration after HTTP 401 (the namespace `register` is a keyword in C++).
// The host's description and the service removal go through `root`.
[[nodiscard]] std::expected<void, std::string> run(const config::AgentConfig& config, flow::SharedApi& api,
                                                   const support::HostRoot& root = support::HostRoot::real());
}  // namespace register_job

namespace uninstall {
// As a service: starts the own executable with "--uninstall" and returns;
// otherwise deletes the agent's files and ends the process with status 0.
[[nodiscard]] std::expected<void, std::string> run(const UninstallJob& job, const config::AgentConfig& config);
}  // namespace uninstall

namespace file_retrieval {
// Sends the file the job names to the server's storage once it matches the
// job's SHA-256, and gives the job's retrieval slot back on every path. A
// file that fails the check is reported with failjob and ends the job with
// success; an upload that fails is reported with failjob after completejob
// and ends the job with its text.
[[nodiscard]] std::expected<void, std::string> run(const FileRetrievalJob& job, const flow::NodeLink& link,
                                                   flow::SharedApi& api);

// The bytes of a file that matched its job's SHA-256, and the Base64 of their
// MD5 for the upload's Content-MD5.
struct VerifiedFile {
    std::string bytes;
    std::string content_md5;
};
// Opens the job's path once under `root` (FIFOs, sockets and devices are
// refused without being opened), reads it to its end (at most
// `job_bytes_cap()` bytes: "File too large" past it) and checks its SHA-256
// against the job's, both lower-cased. The failure is the text the server
// gets: "No file path provided", "Hashes do not match" (also without a
// "sha256") or the open or read error's text.
[[nodiscard]] std::expected<VerifiedFile, std::string> verify_file(
    const FileRetrievalJob& job, const support::HostRoot& root = support::HostRoot::real());
// Takes the client lock and posts failjob {"message": text}.
[[nodiscard]] std::expected<void, support::BoxedError> fail_job(std::string_view id, std::string_view text,
                                                                flow::SharedApi& api);
}  // namespace file_retrieval

namespace fetch_logs {
// Never fails towards its caller.
void run(const FetchLogsJob& job, const config::AgentConfig& config, flow::SharedApi& api);
// Takes the client lock and posts failjob with no body, so the server gets
// {"message":"job complete"}; a failure is only logged.
void fail_job(std::string_view id, flow::SharedApi& api);
// The log archive: `directory`'s tree as a GNU tar, gzip'd at level 6, every
// name under `id` + "/". Links are followed only as far as is safe (a linked
// directory gets its entry without contents; a link owned by neither this
// process's user nor its directory's owner is left out); fifos and devices
// get their entries and are never opened; a socket fails the archive. More
// than `cap` compressed bytes fail it with "log archive larger than <cap> bytes".
[[nodiscard]] std::expected<std::string, support::BoxedError> archive(const std::filesystem::path& directory,
                                                                     std::string_view id, std::uint64_t cap);
}  // namespace fetch_logs

namespace install {
// Installs the service, hands the database over, reports the outcome, removes
// the temporary run's own files and ends the process with status 0. As the
// installed service it refuses (the report says so) and returns success.
// Host paths of the installation go through `root`.
[[nodiscard]] std::expected<void, std::string> run(const InstallJob& job, const config::AgentConfig& config,
                                                   flow::SharedApi& api,
                                                   const support::HostRoot& root = support::HostRoot::real());
}  // namespace install

namespace scan {
// What the scan thread owns.
struct ScanTask {
    // Carries the job's survey options in `options.survey`.
    config::AgentConfig config;
    flow::NodeLink link;
    std::optional<std::string> authenticator;
    std::optional<std::string> scan_id;
    bool differential = true;
    std::optional<DbHandle> db;
    SharedApiPtr api;
};
void thread_main(ScanTask task);
}  // namespace scan

namespace incremental_scan {
struct IncrementalTask {
    // The job's id (the dispatcher reports the job before it runs).
    std::string id;
    std::optional<std::string> api_url;
    std::optional<std::string> authenticator;
    std::optional<std::string> scan_id;
    flow::NodeLink link;
    SharedApiPtr api;
    DbHandle db;
};
void thread_main(IncrementalTask task);
}  // namespace incremental_scan

namespace response {
struct ResponseTask {
    ResponseJob job;
    config::AgentConfig config;
    flow::NodeLink link;
    SharedApiPtr api;
    std::optional<DbHandle> db;
};
void thread_main(ResponseTask task);
}  // namespace response

namespace evergreen {
// The self-update to `version`. When it ends without handing over to a new
// executable it leaves the end notice in `activity`. The service manager's
// commands go through `root`.
void thread_main(config::AgentConfig config, SharedApiPtr api, std::string version, ActivityPtr activity,
                 const support::HostRoot& root = support::HostRoot::real());
}  // namespace evergreen

// The worker's half of the upload hand-shake: tells the loop the results are
// ready and waits (polling every 50 ms, without limit) for PerformUpload
// (true) or Stop (false, after sending Finished). Without a link: true at once.
[[nodiscard]] bool wait_for_upload_approval(const std::optional<flow::NodeLink>& link, bool rts);

}  // namespace agent::jobs
