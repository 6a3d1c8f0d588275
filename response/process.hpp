#pragma once
// PLACEHOLDER (helper C replaces this file).
#include "response/api_builder.hpp"

namespace response::process {

// Registration group: the sub-table `zorv.process`.
void process_group(Registrar& r);

}  // namespace response::process
