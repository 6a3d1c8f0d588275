/*
 * Builds the global `zorv` table and fills it by running group functions in protected calls.
 * `install_zorv_table` has to come first, since `register_groups` checks that the table exists and
 * then runs the rows in order, stopping at the first failure. Each group gets a fresh `Registrar`
 * whose tables sit at fixed stack positions until the group's call ends. Functions that need the
 * run carry a handle userdata as upvalue 1, and `bound_run` reads it back on each call.
 */
#include "response/api_builder.hpp"

#include <memory>
#include <string>

#include "response/api_groups.hpp"
#include "response/userdata.hpp"
#include "support/log.hpp"

namespace response {

namespace {

// The upvalue of run-bound functions: a clone of the run.
const UserdataType RUN_HANDLE = userdata_type<RunRef>("zorv.run", {});

// Borrowed pointers that live in `call_group`'s frame, which outlasts the protected call reading
// them.
struct GroupCall {
    GroupFunction group;
    const RunRef* run;
};

// Runs one group (or only the `zorv` check when it has none), protected by the caller.
int run_group(lua_State* L) {
    const auto* call = static_cast<const GroupCall*>(lua_touserdata(L, 1));
    // The pointer is already copied out, so the stack can be emptied: the globals table then lands
    // at index 1, `zorv` at 2 and the group's first new table at 3.
    lua_settop(L, 0);
    return detail::guarded(L, [L, call]() -> int {
        Registrar registrar(L, *call->run);
        if (call->group != nullptr) call->group(registrar);
        return 0;
    });
}

// The text of an error value left by a failed protected call.
std::string failure_text(lua_State* L) {
    if (auto text = error_object_text(L, -1)) return *text;
    // Testing the exact type keeps numbers out: an error value of 5 is reported as "(error object
    // is a integer value)".
    if (lua_type(L, -1) == LUA_TSTRING) {
        std::size_t length = 0;
        const char* data = lua_tolstring(L, -1, &length);
        return std::string(data, length);
    }
    return "(error object is a " + std::string(type_name(L, -1)) + " value)";
}

// Calls `group` protected; the error text when it failed.
std::optional<std::string> call_group(lua_State* L, GroupFunction group, const RunRef& run) {
    GroupCall call{group, &run};
    luaL_checkstack(L, 2, "registering");
    lua_pushcfunction(L, run_group);
    lua_pushlightuserdata(L, &call);
    if (lua_pcall(L, 1, 0, 0) == LUA_OK) return std::nullopt;
    // Copied before the pop, because Lua may collect the error value once it leaves the stack.
    std::string text = failure_text(L);
    lua_pop(L, 1);
    return text;
}

int new_zorv_table(lua_State* L) {
    lua_newtable(L);
    lua_setglobal(L, "zorv");
    return 0;
}

}  // namespace

namespace detail {

// Returns a copy, so the caller holds its own reference while the API function runs.
RunRef bound_run(lua_State* L) {
    UserdataHeader* header = header_of(L, lua_upvalueindex(1), RUN_HANDLE);
    if (header == nullptr) throw ApiError::plain("userdata is not expected type");
    if (header->alive != 1) throw ApiError::plain("userdata has been destroyed");
    return *static_cast<const RunRef*>(header->object);
}

}  // namespace detail

Registrar::Registrar(lua_State* L, const RunRef& run) : L_(L), run_(run) {
    luaL_checkstack(L_, 3, "registering");
    lua_rawgeti(L_, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    globals_ = lua_gettop(L_);
    lua_pushliteral(L_, "zorv");
    // The raw read skips metamethods, so an `__index` on the globals table can't supply a `zorv`.
    if (lua_rawget(L_, globals_) != LUA_TTABLE) throw ApiError::plain("the global 'zorv' is not a table");
    zorv_ = lua_gettop(L_);
}

TableBuilder Registrar::new_table() {
    // The table keeps one slot; the other is for the copy `store` pushes without a check of its
    // own.
    luaL_checkstack(L_, 2, "registering");
    lua_newtable(L_);
    return TableBuilder(*this, lua_gettop(L_));
}

void Registrar::store(const char* name, const TableBuilder& table) {
    // `lua_setfield` pops its value, so a copy is stored and the builder's index stays valid
    // afterwards.
    lua_pushvalue(L_, table.index());
    lua_setfield(L_, zorv_, name);
}

TableBuilder Registrar::existing_table(const char* name) {
    luaL_checkstack(L_, 2, "registering");
    if (lua_getfield(L_, zorv_, name) != LUA_TTABLE) {
        throw ApiError::plain("'zorv." + std::string(name) + "' is not a table");
    }
    return TableBuilder(*this, lua_gettop(L_));
}

void Registrar::copy_global(const char* from, const char* to) {
    luaL_checkstack(L_, 2, "registering");
    lua_getglobal(L_, from);
    lua_setglobal(L_, to);
}

void Registrar::tolerant(std::string_view log_target, std::string_view log_prefix, GroupFunction steps) {
    // Nothing is rolled back: what the steps stored before failing stays in place.
    if (auto failure = call_group(L_, steps, run_)) {
        support::log::error(log_target, "{}{}", log_prefix, *failure);
    }
}

void Registrar::push_run_handle() { push_object(L_, RUN_HANDLE, std::make_unique<RunRef>(run_)); }

void TableBuilder::store_function(const char* name, lua_CFunction function, bool run_bound) {
    lua_State* L = registrar_->state();
    luaL_checkstack(L, 2, "registering");
    if (run_bound) {
        registrar_->push_run_handle();
        // The closure pops the handle just pushed and keeps it as upvalue 1, where `bound_run`
        // looks.
        lua_pushcclosure(L, function, 1);
    } else {
        lua_pushcfunction(L, function);
    }
    lua_setfield(L, index_, name);
}

TableBuilder& TableBuilder::set_metatable(const TableBuilder& metatable) {
    lua_State* L = registrar_->state();
    luaL_checkstack(L, 1, "registering");
    lua_pushvalue(L, metatable.index());
    lua_setmetatable(L, index_);
    return *this;
}

std::expected<void, support::BoxedError> install_zorv_table(LuaState& state) {
    lua_State* L = state.get();
    lua_pushcfunction(L, new_zorv_table);
    if (lua_pcall(L, 0, 0, 0) == LUA_OK) return {};
    const std::string text = failure_text(L);
    lua_pop(L, 1);
    return std::unexpected(support::BoxedError::message("could not create the zorv table: " + text));
}

std::expected<void, support::BoxedError> register_groups(LuaState& state, const RunRef& run,
                                                         std::span<const GroupRow> rows) {
    lua_State* L = state.get();
    state.control().run = run;
    // A null group only runs the `Registrar` constructor, which checks for `zorv` before any row
    // adds to it.
    if (auto failure = call_group(L, nullptr, run)) {
        return std::unexpected(support::BoxedError::message("could not register the Lua API: " + *failure));
    }
    for (const GroupRow& row : rows) {
        // If step 3 fails, the text says "(group 3)", steps 1 and 2 stay registered and later rows
        // don't run.
        if (auto failure = call_group(L, row.group, run)) {
            return std::unexpected(support::BoxedError::message(
                "could not register the Lua API (group " + std::to_string(row.step) + "): " + *failure));
        }
    }
    return {};
}

}  // namespace response
