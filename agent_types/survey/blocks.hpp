#pragma once
// Blocks shared by several survey items: file hashes, file times, package and
// signature. Hashes and times are flattened into the item (their keys appear
// directly in it); package and signature are one key each, null or an object.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent_types/survey/enums.hpp"
#include "agent_types/survey/json.hpp"
#include "multi_hasher/multi_hasher.hpp"
#include "support/host.hpp"
#include "support/io_error.hpp"
#include "support/json_writer.hpp"
#include "support/time.hpp"

namespace agent_types::survey {

// md5, sha1, sha256, ssdeep, size, entropy, error: computed by the one-pass hasher.
using FileHashes = multi_hasher::FileHashes;

// The block of a file that could not be hashed: empty digests, size 0,
// entropy 0.0 and the failure's text.
FileHashes failed_hashes(std::string error_text);

// Appends the seven hash keys (md5 sha1 sha256 ssdeep size entropy error).
void write_json(support::JsonWriter& writer, const FileHashes& hashes);
void emit_hashes(JsonSink& sink, const FileHashes& hashes);

// A file's created and modified times; each null when unknown.
struct FileTimes {
    std::optional<support::UtcTime> created;
    std::optional<support::UtcTime> modified;

    // Reads the metadata of `path` (following links). `created` is never read;
    // `modified` is kept to whole milliseconds and left absent when it lies
    // before 1970 or after the year 9999 (beyond the four-digit JSON form).
    [[nodiscard]] static std::expected<FileTimes, support::IoError> from_path(
        const std::filesystem::path& path, const support::HostRoot& root = support::HostRoot::real());
    // The same from a stat result already taken.
    static FileTimes from_stat(const struct stat& st);

    // Appends "created" and "modified".
    void write_json(support::JsonWriter& writer) const;
    void emit(JsonSink& sink) const;

    friend bool operator==(const FileTimes&, const FileTimes&) = default;
};

// The package that owns a file.
struct Package {
    std::string packageName;
    PackageManager type = PackageManager::None;

    // Appends the key "package" and the object {"packageName", "type"}.
    void write_json(support::JsonWriter& writer) const;
    void emit(JsonSink& sink) const;

    friend bool operator==(const Package&, const Package&) = default;
};

// A file's signature record. `signed_` (JSON "signed") is accepted when read
// back but never written inside the object: items carry their own "signed".
struct Signature {
    std::string issuerName;
    std::optional<bool> signed_;
    std::string subjectName;
    std::string timestampIssuer;
    std::string timestampSubject;
    SignatureType type = SignatureType::None;
    std::string serialNumber;

    // Appends the key "signature" and the object.
    void write_json(support::JsonWriter& writer) const;
    void emit(JsonSink& sink) const;

    friend bool operator==(const Signature&, const Signature&) = default;
};

// "package"/"signature" followed by null or the object.
void write_json(support::JsonWriter& writer, const std::optional<Package>& package);
void write_json(support::JsonWriter& writer, const std::optional<Signature>& signature);
void emit_package(JsonSink& sink, const std::optional<Package>& package);
void emit_signature(JsonSink& sink, const std::optional<Signature>& signature);

}  // namespace agent_types::survey
