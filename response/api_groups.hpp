#pragma once
// The registration of the `zorv` API into a state.
#include <expected>
#include <span>

#include "response/api_builder.hpp"
#include "response/lua_state.hpp"
#include "support/error.hpp"

namespace response {

// One row of the registration list: the group's step number in the API's
// registration order and the function that adds it.
struct GroupRow {
    int step;
    GroupFunction group;
};

// The production list, in registration order (api_groups.cpp).
std::span<const GroupRow> api_groups();

// Stores a new empty table as the global `zorv` (what a caller does before
// registration).
[[nodiscard]] std::expected<void, support::BoxedError> install_zorv_table(LuaState& state);

// Adds the groups of `rows` in order, each run protected with `zorv` looked
// up again as a table; stores `run` in the control block. Fails before
// anything is added when the global `zorv` is not a table, and at the first
// group that fails (its text names the step). Call it once per state, before
// any script code is loaded.
[[nodiscard]] std::expected<void, support::BoxedError> register_groups(LuaState& state, const RunRef& run,
                                                                       std::span<const GroupRow> rows);

// `register_groups` with the production list. The caller wraps its run record
// as the `RunRef` its run-bound functions read (`RunRef(std::shared_ptr<Run>)`).
[[nodiscard]] std::expected<void, support::BoxedError> register_runtime(LuaState& state, const RunRef& run);

}  // namespace response
