#pragma once
// PLACEHOLDER (helper B replaces this file).
#include "response/api_builder.hpp"

namespace response::isolate {

// Registration group: the function `zorv.isolator`.
void isolate_group(Registrar& r);

}  // namespace response::isolate
