#pragma once
// Utility functions stored on `zorv` itself. Today: `zorv.message`, which
// sends a text to the survey driver as its current step name (nothing
// without a sender; "runtime error: sending on a closed channel" when the
// driver no longer listens).
#include "response/api_builder.hpp"

namespace response {

// Registration group: the utilities on `zorv` itself.
void utilities_group(Registrar& r);

}  // namespace response
