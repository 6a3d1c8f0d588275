#pragma once
// PLACEHOLDER (helper C replaces this file).
#include "response/api_builder.hpp"

namespace response::hash {

// Registration group: the sub-table `zorv.hash`.
void hash_group(Registrar& r);

}  // namespace response::hash
