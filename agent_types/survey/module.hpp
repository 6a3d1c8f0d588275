#pragma once
// Module items: a shared object mapped by one or more processes.
#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "agent_types/db/connection.hpp"
#include "agent_types/survey/blocks.hpp"
#include "agent_types/survey/hash_cache.hpp"
#include "agent_types/survey/item_builder.hpp"
#include "agent_types/survey/package_lookup.hpp"
#include "agent_types/survey/json.hpp"
#include "support/json_writer.hpp"
#include "support/time.hpp"

namespace agent_types::survey::module {

// What the module collector finds; the leading block of the module item.
// `pid` is the process in whose memory map the module was seen: held for the
// identifiers, never written.
struct ModuleEntry {
    std::optional<std::filesystem::path> path;
    std::uint32_t pid = 0;
    std::optional<support::UtcTime> foundOn;
    std::optional<support::UtcTime> eventTime;
    std::optional<std::string> name;

    void emit(JsonSink& sink) const;
    friend bool operator==(const ModuleEntry&, const ModuleEntry&) = default;
};

}  // namespace agent_types::survey::module

namespace agent_types::survey {
// A fresh module entry: pid 0, foundOn = now, everything else absent.
module::ModuleEntry new_record_with_time();
}  // namespace agent_types::survey

namespace agent_types::survey::module {

struct SurveyModule {
    std::optional<std::string> itemId;
    std::optional<std::string> instanceId;
    ModuleEntry entry;
    FileTimes times;
    FileHashes hashes;
    std::set<std::uint32_t> pids;  // written ascending, [] when empty
    std::optional<Signature> signature;
    std::optional<Package> package;
    std::optional<bool> signed_;  // JSON "signed"
    std::optional<bool> managed;
    // The start time of each process in `pids` (absent when unknown), for
    // telling a module sighting from an earlier one of the same pid; never
    // written.
    std::map<std::uint32_t, std::optional<support::UtcTime>> start_times;

    // All members in line order.
    void emit(JsonSink& sink) const;
    // The compact JSON line, or the writer's error (no partial line).
    [[nodiscard]] std::expected<std::string, support::JsonWriteError> write_json() const;
    // Writes the object into a writer that expects a value.
    void write_to(support::JsonWriter& writer) const;
    // The same keys and values as an object (keys sorted).
    nlohmann::json to_value() const;

    friend bool operator==(const SurveyModule&, const SurveyModule&) = default;
};

// The module steps of the item pipeline: no entry is dropped; name = the
// path's last component. A path the kernel marks " (deleted)" is never
// opened: the file it names now is not the one that was mapped.
struct ModuleKind {
    using Entry = ModuleEntry;
    using Record = SurveyModule;
    static void complete(ModuleEntry& entry);
    static std::optional<std::string> refusal(const std::filesystem::path& path);
    static void compute_ids(SurveyModule& module);
};

using ModuleBuilder = ItemBuilder<ModuleKind>;

// The module items of `entries`, one per `next()`.
ModuleBuilder build_modules(std::vector<ModuleEntry> entries, bool no_intense_io, HashCache& cache,
                            PackageLookup* lookup);

// The item with its entry block replaced by `entry`.
SurveyModule replace_module_fields(SurveyModule module, ModuleEntry entry);

// Whether the store already holds a module row for each pid of a module, as
// (pid, exists) pairs in ascending pid order. A pid without a start time is
// passed over. The first SQL error is put into the caller's slot and ends the
// sequence. The connection and the slot are borrowed for the sequence's life;
// the module's path, digest and start times are copied.
class ModuleExistence {
public:
    ModuleExistence(const SurveyModule& module, db::Connection& connection, std::optional<db::SqliteError>& error);

    std::optional<std::pair<std::uint32_t, bool>> next();

private:
    [[nodiscard]] std::expected<bool, db::SqliteError> exists(std::uint32_t pid, const support::UtcTime& started);

    std::optional<std::string> path_text_;
    std::string sha256_;
    std::vector<std::pair<std::uint32_t, support::UtcTime>> pending_;  // ascending pid
    std::size_t position_ = 0;
    db::Connection* connection_;
    std::optional<db::SqliteError>* error_;
    db::Statement statement_;
    bool ended_ = false;
};

ModuleExistence next_module_exists(const SurveyModule& module, db::Connection& connection,
                                   std::optional<db::SqliteError>& error);

}  // namespace agent_types::survey::module
