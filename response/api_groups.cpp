#include "response/api_groups.hpp"

#include <vector>

namespace response {

std::span<const GroupRow> api_groups() {
    // The groups of the zorv API in registration order, one row each:
    // {step number, group function of its module}. A new group is one row here.
    static const std::vector<GroupRow> rows = {
    };
    return rows;
}

std::expected<void, support::BoxedError> register_runtime(LuaState& state, const RunRef& run) {
    return register_groups(state, run, api_groups());
}

}  // namespace response
