#pragma once
// Autostart items: a program the host starts by itself (crontab entries, ...).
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

namespace agent_types::survey::autostart {

// What the autostart collectors find; the leading block of the autostart item.
struct AutostartEntry {
    std::optional<std::string> place;
    std::optional<std::filesystem::path> path;
    std::optional<std::string> params;
    std::optional<std::string> kind;
    std::optional<std::string> raw;
    std::optional<std::string> decodedPayload;  // key left out when absent
    std::optional<support::UtcTime> foundOn;
    std::optional<support::UtcTime> eventTime;
    std::optional<std::string> commandLine;
    std::optional<std::string> name;

    void emit(JsonSink& sink) const;
    friend bool operator==(const AutostartEntry&, const AutostartEntry&) = default;
};

// A fresh entry: foundOn = now, everything else absent.
AutostartEntry new_autostart_record();

// Fills the fields derived from path and params: decodedPayload by the
// encoded-command rule; commandLine = "<path> <params>" when params are given
// (absent when the path is absent or not UTF-8; unchanged without params);
// name = the path's last component.
AutostartEntry fill_command_fields(AutostartEntry entry);

struct SurveyAutoStart {
    std::optional<std::string> itemId;
    std::optional<std::string> instanceId;
    AutostartEntry entry;
    FileTimes times;
    FileHashes hashes;
    std::optional<Signature> signature;
    std::optional<Package> package;
    std::optional<bool> signed_;  // JSON "signed"
    std::optional<bool> managed;

    // The empty record: texts and times absent, digests "", size and entropy
    // 0, no error; only `entry.foundOn` is set, to now.
    static SurveyAutoStart defaults();

    void compute_item_id();
    void compute_instance_id();

    // Members in line order; managed and package come before signed and signature.
    void emit(JsonSink& sink) const;
    // The compact JSON line, or the writer's error (no partial line).
    [[nodiscard]] std::expected<std::string, support::JsonWriteError> write_json() const;
    // Writes the object into a writer that expects a value.
    void write_to(support::JsonWriter& writer) const;
    // The same keys and values as an object (keys sorted).
    nlohmann::json to_value() const;

    friend bool operator==(const SurveyAutoStart&, const SurveyAutoStart&) = default;
};

// The autostart steps of the item pipeline: the command fields are filled
// first; an entry is dropped when it has no path or its path text (invalid
// UTF-8 shown as U+FFFD) is blank.
struct AutostartKind {
    using Entry = AutostartEntry;
    using Record = SurveyAutoStart;
    static void complete(AutostartEntry& entry);
    static bool skip(const AutostartEntry& entry);
};

using AutostartBuilder = ItemBuilder<AutostartKind>;

// The autostart items of `entries`, one per `next()`.
AutostartBuilder build_autostarts(std::vector<AutostartEntry> entries, bool no_intense_io, HashCache& cache,
                                  PackageLookup* lookup);

}  // namespace agent_types::survey::autostart
