#pragma once
// PLACEHOLDER (helper A replaces this file).
#include "response/api_builder.hpp"

namespace response::env::shells {

// Registration group: the interpreter checks and the run functions, added to `zorv.env`.
void shells_group(Registrar& r);

}  // namespace response::env::shells
