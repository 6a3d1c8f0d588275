#pragma once
// Artifact items: traces of programs that ran (history files and the like).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_types/survey/blocks.hpp"
#include "agent_types/survey/hash_cache.hpp"
#include "agent_types/survey/item_builder.hpp"
#include "agent_types/survey/package_lookup.hpp"
#include "agent_types/survey/json.hpp"
#include "support/json_writer.hpp"
#include "support/time.hpp"

namespace agent_types::survey::artifact {

// An artifact candidate; the leading block of the artifact item.
struct ArtifactEntry {
    std::optional<std::filesystem::path> path;
    std::optional<std::string> params;
    std::optional<std::string> kind;
    std::optional<support::UtcTime> executedOn;
    std::optional<support::UtcTime> modifiedOn;
    std::optional<std::string> decodedPayload;  // key left out when absent
    std::optional<support::UtcTime> foundOn;
    std::optional<support::UtcTime> eventTime;
    std::optional<std::string> name;

    void emit(JsonSink& sink) const;
    friend bool operator==(const ArtifactEntry&, const ArtifactEntry&) = default;
};

struct SurveyArtifact {
    std::optional<std::string> itemId;
    std::optional<std::string> instanceId;
    ArtifactEntry entry;
    FileTimes times;
    FileHashes hashes;
    std::optional<Signature> signature;
    std::optional<Package> package;
    std::optional<bool> signed_;  // JSON "signed"
    std::optional<bool> managed;

    // The empty record: texts and times absent, digests "", size and entropy
    // 0, no error; only `entry.foundOn` is set, to now.
    static SurveyArtifact defaults();

    void compute_item_id();
    void compute_instance_id();

    // Members in line order; the file times come before the hashes.
    void emit(JsonSink& sink) const;
    // The compact JSON line, or the writer's error (no partial line).
    [[nodiscard]] std::expected<std::string, support::JsonWriteError> write_json() const;
    // Writes the object into a writer that expects a value.
    void write_to(support::JsonWriter& writer) const;
    // The same keys and values as an object (keys sorted).
    nlohmann::json to_value() const;

    friend bool operator==(const SurveyArtifact&, const SurveyArtifact&) = default;
};

// The artifact steps of the item pipeline: no entry is dropped; the encoded
// command is decoded from path and params, name = the path's last component.
struct ArtifactKind {
    using Entry = ArtifactEntry;
    using Record = SurveyArtifact;
    static void complete(ArtifactEntry& entry);
};

using ArtifactBuilder = ItemBuilder<ArtifactKind>;

// The artifact items of `entries`, one per `next()`.
ArtifactBuilder build_artifacts(std::vector<ArtifactEntry> entries, bool no_intense_io, HashCache& cache,
                                PackageLookup* lookup);

}  // namespace agent_types::survey::artifact
