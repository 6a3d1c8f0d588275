#pragma once
// The jobs a heartbeat reply asks for: the records the server sends, the
// in-memory job, and the reading of one job object and of a whole reply.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/jobs/job_parse_error.hpp"
#include "agent_types/json/reader.hpp"

namespace agent::jobs {

// The survey steps a scan job asks for; a step whose flag is not true is
// switched off (see `survey_options_from_scan`). Array form: the twelve
// values in this order.
struct ScanOptions {
    std::optional<bool> process;
    std::optional<bool> module;
    std::optional<bool> driver;
    std::optional<bool> memory;
    std::optional<bool> account;
    std::optional<bool> artifact;
    std::optional<bool> autostart;
    std::optional<bool> application;
    std::optional<bool> hook;
    std::optional<bool> network;
    std::optional<bool> events;
    std::optional<std::uint64_t> max_extension_run_time;  // "max_extension_run_time", seconds

    friend bool operator==(const ScanOptions&, const ScanOptions&) = default;
};

// "type" "scan".
struct ScanJob {
    std::string id;
    std::optional<std::string> scan_id;  // "scanId"
    std::optional<ScanOptions> options;
    std::optional<std::string> authenticator;
    // Absent counts as true.
    std::optional<bool> differential;

    friend bool operator==(const ScanJob&, const ScanJob&) = default;
};

// "type" "rts".
struct IncrementalScanJob {
    std::string id;
    std::optional<std::string> scan_id;             // "scanId"
    std::optional<std::string> authenticator;
    std::optional<std::uint64_t> last_process_item;  // "lastProcessItem": checked only
    std::optional<std::uint64_t> last_memscan_item;  // "lastMemscanItem": checked only

    friend bool operator==(const IncrementalScanJob&, const IncrementalScanJob&) = default;
};

// "type" "file-retrieval".
struct FileRetrievalJob {
    std::string id;
    std::optional<std::string> path;  // the file's path, as sent
    std::optional<std::string> authenticator;
    std::optional<std::string> md5;   // checked only
    std::optional<std::string> sha1;  // checked only
    std::optional<std::string> sha256;

    friend bool operator==(const FileRetrievalJob&, const FileRetrievalJob&) = default;
};

// "type" "uninstall", "install", "fetch-logs": the id alone.
struct UninstallJob {
    std::string id;
    friend bool operator==(const UninstallJob&, const UninstallJob&) = default;
};
struct InstallJob {
    std::string id;
    friend bool operator==(const InstallJob&, const InstallJob&) = default;
};
struct FetchLogsJob {
    std::string id;
    friend bool operator==(const FetchLogsJob&, const FetchLogsJob&) = default;
};

// The script of a response job. Array form: args, globals, body.
struct ExtensionVersion {
    std::optional<nlohmann::json> args;     // any JSON; null is none
    std::optional<nlohmann::json> globals;  // any JSON; null is none
    std::optional<std::string> body;

    friend bool operator==(const ExtensionVersion&, const ExtensionVersion&) = default;
};

// "type" "response".
struct ResponseJob {
    std::string id;
    std::optional<std::string> type;  // the object's own "type": "response"
    std::optional<std::string> authenticator;
    std::optional<std::string> extension_id;           // "extensionId"
    std::optional<std::string> extension_response_id;  // "extensionResponseId"
    std::optional<std::string> extension_version_id;   // "extensionVersionId"
    std::optional<ExtensionVersion> extension_version;  // "extensionVersion"

    friend bool operator==(const ResponseJob&, const ResponseJob&) = default;
};

// Made by the heartbeat on HTTP 401.
struct RegistrationJob {
    friend bool operator==(const RegistrationJob&, const RegistrationJob&) = default;
};

// Made by the heartbeat when the server announces another agent version; it
// carries that version so the update can check what it installs against it.
struct UpdateJob {
    std::string version;
    friend bool operator==(const UpdateJob&, const UpdateJob&) = default;
};

class AgentJob {
public:
    // The kinds, numbered as the variant's alternatives.
    enum class Kind {
        FullScan = 0,
        IncrementalScan = 1,
        Registration = 2,
        FileRetrieval = 3,
        Uninstall = 4,
        Install = 5,
        Update = 6,
        FetchLogs = 7,
        Response = 8,
    };
    using Record = std::variant<ScanJob, IncrementalScanJob, RegistrationJob, FileRetrievalJob, UninstallJob,
                                InstallJob, UpdateJob, FetchLogsJob, ResponseJob>;

    AgentJob(Record record) : record_(std::move(record)) {}

    Kind kind() const { return static_cast<Kind>(record_.index()); }
    const Record& record() const { return record_; }
    Record& record() { return record_; }
    // The record of kind T (the caller checked the kind).
    template <class T>
    const T& as() const {
        return std::get<T>(record_);
    }

    // The record's "id"; "Not Implemented Yet" for a registration, "" for an update.
    std::string id() const;
    // "Full Scan (7)", "Registration Request", "Updating Agent", ...
    std::string display_name() const;

    friend bool operator==(const AgentJob&, const AgentJob&) = default;

private:
    Record record_;
};

// One element of a reply's "jobs" array. NoJobType, InvalidType or Json (with
// the reader's message inside).
[[nodiscard]] std::expected<AgentJob, JobParseError> parse_job(const agent_types::json::Value& value);

// What a heartbeat reply says.
struct JobsReply {
    // "monitored" when the body is UTF-8 JSON holding it as a boolean.
    std::optional<bool> monitored;
    std::vector<AgentJob> jobs;
};

// Reads a heartbeat reply: status, body, whether the self-update gate may
// fire (versioning enabled and no delay running) and the agent's own version.
// Logs TRACE "Response code from server: {}" and, when versioning is not
// allowed, TRACE "Skipping agent update due to configuration settings" on a
// 200 reply (target agent::jobs). Never throws: a body nested too deep or too
// big to read is the JSON error.
[[nodiscard]] std::expected<JobsReply, JobParseError> jobs_from_reply(std::uint32_t status, std::string_view body,
                                                                      bool versioning_allowed,
                                                                      std::string_view own_version);

}  // namespace agent::jobs
