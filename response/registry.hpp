#pragma once
// PLACEHOLDER (helper B replaces this file).
#include "response/api_builder.hpp"

namespace response::registry {

// Registration group: the sub-table `zorv.registry`.
void registry_group(Registrar& r);

}  // namespace response::registry
