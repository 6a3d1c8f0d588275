#pragma once
// Building the `zorv` table, group by group.
//
// A group is a function `void group(response::Registrar& r)` in its module,
// listed once in the registration list (api_groups.cpp). It runs protected,
// with `zorv` looked up again as a table just before it; any failure (a Lua
// error, an `ApiError`, `std::bad_alloc`) fails the registration, except in
// a `tolerant` block. The five shapes:
//   functions on zorv itself      r.zorv().function<&out>("out").function<&print>("print");
//   a new sub-table               auto t = r.new_table(); t.function<&md5>("md5"); r.store("hash", t);
//   an existing sub-table         r.existing_table("env").function<&has_sh>("has_sh");
//   a sub-table with a metatable  auto g = r.new_table(); auto mt = r.new_table();
//                                 mt.function<&lookup>("__call"); g.set_metatable(mt); r.store("global", g);
//   globals, failure only logged  r.tolerant("response::interpolation",
//                                            "Could not create lua runtime component: ", &interpolation_steps);
//                                 (inside: r.copy_global("debug", "__quelnor__debug");
//                                          r.globals().function<&f>("f");)
// `function<F>` takes any API function (see api.hpp); one whose second
// parameter is the run gets, as its upvalue 1, a handle userdata holding a
// clone of the run (its `__gc` drops the clone; the control block drops it
// after `lua_close` when the script removed that `__gc`).
#include <string_view>

#include <lua.hpp>

#include "response/api.hpp"
#include "response/lua_state.hpp"

namespace response {

class Registrar;
using GroupFunction = void (*)(Registrar&);

// A table on the group's stack.
class TableBuilder {
public:
    template <auto F>
    TableBuilder& function(const char* name);
    // Makes `metatable` (another table of this group) this table's metatable.
    TableBuilder& set_metatable(const TableBuilder& metatable);
    int index() const { return index_; }

private:
    friend class Registrar;
    TableBuilder(Registrar& registrar, int index) : registrar_(&registrar), index_(index) {}
    void store_function(const char* name, lua_CFunction function, bool run_bound);

    Registrar* registrar_;
    int index_;
};

class Registrar {
public:
    lua_State* state() const { return L_; }
    const RunRef& run() const { return run_; }

    // `zorv` itself: functions stored on it directly.
    TableBuilder zorv() { return TableBuilder(*this, zorv_); }
    // A new empty table; `store` puts it into `zorv`.
    TableBuilder new_table();
    void store(const char* name, const TableBuilder& table);
    // `zorv[name]`, which must already be a table.
    TableBuilder existing_table(const char* name);
    // The global table.
    TableBuilder globals() { return TableBuilder(*this, globals_); }
    // Sets the global `to` to the value of the global `from` (any value, nil included).
    void copy_global(const char* from, const char* to);
    // Runs `steps` protected, with a fresh `zorv` lookup: a failure stops the
    // steps, is logged at ERROR under `log_target` as `log_prefix` + the error
    // text, and registration goes on.
    void tolerant(std::string_view log_target, std::string_view log_prefix, GroupFunction steps);

    // Used by the registration walk.
    Registrar(lua_State* L, const RunRef& run);
    void push_run_handle();

private:
    lua_State* L_;
    const RunRef& run_;
    int globals_ = 0;
    int zorv_ = 0;
};

template <auto F>
TableBuilder& TableBuilder::function(const char* name) {
    store_function(name, &api_function<F>, is_run_bound<F>);
    return *this;
}

}  // namespace response
