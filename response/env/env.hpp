#pragma once
// PLACEHOLDER (helper A replaces this file).
#include "response/api_builder.hpp"

namespace response::env {

// Registration group: the sub-table `zorv.env` with the run and host functions.
void env_group(Registrar& r);

}  // namespace response::env
