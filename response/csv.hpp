#pragma once
// PLACEHOLDER (helper D replaces this file).
#include "response/api_builder.hpp"

namespace response::csv {

// Registration group: the sub-table `zorv.csv`.
void csv_group(Registrar& r);

}  // namespace response::csv
