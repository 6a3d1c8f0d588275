#include "response/survey.hpp"

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "multi_hasher/multi_hasher.hpp"
#include "response/date_text.hpp"
#include "response/run.hpp"
#include "support/log.hpp"

namespace response {

// Named, not anonymous: unity builds put the module's files together.
namespace survey_detail {

using agent_types::extensions::addition::SurveyAddition;
using agent_types::survey::artifact::SurveyArtifact;
using agent_types::survey::autostart::SurveyAutoStart;

std::size_t item_bytes(const SurveyAddition& record) { return sizeof(LuaSurveyItem) + addition_text_bytes(record); }

std::size_t size_of(const std::string& text) { return text.size(); }
std::size_t size_of(const std::optional<std::string>& text) { return text ? text->size() : 0; }
std::size_t size_of(const std::optional<std::filesystem::path>& path) { return path ? path->native().size() : 0; }

// Replaces one text field, moving the item's charge by the difference first
// (a charge that does not fit throws and leaves the field as it was).
template <class Field>
void store(LuaSurveyItem& item, Field& field, Field value) {
    item.charge.resize(item.charge.bytes() - size_of(field) + size_of(value));
    field = std::move(value);
}

using Item = ObjectUse<LuaSurveyItem>;

Item exclusive_item(Call& call) { return self<LuaSurveyItem>(call, LUA_SURVEY_ITEM, Access::Exclusive); }

// Converts every argument after the object as text; the first one, if any.
std::optional<std::string> first_text(Call& call) {
    std::optional<std::string> first;
    for (int arg = 2; arg <= call.count(); ++arg) {
        std::string text = call.text(arg);
        if (!first) first = std::move(text);
    }
    return first;
}

// A method over an optional text field both kinds have; `select` gives the field.
template <class Select>
int optional_text_method(Call& call, Select select) {
    auto item = exclusive_item(call);
    std::optional<std::string> value = first_text(call);
    std::visit([&](auto& record) { store(*item, select(record), std::move(value)); }, item->record);
    std::visit([&](auto& record) { push_optional_text(call.state(), select(record)); }, item->record);
    return 1;
}

int params(Call& call) {
    return optional_text_method(call, [](auto& record) -> std::optional<std::string>& { return record.entry.params; });
}

int type(Call& call) {
    return optional_text_method(call, [](auto& record) -> std::optional<std::string>& { return record.entry.kind; });
}

// An autostart's place; an artifact has none: nil, and nothing is stored.
int location(Call& call) {
    auto item = exclusive_item(call);
    std::optional<std::string> value = first_text(call);
    auto* autostart = std::get_if<SurveyAutoStart>(&item->record);
    if (autostart == nullptr) {
        push_optional_text(call.state(), std::nullopt);
        return 1;
    }
    store(*item, autostart->entry.place, std::move(value));
    push_optional_text(call.state(), autostart->entry.place);
    return 1;
}

// A digest text: "" without argument.
template <std::string multi_hasher::FileHashes::*digest>
int digest_method(Call& call) {
    auto item = exclusive_item(call);
    std::string value = first_text(call).value_or(std::string());
    std::visit([&](auto& record) { store(*item, record.hashes.*digest, std::move(value)); }, item->record);
    std::visit([&](auto& record) { push_text(call.state(), record.hashes.*digest); }, item->record);
    return 1;
}

// The whole 64-bit size: an integer, or a float past Lua's integers.
int size_method(Call& call) {
    auto item = exclusive_item(call);
    std::optional<std::uint64_t> value;
    for (int arg = 2; arg <= call.count(); ++arg) {
        const auto n = call.integer<std::uint64_t>(arg);
        if (!value) value = n;
    }
    const std::uint64_t stored = value.value_or(0);
    std::visit([&](auto& record) { record.hashes.size = stored; }, item->record);
    luaL_checkstack(call.state(), 1, "returning a value");
    if (stored <= static_cast<std::uint64_t>(std::numeric_limits<lua_Integer>::max())) {
        lua_pushinteger(call.state(), static_cast<lua_Integer>(stored));
    } else {
        lua_pushnumber(call.state(), static_cast<lua_Number>(stored));
    }
    return 1;
}

// Copies the hasher's results member by member: its `error` is always
// absent and must not clear the record's.
void take_hashes(LuaSurveyItem& item, multi_hasher::FileHashes& to, multi_hasher::FileHashes&& from) {
    const std::size_t before = to.md5.size() + to.sha1.size() + to.sha256.size() + to.ssdeep.size();
    const std::size_t after = from.md5.size() + from.sha1.size() + from.sha256.size() + from.ssdeep.size();
    item.charge.resize(item.charge.bytes() - before + after);
    to.md5 = std::move(from.md5);
    to.sha1 = std::move(from.sha1);
    to.sha256 = std::move(from.sha256);
    to.ssdeep = std::move(from.ssdeep);
    to.size = from.size;
    to.entropy = from.entropy;
}

// Stores the path and hashes the file (one blocking call: the run's stop
// does not reach inside it). A failure is logged; the digests stay.
int exe(Call& call) {
    auto item = exclusive_item(call);
    std::optional<std::filesystem::path> path;
    if (auto text = first_text(call)) path.emplace(std::move(*text));
    std::visit(
        [&](auto& record) {
            store(*item, record.entry.path, std::move(path));
            if (!record.entry.path) return;
            auto hashes = multi_hasher::hash_file(*record.entry.path);
            if (hashes) {
                take_hashes(*item, record.hashes, std::move(*hashes));
            } else {
                support::log::error(SURVEY_ITEM_LOG_TARGET, "Cannot get file hashes: {}", hashes.error().display());
            }
        },
        item->record);
    std::visit(
        [&](auto& record) {
            push_optional_text(call.state(), record.entry.path ? std::optional(record.entry.path->native()) : std::nullopt);
        },
        item->record);
    return 1;
}

// `executed` / `modified`: an artifact's times, read from a date text.
template <std::optional<support::UtcTime> agent_types::survey::artifact::ArtifactEntry::*field>
int time_method(Call& call) {
    lua_State* L = call.state();
    auto item = exclusive_item(call);
    std::optional<std::string> text = first_text(call);
    auto* artifact = std::get_if<SurveyArtifact>(&item->record);
    if (artifact == nullptr) return result_pair_error(L, "Not supported on this type");
    auto& stored = artifact->entry.*field;
    if (!text) {
        stored.reset();
        luaL_checkstack(L, 2, "returning a value");
        lua_pushnil(L);
        lua_pushnil(L);
        return 2;
    }
    std::optional<support::UtcTime> parsed;
    {
        // The reader works on a copy with every "Z" widened.
        MemoryCharge scratch(L, date_text_scratch_size(*text));
        parsed = parse_date_text(*text);
    }
    stored = parsed;
    if (!parsed) return result_pair_error(L, INVALID_DATE_FORMAT);
    push_text(L, support::format_utc_text(*parsed));
    return result_pair_ok(L);
}

constexpr Method LUA_SURVEY_ITEM_METHODS[] = {
    {"location", api_function<location>},
    {"exe", api_function<exe>},
    {"params", api_function<params>},
    {"type", api_function<type>},
    {"executed", api_function<time_method<&agent_types::survey::artifact::ArtifactEntry::executedOn>>},
    {"modified", api_function<time_method<&agent_types::survey::artifact::ArtifactEntry::modifiedOn>>},
    {"md5", api_function<digest_method<&multi_hasher::FileHashes::md5>>},
    {"sha1", api_function<digest_method<&multi_hasher::FileHashes::sha1>>},
    {"sha256", api_function<digest_method<&multi_hasher::FileHashes::sha256>>},
    {"fuzzy", api_function<digest_method<&multi_hasher::FileHashes::ssdeep>>},
    {"size", api_function<size_method>},
};

// `zorv.survey.artifact` / `autostart`: every argument is converted as text
// and ignored; the item holds its kind's empty record.
template <std::size_t tag>
int new_item(Call& call) {
    for (int arg = 1; arg <= call.count(); ++arg) (void)call.text(arg);
    lua_State* L = call.state();
    MemoryCharge charge(L, sizeof(LuaSurveyItem));
    auto item = std::make_unique<LuaSurveyItem>();
    if constexpr (tag == 0) {
        item->record.emplace<0>(SurveyArtifact::defaults());
    } else {
        item->record.emplace<1>(SurveyAutoStart::defaults());
    }
    charge.resize(item_bytes(item->record));
    item->charge = std::move(charge);
    push_object(L, LUA_SURVEY_ITEM, std::move(item));
    return 1;
}

// Appends a copy of the item to the run's additions. The copy is made
// before the run is locked; only the append happens under the lock.
int add(Call& call, LockedRun& run) {
    lua_State* L = call.state();
    // A missing argument reads as nil here: `add` is a function, not a method.
    if (lua_isnone(L, 1)) throw ApiError::conversion("nil", USERDATA);
    std::optional<SurveyAddition> copy;
    MemoryCharge copy_charge(L, 0);
    {
        ObjectUse<LuaSurveyItem> item(detail::checked_header(L, 1, LUA_SURVEY_ITEM), Access::Shared);
        copy_charge.resize(item_bytes(item->record));
        copy.emplace(item->record);
    }
    const bool appended = run.with([&](ExtensionRun& r) { return append_addition(r, std::move(*copy)); });
    if (!appended) throw ApiError::runtime(ADDITIONS_LIMIT_REACHED);
    return 0;
}

}  // namespace survey_detail

const UserdataType LUA_SURVEY_ITEM =
    userdata_type<LuaSurveyItem>("LuaSurveyItem", survey_detail::LUA_SURVEY_ITEM_METHODS);

void survey_group(Registrar& r) {
    auto survey = r.new_table();
    survey.function<survey_detail::new_item<1>>("autostart")
        .function<survey_detail::new_item<0>>("artifact")
        .function<survey_detail::add>("add");
    r.store("survey", survey);
}

}  // namespace response
