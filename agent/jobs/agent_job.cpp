/*
 * Turns a heartbeat reply, an HTTP status and a body, into typed jobs or one parse error.
 * jobs_from_reply guards read_reply against exceptions; read_reply parses the body, lets the
 * status decide, and hands the elements of "jobs" to parse_job, which picks a record reader by the
 * element's "type". Record readers pair a table of field names with a callback that acts on the
 * field's index, so table order and callback must change together. Field errors travel up as
 * ReadError until to_job wraps them in a JobParseError.
 */
#include "agent/jobs/agent_job.hpp"

#include <array>
#include <exception>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "agent/api/json_reply.hpp"
#include "support/io_error.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace agent::jobs {

// The readers stay in a namespace of their own, apart from the other job code.
namespace job_json {
namespace {

constexpr std::string_view LOG_TARGET = "agent::jobs";

namespace json = agent_types::json;
using json::FieldSpec;
using json::ReadError;
using json::Value;
using FieldResult = std::expected<void, ReadError>;

// ---- Field readers ---------------------------------------------------------------
// Each stores a checked value into its field and hands back the reader's error.

FieldResult put_text(const Value& v, std::string& out) {
    auto text = json::read_string(v);
    if (!text) return std::unexpected(text.error());
    out = std::move(*text);
    return {};
}

// The result replaces whatever `out` held; on an error `out` is left untouched.
FieldResult put_optional_text(const Value& v, std::optional<std::string>& out) {
    auto text = json::read_optional(v, json::read_string);
    if (!text) return std::unexpected(text.error());
    out = std::move(*text);
    return {};
}

FieldResult put_optional_flag(const Value& v, std::optional<bool>& out) {
    auto flag = json::read_optional(v, json::read_bool);
    if (!flag) return std::unexpected(flag.error());
    out = *flag;
    return {};
}

FieldResult put_optional_count(const Value& v, std::optional<std::uint64_t>& out) {
    auto count = json::read_optional(v, json::read_u64);
    if (!count) return std::unexpected(count.error());
    out = *count;
    return {};
}

// Any JSON value, kept as it came; null is none.
FieldResult put_optional_any(const Value& v, std::optional<nlohmann::json>& out) {
    if (v.is_null()) {
        out.reset();
    } else {
        // nlohmann::json owns its data, so the stored value outlives the parsed body that `v`
        // belongs to.
        out = json::to_nlohmann(v);
    }
    return {};
}

// A nested record: null is none, otherwise read by `read`.
template <class T, class Read>
FieldResult put_optional_record(const Value& v, std::optional<T>& out, Read read) {
    // Null is tested before `read` runs, so "options": null clears the field and never reaches the
    // struct reader, whose error would fail the whole job.
    if (v.is_null()) {
        out.reset();
        return {};
    }
    auto record = read(v);
    if (!record) return std::unexpected(record.error());
    out = std::move(*record);
    return {};
}

// Reads one record of type T named `name` (e.g. "struct ScanJob") from `v`;
// `put(record, index, value)` fills the field at `index` of `fields`.
template <class T, std::size_t N, class Put>
std::expected<T, ReadError> read_record(const Value& v, std::string_view name, const std::array<FieldSpec, N>& fields,
                                        bool allow_array, Put put) {
    // Starts with empty strings and empty optionals, so a field for which `put` is not called
    // stays empty.
    T record{};
    // The reader reports only success or the error; the data arrives through the lambda, which
    // writes into `record` by reference. After an error the half-filled record is dropped.
    auto read = json::read_struct(v, name, fields, allow_array,
                                  [&](std::size_t index, const Value& value) { return put(record, index, value); });
    if (!read) return std::unexpected(read.error());
    return record;
}

// ---- The records, fields in table (array) order ---------------------------------------

std::expected<ScanOptions, ReadError> read_scan_options(const Value& v) {
    // A name's position here is the index the callback receives: "process" is 0, "events" is 10
    // and "max_extension_run_time" is 11.
    static constexpr std::array<FieldSpec, 12> fields{{{"process"},
                                                        {"module"},
                                                        {"driver"},
                                                        {"memory"},
                                                        {"account"},
                                                        {"artifact"},
                                                        {"autostart"},
                                                        {"application"},
                                                        {"hook"},
                                                        {"network"},
                                                        {"events"},
                                                        {"max_extension_run_time"}}};
    // Array input is allowed for this record and for ExtensionVersion. The job records pass false,
    // as parse_job has to find a "type" member in an object first.
    return read_record<ScanOptions>(v, "struct ScanOptions", fields, true,
                                    [](ScanOptions& o, std::size_t i, const Value& value) -> FieldResult {
                                        // The pointers stand in table order, so index 8, "hook",
                                        // reaches flags[8], which is &o.hook. The eleven flags
                                        // take 0 to 10 and index 11 falls through to the count. A
                                        // new flag must go in at the same place in both lists,
                                        // ahead of the count.
                                        std::optional<bool>* const flags[] = {
                                            &o.process,  &o.module,    &o.driver,      &o.memory,
                                            &o.account,  &o.artifact,  &o.autostart,   &o.application,
                                            &o.hook,     &o.network,   &o.events,
                                        };
                                        if (i < std::size(flags)) return put_optional_flag(value, *flags[i]);
                                        return put_optional_count(value, o.max_extension_run_time);
                                    });
}

std::expected<ExtensionVersion, ReadError> read_extension_version(const Value& v) {
    static constexpr std::array<FieldSpec, 3> fields{{{"args"}, {"globals"}, {"body"}}};
    return read_record<ExtensionVersion>(v, "struct ExtensionVersion", fields, true,
                                         [](ExtensionVersion& e, std::size_t i, const Value& value) -> FieldResult {
                                             // The default case is index 2, "body". A field added
                                             // to the table needs a case of its own, or its value
                                             // would be read as text into `body`.
                                             switch (i) {
                                                 case 0: return put_optional_any(value, e.args);
                                                 case 1: return put_optional_any(value, e.globals);
                                                 default: return put_optional_text(value, e.body);
                                             }
                                         });
}

std::expected<ScanJob, ReadError> read_scan_job(const Value& v) {
    static constexpr std::array<FieldSpec, 5> fields{
        {{"id", true}, {"scanId"}, {"options"}, {"authenticator"}, {"differential"}}};
    return read_record<ScanJob>(v, "struct ScanJob", fields, false,
                                [](ScanJob& j, std::size_t i, const Value& value) -> FieldResult {
                                    switch (i) {
                                        case 0: return put_text(value, j.id);
                                        case 1: return put_optional_text(value, j.scan_id);
                                        // The nested record is read by read_scan_options, and an
                                        // error inside it fails the whole scan job.
                                        case 2: return put_optional_record(value, j.options, read_scan_options);
                                        case 3: return put_optional_text(value, j.authenticator);
                                        default: return put_optional_flag(value, j.differential);
                                    }
                                });
}

std::expected<IncrementalScanJob, ReadError> read_incremental_scan_job(const Value& v) {
    static constexpr std::array<FieldSpec, 5> fields{
        {{"id", true}, {"scanId"}, {"authenticator"}, {"lastProcessItem"}, {"lastMemscanItem"}}};
    return read_record<IncrementalScanJob>(v, "struct IncrementalScanJob", fields, false,
                                           [](IncrementalScanJob& j, std::size_t i, const Value& value) -> FieldResult {
                                               switch (i) {
                                                   case 0: return put_text(value, j.id);
                                                   case 1: return put_optional_text(value, j.scan_id);
                                                   case 2: return put_optional_text(value, j.authenticator);
                                                   case 3: return put_optional_count(value, j.last_process_item);
                                                   default: return put_optional_count(value, j.last_memscan_item);
                                               }
                                           });
}

std::expected<FileRetrievalJob, ReadError> read_file_retrieval_job(const Value& v) {
    static constexpr std::array<FieldSpec, 6> fields{
        {{"id", true}, {"path"}, {"authenticator"}, {"md5"}, {"sha1"}, {"sha256"}}};
    return read_record<FileRetrievalJob>(v, "struct FileRetrievalJob", fields, false,
                                         [](FileRetrievalJob& j, std::size_t i, const Value& value) -> FieldResult {
                                             // The pointers leave out "id", which is a plain
                                             // string and not an optional, so they sit one place
                                             // before the table: "sha256" is index 5 and goes to
                                             // texts[4].
                                             std::optional<std::string>* const texts[] = {
                                                 &j.path, &j.authenticator, &j.md5, &j.sha1, &j.sha256,
                                             };
                                             if (i == 0) return put_text(value, j.id);
                                             return put_optional_text(value, *texts[i - 1]);
                                         });
}

// UninstallJob, InstallJob, FetchLogsJob: the id alone.
template <class T>
std::expected<T, ReadError> read_id_job(const Value& v, std::string_view name) {
    // With a single entry the index carries no information, so the callback ignores it and writes
    // to `id`.
    static constexpr std::array<FieldSpec, 1> fields{{{"id", true}}};
    return read_record<T>(v, name, fields, false,
                          [](T& j, std::size_t, const Value& value) { return put_text(value, j.id); });
}

std::expected<ResponseJob, ReadError> read_response_job(const Value& v) {
    // The one job table that lists "type", so this record keeps the text that parse_job chose the
    // reader by.
    static constexpr std::array<FieldSpec, 7> fields{{{"id", true},
                                                       {"type"},
                                                       {"authenticator"},
                                                       {"extensionId"},
                                                       {"extensionResponseId"},
                                                       {"extensionVersionId"},
                                                       {"extensionVersion"}}};
    return read_record<ResponseJob>(
        v, "struct ResponseJob", fields, false, [](ResponseJob& j, std::size_t i, const Value& value) -> FieldResult {
            // Covers indices 1 to 5, shifted by one: "extensionVersionId" is index 5 and goes to
            // texts[4]. Indices 0 and 6 must be handled before the lookup, because i - 1 would
            // wrap around for 0 and give 5, one past the end, for 6.
            std::optional<std::string>* const texts[] = {
                &j.type, &j.authenticator, &j.extension_id, &j.extension_response_id, &j.extension_version_id,
            };
            if (i == 0) return put_text(value, j.id);
            if (i == 6) return put_optional_record(value, j.extension_version, read_extension_version);
            return put_optional_text(value, *texts[i - 1]);
        });
}

// Wraps a record reader's result into a job.
template <class T>
std::expected<AgentJob, JobParseError> to_job(std::expected<T, ReadError> record) {
    if (!record) return std::unexpected(JobParseError::json(std::move(record.error())));
    return AgentJob(std::move(*record));
}

// The last member named `key` of an object, as a general JSON reader keeps it.
const Value* last_member(const Value& object, std::string_view key) {
    // Null for anything but an object lets callers ask for a member without checking the kind
    // first; a body that is a bare array simply has no "jobs".
    if (object.kind() != Value::Kind::Object) return nullptr;
    const Value* found = nullptr;
    // The loop runs to the end instead of stopping at the first match, so with "jobs" given twice
    // the second one counts. The pointer refers into `object` and must not outlive it.
    for (const auto& m : object.members()) {
        if (m.key == key) found = &m.value;
    }
    return found;
}

bool holds_uninstall(const std::vector<AgentJob>& jobs) {
    for (const auto& job : jobs) {
        if (job.kind() == AgentJob::Kind::Uninstall) return true;
    }
    return false;
}

// The body is parsed before the status is looked at, so that "monitored" can be reported with 204,
// 401, 402 and 502 too. The parse error is kept in `parsed` and becomes the result only on a 200.
std::expected<JobsReply, JobParseError> read_reply(std::uint32_t status, std::string_view body,
                                                   bool versioning_allowed, std::string_view own_version) {
    support::log::trace(LOG_TARGET, "Response code from server: {}", status);

    // The body as JSON, when it is UTF-8 JSON at all.
    auto parsed = [&]() -> std::expected<Value, ReadError> {
        // Checked ahead of the parser so that a body with broken encoding is reported with the I/O
        // error's own text.
        if (!support::is_valid_utf8(body)) {
            return std::unexpected(ReadError(support::IoError::invalid_utf8().display()));
        }
        return json::parse(body, api::MAX_JSON_DEPTH);
    }();

    JobsReply reply;
    // A failed parse is passed over here and leaves `monitored` unset. So does a value of another
    // kind: "monitored": "yes" counts as absent, not as an error.
    if (parsed) {
        if (const Value* monitored = last_member(*parsed, "monitored");
            monitored != nullptr && monitored->kind() == Value::Kind::Bool) {
            reply.monitored = monitored->as_bool();
        }
    }

    // 204, 402 and 502 give an empty job list even when the body is not JSON. 401 gives exactly
    // one registration job, whatever the body lists. Another status, such as 500, is an error, and
    // a "monitored" value already read is lost with it.
    switch (status) {
        case 200: break;
        case 204:
        case 402:
        case 502: return reply;
        case 401: reply.jobs.emplace_back(RegistrationJob{}); return reply;
        default: return std::unexpected(JobParseError::invalid_response(status));
    }

    if (!versioning_allowed) support::log::trace(LOG_TARGET, "Skipping agent update due to configuration settings");
    // From here on `parsed` holds a value, which the dereferences below rely on.
    if (!parsed) return std::unexpected(JobParseError::json(std::move(parsed.error())));

    // The list is all or nothing: the first job that fails fails it.
    std::optional<JobParseError> list_error;
    // A missing "jobs", or one that is not an array, means an empty list and not an error.
    if (const Value* jobs = last_member(*parsed, "jobs"); jobs != nullptr && jobs->kind() == Value::Kind::Array) {
        reply.jobs.reserve(jobs->items().size());
        for (const Value& item : jobs->items()) {
            auto job = parse_job(item);
            if (!job) {
                // The error is held back instead of returned, because the update gate below still
                // has to run. If the second of three jobs is bad, the first is dropped and the
                // third is not parsed.
                list_error = std::move(job.error());
                reply.jobs.clear();
                break;
            }
            reply.jobs.push_back(std::move(*job));
        }
    }

    // The self-update gate: a list holding an uninstall is never replaced.
    if (versioning_allowed && (list_error || !holds_uninstall(reply.jobs))) {
        const Value* announced = last_member(*parsed, "agentVersion");
        // Only inequality counts, with no notion of newer or older, and the comparison is exact,
        // so a difference in letter case is another version too. A missing or non-string
        // "agentVersion" announces nothing.
        if (announced != nullptr && announced->kind() == Value::Kind::String && announced->as_string() != own_version) {
            // The other jobs of this reply are discarded, so the update stands alone in the list.
            reply.jobs.clear();
            reply.jobs.emplace_back(UpdateJob{announced->as_string()});
            return reply;
        }
    }
    // Reached only when no update took the list's place.
    if (list_error) return std::unexpected(std::move(*list_error));
    return reply;
}

}  // namespace
}  // namespace job_json

// `if constexpr` is needed because RegistrationJob and UpdateJob have no `id` member, and a plain
// `if` would not compile for them. decay_t strips the const reference from the visitor's argument;
// without it neither comparison could match. A new record type without an `id` needs its own
// branch.
std::string AgentJob::id() const {
    return std::visit(
        [](const auto& record) -> std::string {
            using T = std::decay_t<decltype(record)>;
            if constexpr (std::is_same_v<T, RegistrationJob>) {
                return "Not Implemented Yet";
            } else if constexpr (std::is_same_v<T, UpdateJob>) {
                return {};
            } else {
                return record.id;
            }
        },
        record_);
}

// Has no default label, so a compiler that checks switches over enums can point out a new Kind
// without a text.
std::string AgentJob::display_name() const {
    switch (kind()) {
        case Kind::FullScan: return fmt::format("Full Scan ({})", id());
        case Kind::IncrementalScan: return fmt::format("Incremental Scan ({})", id());
        case Kind::Registration: return "Registration Request";
        case Kind::FileRetrieval: return fmt::format("File Retrieval ({})", id());
        case Kind::Uninstall: return fmt::format("Uninstall Request ({})", id());
        case Kind::Install: return fmt::format("Install Request ({})", id());
        case Kind::Update: return "Updating Agent";
        case Kind::FetchLogs: return "Fetching Logs";
        case Kind::Response: return fmt::format("Response ({})", id());
    }
    // Reached only if kind() matches no enumerator, as for a variant left valueless by an
    // exception.
    return {};
}

// Looks at the object twice: first for its "type" alone, then in full by the reader that type
// selects.
std::expected<AgentJob, JobParseError> parse_job(const agent_types::json::Value& value) {
    using agent_types::json::Value;
    if (value.kind() != Value::Kind::Object) return std::unexpected(JobParseError::no_job_type());
    // A repeated "type" names the kind by its last value (the response
    // job's reader then refuses the repetition).
    const Value* type = job_json::last_member(value, "type");
    // A missing "type" and one that is not a string give the same error.
    if (type == nullptr || type->kind() != Value::Kind::String) return std::unexpected(JobParseError::no_job_type());
    const std::string& name = type->as_string();
    // Names are compared exactly, so "Scan" is an invalid type. Registration and update have no
    // name here: read_reply makes those jobs itself, and an element of "jobs" cannot ask for them.
    if (name == "scan") return job_json::to_job(job_json::read_scan_job(value));
    if (name == "rts") return job_json::to_job(job_json::read_incremental_scan_job(value));
    if (name == "file-retrieval") return job_json::to_job(job_json::read_file_retrieval_job(value));
    if (name == "uninstall") return job_json::to_job(job_json::read_id_job<UninstallJob>(value, "struct UninstallJob"));
    if (name == "install") return job_json::to_job(job_json::read_id_job<InstallJob>(value, "struct InstallJob"));
    if (name == "fetch-logs") {
        return job_json::to_job(job_json::read_id_job<FetchLogsJob>(value, "struct FetchLogsJob"));
    }
    if (name == "response") return job_json::to_job(job_json::read_response_job(value));
    return std::unexpected(JobParseError::invalid_type(name));
}

std::expected<JobsReply, JobParseError> jobs_from_reply(std::uint32_t status, std::string_view body,
                                                        bool versioning_allowed, std::string_view own_version) {
    // A reply too big for memory is a body that cannot be read, like any
    // other malformed one.
    try {
        return job_json::read_reply(status, body, versioning_allowed, own_version);
    } catch (const std::exception& e) {
        // Building the error text may need memory and throw again, for instance after a bad_alloc.
        // The inner handler then falls back to an error without a text, which keeps the promise
        // not to throw.
        try {
            return std::unexpected(JobParseError::json(agent_types::json::ReadError(e.what())));
        } catch (const std::exception&) {
            return std::unexpected(JobParseError::json());
        }
    }
}

}  // namespace agent::jobs
