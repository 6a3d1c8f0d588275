#pragma once
// PLACEHOLDER (helper B replaces this file).
#include "response/api_builder.hpp"

namespace response::env::net {

// Registration group: the sub-table `zorv.net`.
void net_group(Registrar& r);

}  // namespace response::env::net
