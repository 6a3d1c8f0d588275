#pragma once
// `zorv.fs`: directory listings with filters (all at once or as a stream)
// and path tests.
#include "response/api_builder.hpp"

namespace response::fs {

// Registration group: the sub-table `zorv.fs`.
void fs_group(Registrar& r);

}  // namespace response::fs
