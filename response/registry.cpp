#include "response/registry.hpp"

namespace response::registry {

namespace {

// Text arguments are converted (and a bad one raised) even though nothing
// reads them, so a script that passes nil fails here as it would elsewhere.
int list_keys(Call& call) {
    (void)call.text(1);
    lua_newtable(call.state());
    return result_pair_ok(call.state());
}

int list_values(Call& call) {
    (void)call.text(1);
    lua_newtable(call.state());
    return result_pair_ok(call.state());
}

int delete_key(Call& call) {
    (void)call.text(1);
    lua_pushnil(call.state());
    return result_pair_ok(call.state());
}

int delete_value(Call& call) {
    (void)call.text(1);
    (void)call.text(2);
    lua_pushnil(call.state());
    return result_pair_ok(call.state());
}

// The value (argument 3) may be anything.
int write_value(Call& call) {
    (void)call.text(1);
    (void)call.text(2);
    lua_pushnil(call.state());
    return result_pair_ok(call.state());
}

}  // namespace

void registry_group(Registrar& r) {
    auto registry = r.new_table();
    registry.function<list_keys>("list_keys")
        .function<list_values>("list_values")
        .function<delete_key>("delete_key")
        .function<delete_value>("delete_value")
        .function<write_value>("write_value");
    r.store("registry", registry);
}

}  // namespace response::registry
