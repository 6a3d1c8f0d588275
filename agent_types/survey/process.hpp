#pragma once
// Process items: the process fields read from the host (`HostProcess`) and the
// survey record that adds identifiers, file hashes, file times, signature and
// package to them.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "agent_types/survey/blocks.hpp"
#include "agent_types/survey/hash_cache.hpp"
#include "agent_types/survey/json.hpp"
#include "agent_types/survey/package_lookup.hpp"
#include "support/error.hpp"
#include "support/json_writer.hpp"
#include "support/time.hpp"

namespace agent_types::survey::process {

// The fields of one process as read from the host, in their JSON order.
struct HostProcess {
    std::optional<std::filesystem::path> path;
    std::uint32_t pid = 0;
    std::uint32_t ppid = 0;
    std::optional<std::string> commandLine;
    std::optional<std::string> owner;
    std::optional<std::string> uid;
    std::optional<std::string> accountId;
    std::optional<support::UtcTime> started;
    std::optional<std::filesystem::path> parentPath;
    std::optional<std::string> processName;
    std::optional<std::string> parentProcessName;
    std::optional<std::string> grandParentProcessName;
    std::optional<std::string> parentCommandLine;
    std::optional<std::string> decodedPayload;  // key left out when absent
    std::optional<support::UtcTime> foundOn;
    std::optional<support::UtcTime> eventTime;
    std::optional<std::uint8_t> bitness;  // key left out when absent
    std::optional<std::string> name;
    std::optional<bool> ppidSpoofed;

    // The members from "path" to "ppidSpoofed".
    void emit(JsonSink& sink) const;

    friend bool operator==(const HostProcess&, const HostProcess&) = default;
};

// The empty process record: everything absent or 0, foundOn = now (UTC).
HostProcess new_process_fields();

// Completes the fields read from the host: accountId from owner and uid;
// decodedPayload by the encoded-command rule from path and command line;
// name = the path's last component; an absent command line becomes the path
// text (absent when the path is absent or not UTF-8).
HostProcess from_process_record(HostProcess fields);

// A process item.
struct SurveyProcess {
    std::optional<std::int64_t> id;  // row id when read back from the store; never written
    std::optional<std::string> itemId;
    std::optional<std::string> instanceId;
    std::optional<std::string> processId;
    HostProcess process;
    FileHashes hashes;
    FileTimes times;
    std::optional<Signature> signature;
    std::optional<Package> package;
    std::optional<bool> signed_;  // JSON "signed"
    std::optional<bool> managed;
    bool realTime = false;

    // An empty item whose process fields are `new_process_fields()`.
    static SurveyProcess create();

    // Identifiers (processId, then itemId, then instanceId).
    void compute_ids();
    void compute_item_id();
    void compute_instance_id();

    // All members in line order: 34 keys, 36 with decodedPayload and bitness.
    void emit(JsonSink& sink) const;
    // The compact JSON line, or the writer's error (no partial line).
    [[nodiscard]] std::expected<std::string, support::JsonWriteError> write_json() const;
    // The line, its error boxed.
    [[nodiscard]] std::expected<std::string, support::BoxedError> to_json_line() const;
    // Writes the object into a writer that expects a value.
    void write_to(support::JsonWriter& writer) const;
    // The same keys and values as an object (keys sorted).
    nlohmann::json to_value() const;

    friend bool operator==(const SurveyProcess&, const SurveyProcess&) = default;
};

// The item with its process fields replaced by `fields`.
SurveyProcess replace_process_fields(SurveyProcess process, HostProcess fields);

// When the process has a path, its hash block becomes `hash_file_cached` of
// it; an error (metadata unreadable, time before 1970) gives the failed block
// with the error's text. Without a path the block is left as it is. A path
// marked " (deleted)" is never opened: the failed block with
// `deleted_file_reason`'s text.
void fill_hashes(SurveyProcess& process, HashCache& cache,
                 const support::HostRoot& root = support::HostRoot::real());

// Sets created and modified from the file at the process's path; both become
// absent without a path, for a path marked " (deleted)" (never stat'ed) or
// when the metadata cannot be read.
void fill_file_times(SurveyProcess& process, const support::HostRoot& root = support::HostRoot::real());

// The item with its signature data from `checker`. No checker exists on this
// platform, so the item comes back as it is.
SurveyProcess fill_signature(const std::optional<std::monostate>& checker, SurveyProcess process);

// With a path, asks `verifier` about it with the digests [md5, sha1, sha256]:
// a match sets managed and the package; no match sets managed to false and
// leaves the package. Without a path the item comes back as it is; a path
// marked " (deleted)" is not asked about: managed false.
SurveyProcess fill_package(PackageLookup& verifier, SurveyProcess process);

}  // namespace agent_types::survey::process
