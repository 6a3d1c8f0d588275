/*
 * Binds YARA scanning to Lua: a script object gathers rule texts, and a scan joins and compiles
 * them on demand, then returns the matching names as a Lua table. Both scan methods take the same
 * path through `rules_for_scan`, one library scan and `push_scan_outcome`; they differ only in the
 * target. Compiled rules kept on the object are shared between scans, so a change to the texts
 * must drop them.
 */
#include "response/yara.hpp"

#include <algorithm>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "response/userdata.hpp"
#include "response/yara_library.hpp"

namespace response::yara {

namespace {

// One rule text and its charge.
struct YaraSource {
    std::string text;
    MemoryCharge charge;
};

// The object behind a `LuaYaraRules`.
struct LuaYaraRules {
    std::vector<YaraSource> sources;
    // Kept between scans; null until a scan compiles them, and again after
    // `add_rule`.
    std::unique_ptr<CompiledRules> compiled;
    MemoryCharge compiled_charge;

    // Frees the rules before giving up their charge, so kept rules are not held uncharged.
    void drop_compiled() {
        compiled.reset();
        compiled_charge = MemoryCharge();
    }
};

// Declared ahead because the methods name this type while its definition needs their table.
extern const UserdataType LUA_YARA_RULES;

std::string joined_sources(const std::vector<YaraSource>& sources) {
    std::size_t size = 0;
    for (const auto& source : sources) size += source.text.size() + 1;
    std::string joined;
    joined.reserve(size);
    for (std::size_t i = 0; i < sources.size(); ++i) {
        if (i > 0) joined += '\n';
        joined += sources[i].text;
    }
    return joined;
}

// The compiled rules of `rules` (compiled now when none are kept); the kept
// ones are charged, the others live only as long as the returned holder.
struct RulesForScan {
    const CompiledRules* rules = nullptr;
    std::unique_ptr<CompiledRules> once;  // rules that are not kept
};

std::expected<RulesForScan, std::string> rules_for_scan(lua_State* L, LuaYaraRules& object) {
    if (object.compiled) return RulesForScan{object.compiled.get(), nullptr};
    auto compiled = compile_rules(joined_sources(object.sources));
    if (!compiled) return std::unexpected(std::move(compiled.error()));
    if ((*compiled)->used_include()) {
        RulesForScan once;
        // Taken before the move below, which empties `compiled`; the rules themselves stay at the
        // same address.
        once.rules = compiled->get();
        once.once = std::move(*compiled);
        return once;
    }
    // Charged before being stored, so a refused charge leaves nothing kept.
    object.compiled_charge = native_charge(L, (*compiled)->arena_bytes());
    object.compiled = std::move(*compiled);
    return RulesForScan{object.compiled.get(), nullptr};
}

int push_scan_outcome(lua_State* L, std::expected<MatchList, ScanError> outcome) {
    if (!outcome) {
        if (outcome.error().stopped) raise_stop(L);
        return result_pair_error(L, outcome.error().text);
    }
    // The size is only a hint, capped at 1048576 so the cast to int fits; a longer list still goes
    // in whole, as the table grows.
    lua_createtable(L, static_cast<int>(std::min<std::size_t>(outcome->size(), 1 << 20)), 0);
    lua_Integer index = 0;
    for (const auto& name : *outcome) {
        push_text(L, name);
        lua_rawseti(L, -2, ++index);
    }
    return result_pair_ok(L);
}

StopRequested yara_stop(lua_State* L) {
    const ControlBlock* block = &control_block(L);
    return [block] { return block->stop_requested(); };
}

// ---- LuaYaraRules methods ----------------------------------------------------

int add_rule(Call& call) {
    auto object = self<LuaYaraRules>(call, LUA_YARA_RULES, Access::Exclusive);
    std::string text = call.text(2);
    MemoryCharge charge = native_charge(call.state(), sizeof(YaraSource) + text.size());
    object->sources.push_back(YaraSource{std::move(text), std::move(charge)});
    // Comes last: if charging or appending throws, the kept rules still match the stored texts.
    object->drop_compiled();
    return 0;
}

// Exclusive access matters because the scan may fill `compiled` and then uses a bare pointer into
// it, which an `add_rule` meanwhile would leave dangling.
int scan(Call& call) {
    auto object = self<LuaYaraRules>(call, LUA_YARA_RULES, Access::Exclusive);
    const std::string path = call.text(2);
    lua_State* L = call.state();
    auto rules = rules_for_scan(L, *object);
    if (!rules) return result_pair_error(L, rules.error());
    auto outcome = scan_file(*rules->rules, path, host_access(L).yara_timeout, yara_stop(L));
    // Unkept rules are released before the result is built, since that step may raise;
    // `rules->rules` must not be used afterwards.
    rules->once.reset();
    return push_scan_outcome(L, std::move(outcome));
}

int scan_process_method(Call& call) {
    auto object = self<LuaYaraRules>(call, LUA_YARA_RULES, Access::Exclusive);
    const auto pid = call.integer<std::int32_t>(2);
    lua_State* L = call.state();
    auto rules = rules_for_scan(L, *object);
    if (!rules) return result_pair_error(L, rules.error());
    const HostAccess& host = host_access(L);
    auto outcome = scan_process(*rules->rules, host.root, pid, host.yara_timeout, yara_stop(L));
    rules->once.reset();
    return push_scan_outcome(L, std::move(outcome));
}

constexpr Method LUA_YARA_RULES_METHODS[] = {
    {"add_rule", api_function<add_rule>},
    {"scan", api_function<scan>},
    {"scan_process", api_function<scan_process_method>},
};

const UserdataType LUA_YARA_RULES = userdata_type<LuaYaraRules>("LuaYaraRules", LUA_YARA_RULES_METHODS);

// ---- zorv.yara -----------------------------------------------------------------

int yara_new(Call& call) {
    push_object(call.state(), LUA_YARA_RULES, std::make_unique<LuaYaraRules>());
    return 1;
}

}  // namespace

void yara_group(Registrar& r) {
    auto t = r.new_table();
    t.function<yara_new>("new");
    r.store("yara", t);
}

}  // namespace response::yara
