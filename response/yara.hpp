#pragma once
// PLACEHOLDER (helper Y replaces this file).
#include "response/api_builder.hpp"

namespace response::yara {

// Registration group: the sub-table `zorv.yara`.
void yara_group(Registrar& r);

}  // namespace response::yara
