#pragma once
// PLACEHOLDER (helper D replaces this file).
#include "response/api_builder.hpp"

namespace response::re {

// Registration group: the sub-table `zorv.re`.
void re_group(Registrar& r);

}  // namespace response::re
