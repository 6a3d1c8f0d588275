#include "response/api_groups.hpp"

#include <vector>

#include "response/extra.hpp"
#include "response/log.hpp"
#include "response/status.hpp"

namespace response {

std::span<const GroupRow> api_groups() {
    // The groups of the zorv API in registration order, one row each:
    // {step number, group function of its module}. A new group is one row here.
    static const std::vector<GroupRow> rows = {
        {6, utilities_group},
        {9, output_group},
        {12, status_group},
    };
    return rows;
}

std::expected<void, support::BoxedError> register_runtime(LuaState& state, const RunRef& run) {
    return register_groups(state, run, api_groups());
}

}  // namespace response
