/*
 * Starts module entries, supplies the module steps that ItemBuilder takes through ModuleKind,
 * writes modules to a JSON sink, and checks a module against the rows already stored. For that
 * check, ModuleExistence copies what it needs from the module when constructed, then runs at most
 * one count query per next() call. Its connection and error slot stay the caller's and must
 * outlive it.
 */
#include "agent_types/survey/module.hpp"

#include "agent_types/survey/ids.hpp"
#include "agent_types/survey/traits.hpp"
#include "support/text.hpp"

namespace agent_types::survey::module {

void ModuleEntry::emit(JsonSink& s) const {
    s.path("path", path);
    s.time("foundOn", foundOn);
    s.time("eventTime", eventTime);
    s.text("name", name);
}

void SurveyModule::emit(JsonSink& s) const {
    s.text("itemId", itemId);
    s.text("instanceId", instanceId);
    entry.emit(s);
    emit_hashes(s, hashes);
    times.emit(s);
    s.begin_array("pids");
    // The empty first argument stands where a key would go, since array elements have none.
    for (std::uint32_t pid : pids) s.uint({}, pid);
    s.end_array();
    s.boolean("signed", signed_);
    emit_signature(s, signature);
    s.boolean("managed", managed);
    emit_package(s, package);
}

AGENT_TYPES_DEFINE_JSON_FORMS(SurveyModule)

}  // namespace agent_types::survey::module

namespace agent_types::survey {

module::ModuleEntry new_record_with_time() {
    module::ModuleEntry entry;
    entry.foundOn = support::UtcTime::now();
    return entry;
}

}  // namespace agent_types::survey

namespace agent_types::survey::module {

namespace {

// A row counts only if all four values match, so a reused pid with another start time is not taken
// for the same process, and a changed file at the same path differs by its digest.
constexpr std::string_view kModuleExistsSql =
    "SELECT COUNT(*) FROM module WHERE\n"
    "                path = ?1\n"
    "                AND pid = ?2\n"
    "                AND starttime = ?3\n"
    "                AND sha256 = ?4";

}  // namespace

void ModuleKind::complete(ModuleEntry& entry) { entry.name = traits::file_name_text(entry.path); }

std::optional<std::string> ModuleKind::refusal(const std::filesystem::path& path) {
    return deleted_file_reason(path);
}

void ModuleKind::compute_ids(SurveyModule& module) { ids::compute_module_ids(module); }

ModuleBuilder build_modules(std::vector<ModuleEntry> entries, bool no_intense_io, HashCache& cache,
                            PackageLookup* lookup) {
    return ModuleBuilder(std::move(entries), no_intense_io, cache, lookup);
}

SurveyModule replace_module_fields(SurveyModule module, ModuleEntry entry) {
    return with_entry(std::move(module), std::move(entry));
}

ModuleExistence::ModuleExistence(const SurveyModule& module, db::Connection& connection,
                                 std::optional<db::SqliteError>& error)
    : sha256_(module.hashes.sha256), connection_(&connection), error_(&error) {
    // A path that is not valid UTF-8 leaves path_text_ absent, just like a module without a path.
    if (module.entry.path && support::is_valid_utf8(module.entry.path->native())) {
        path_text_ = module.entry.path->native();
    }
    for (std::uint32_t pid : module.pids) {
        auto started = module.start_times.find(pid);
        // A pid is skipped both when the map has no entry and when its entry holds no time. With
        // pids {10, 20, 30} and times known for 10 and 30, pending_ holds two pairs.
        if (started == module.start_times.end() || !started->second) continue;
        pending_.emplace_back(pid, *started->second);
    }
}

std::optional<std::pair<std::uint32_t, bool>> ModuleExistence::next() {
    if (ended_ || position_ >= pending_.size()) return std::nullopt;
    const auto [pid, started] = pending_[position_++];
    auto found = exists(pid, started);
    // The caller gets nullopt both at the end and on failure, so the error slot is what tells them
    // apart. Setting ended_ keeps later calls from querying the remaining pids.
    if (!found) {
        *error_ = std::move(found.error());
        ended_ = true;
        return std::nullopt;
    }
    return std::pair{pid, *found};
}

std::expected<bool, db::SqliteError> ModuleExistence::exists(std::uint32_t pid, const support::UtcTime& started) {
    // The statement is prepared on the first query and then reused; SQLite needs a stepped
    // statement reset before it accepts new bindings.
    if (!statement_) {
        auto prepared = connection_->prepare(kModuleExistsSql);
        if (!prepared) return std::unexpected(std::move(prepared.error()));
        statement_ = std::move(*prepared);
    } else {
        statement_.reset();
    }
    if (auto r = statement_.bind_text(1, path_text_); !r) return std::unexpected(std::move(r.error()));
    if (auto r = statement_.bind_int64(2, pid); !r) return std::unexpected(std::move(r.error()));
    if (auto r = statement_.bind_time(3, started); !r) return std::unexpected(std::move(r.error()));
    if (auto r = statement_.bind_text(4, std::string_view(sha256_)); !r) return std::unexpected(std::move(r.error()));
    auto row = statement_.step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return false;
    auto count = statement_.column_integer(0);
    if (!count) return std::unexpected(std::move(count.error()));
    return *count > 0;
}

ModuleExistence next_module_exists(const SurveyModule& module, db::Connection& connection,
                                   std::optional<db::SqliteError>& error) {
    return ModuleExistence(module, connection, error);
}

}  // namespace agent_types::survey::module
