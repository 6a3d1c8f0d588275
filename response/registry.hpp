#pragma once
// `zorv.registry`: the Windows registry functions that scripts written for
// other platforms call. Linux has no registry, so each checks its arguments
// and reports nothing found and nothing done; the host is never touched.
#include "response/api_builder.hpp"

namespace response::registry {

// Registration group: the sub-table `zorv.registry`.
void registry_group(Registrar& r);

}  // namespace response::registry
