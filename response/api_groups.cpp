#include "response/api_groups.hpp"

#include <vector>

#include "response/csv.hpp"
#include "response/env/env.hpp"
#include "response/env/net.hpp"
#include "response/env/shells.hpp"
#include "response/extra.hpp"
#include "response/fs.hpp"
#include "response/globals.hpp"
#include "response/hash.hpp"
#include "response/interpolation.hpp"
#include "response/isolate.hpp"
#include "response/log.hpp"
#include "response/process.hpp"
#include "response/re.hpp"
#include "response/recovery/recovery.hpp"
#include "response/registry.hpp"
#include "response/status.hpp"
#include "response/survey.hpp"
#include "response/web/web.hpp"
#include "response/yara.hpp"

namespace response {

namespace {

// The interpolation group is tolerated: a failure is logged and registration goes on.
void interpolation_group(Registrar& r) {
    r.tolerant("response::interpolation", "Could not create lua runtime component: ",
               &interpolation::interpolation_steps);
}

}  // namespace

std::span<const GroupRow> api_groups() {
    // The groups of the zorv API in registration order, one row each:
    // {step number, group function of its module}. A new group is one row here.
    static const std::vector<GroupRow> rows = {
        {1, csv::csv_group},
        {2, hash::hash_group},
        {3, env::env_group},
        {4, env::net::net_group},
        {5, env::shells::shells_group},
        {6, utilities_group},
        {7, fs::fs_group},
        {8, interpolation_group},
        {9, output_group},
        {10, process::process_group},
        {11, registry::registry_group},
        {12, status_group},
        {13, survey_group},
        {14, recovery::recovery_group},
        {15, web::web_group},
        {16, yara::yara_group},
        {17, globals_group},
        {18, re::re_group},
        {19, isolate::isolate_group},
    };
    return rows;
}

std::expected<void, support::BoxedError> register_runtime(LuaState& state, const RunRef& run) {
    return register_groups(state, run, api_groups());
}

}  // namespace response
