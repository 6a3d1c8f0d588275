#pragma once
// The upload of a finished survey: every part of a results stream through the
// server's upload addresses, then the memory images the server asks for, then
// the manifest. One sequence serves the full and the incremental scan; each
// gives its own stream and image queries.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/flow/agent_flow.hpp"
#include "agent_types/db/handle.hpp"
#include "agent_types/db/store_error.hpp"
#include "agent_types/signals.hpp"
#include "agent_types/survey/results.hpp"
#include "support/error.hpp"

namespace agent::jobs {

// Where the parts come from. `next_part` is called from one thread at a time
// (not always the caller's); `error` is read once the walk has ended.
struct PartStream {
    std::function<std::optional<agent_types::survey::results::ResultsPart>()> next_part;
    std::function<std::optional<agent_types::db::StoreError>()> error;
};
// A stream that borrows `results` (which must outlive the upload).
PartStream parts_of(agent_types::survey::results::SurveyResults& results);
PartStream parts_of(agent_types::survey::results::IncrementalScanResults& results);

// The query listing (sha256, md5, sha1) of the memory images and the one
// reading one image's Base64 bytes by ?1 = sha256. With `list_bound`, the
// list query takes it as ?1.
struct ImageQueries {
    std::string list_sql;
    std::string image_sql;
    std::optional<std::int64_t> list_bound;
};
// The full scan's queries on memscan_temp; rows whose data is not JSON are
// left out of both.
ImageQueries temp_image_queries();

// How far part production may run ahead of the uploads. Tests shrink it.
struct LookAhead {
    // Threads producing and compressing parts; 0: min(online CPUs, 4).
    std::size_t workers = 0;
    // Parts held ahead of the one being uploaded, finished or being
    // compressed. One is always allowed.
    std::size_t max_parts = 4;
    // Uncompressed bytes of the parts held ahead: another part is taken
    // from the stream only while they stay below this.
    std::size_t max_bytes = 16u << 20;
};

struct UploadRequest {
    PartStream parts;
    ImageQueries images;
    // Without an authenticator no metadata header is sent.
    std::optional<std::string> authenticator;
    std::optional<std::string> scan_id;
    // The findings: the manifest is built from them, after their info has
    // been given the two counts.
    agent_types::survey::results::SurveyOutput* output = nullptr;
    flow::SharedApi* api = nullptr;
    agent_types::db::DbHandle db;
    LookAhead look_ahead;
};

// What reached the server.
struct DeliveryReport {
    // Parts handled (those that did not end the sequence), and those stored.
    std::uint64_t files_created = 0;
    std::uint64_t files_uploaded = 0;
    // Every stored part's file name in upload order, script and filerep ones
    // included.
    std::vector<std::string> uploaded;
    // The manifest's "files": `uploaded` without the script and filerep names.
    std::vector<std::string> listed;
    // The kinds with at least one part that was not stored.
    std::set<agent_types::survey::SurveyItemKind> failed_kinds;
    // SHA-256 texts of the images the server asked for and did not get: a
    // refused upload, or an image that could not be read back whole.
    std::vector<std::string> undelivered_images;
    // The image address request failed or its reply was unusable: no image
    // was sent.
    bool image_addresses_failed = false;
    // The manifest was stored.
    bool manifest_sent = false;
};

struct UploadOutcome {
    DeliveryReport report;
    // An error ended the sequence early (a required part, the walk's store
    // failure, an image that cannot be read, a transport failure of an image,
    // the manifest's value).
    std::expected<void, support::BoxedError> result;
};

// The upload sequence. Log lines under target agent::jobs.
[[nodiscard]] UploadOutcome upload_survey_results(UploadRequest request);

// The kinds of a scan's parts in walk order: every kind but the raw memory
// images, which go through their own request.
std::vector<agent_types::survey::SurveyItemKind> upload_part_kinds();

// A part is required when its failure ends the scan.
bool is_required_part(std::string_view file_name);

// The stored object counts whatever the server answers to its upload notice;
// an answer outside 200-299 is logged under `target` as WARN "Server answered
// the upload notice for <name> with status <status>".
void warn_upload_notice(std::string_view target, std::string_view name, const api::Reply& notice);

}  // namespace agent::jobs
