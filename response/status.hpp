#pragma once
// `zorv.status`: the run's threat verdict. The setters ignore their
// arguments; the last call wins.
#include "response/api_builder.hpp"

namespace response {

// Registration group: the sub-table `zorv.status`.
void status_group(Registrar& r);

}  // namespace response
