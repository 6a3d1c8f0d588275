#pragma once
// `zorv.global` and `zorv.arg`: the run's globals and arguments read by name,
// through the call form or the typed getters `string`, `number`, `boolean`.
#include "response/api_builder.hpp"

namespace response {

// Registration group: the two tables with their `__call` metatables.
void globals_group(Registrar& r);

}  // namespace response
