#pragma once
// Driver items: a loaded kernel module's file.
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

namespace agent_types::survey::driver {

// What the driver collector finds; the leading block of the driver item.
struct DriverEntry {
    std::optional<std::filesystem::path> path;
    std::optional<support::UtcTime> foundOn;
    std::optional<support::UtcTime> eventTime;
    std::optional<std::string> name;

    void emit(JsonSink& sink) const;
    friend bool operator==(const DriverEntry&, const DriverEntry&) = default;
};

// A fresh entry: foundOn = now, everything else absent.
DriverEntry new_driver_record();

struct SurveyDriver {
    std::optional<std::string> itemId;
    std::optional<std::string> instanceId;
    DriverEntry entry;
    FileTimes times;
    FileHashes hashes;
    std::optional<Signature> signature;
    std::optional<Package> package;
    std::optional<bool> signed_;  // JSON "signed"
    std::optional<bool> managed;

    // All members in line order.
    void emit(JsonSink& sink) const;
    // The compact JSON line, or the writer's error (no partial line).
    [[nodiscard]] std::expected<std::string, support::JsonWriteError> write_json() const;
    // Writes the object into a writer that expects a value.
    void write_to(support::JsonWriter& writer) const;
    // The same keys and values as an object (keys sorted).
    nlohmann::json to_value() const;

    friend bool operator==(const SurveyDriver&, const SurveyDriver&) = default;
};

// The driver steps of the item pipeline: an entry without a path is dropped;
// name = the path's last component, eventTime = the host's boot time.
struct DriverKind {
    using Entry = DriverEntry;
    using Record = SurveyDriver;
    static void complete(DriverEntry& entry);
    static bool skip(const DriverEntry& entry);
    static void compute_ids(SurveyDriver& driver);
};

using DriverBuilder = ItemBuilder<DriverKind>;

// The driver items of `entries`, one per `next()`.
DriverBuilder build_drivers(std::vector<DriverEntry> entries, bool no_intense_io, HashCache& cache,
                            PackageLookup* lookup);

// The item with its entry block replaced by `entry`.
SurveyDriver replace_driver_fields(SurveyDriver driver, DriverEntry entry);

}  // namespace agent_types::survey::driver
