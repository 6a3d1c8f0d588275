#pragma once
// `zorv.web`: an HTTP(S) client bound to one URL.
// PLACEHOLDER (helper b): the module's header comment describes the methods.
#include "response/api_builder.hpp"

namespace response::web {

// Registration group: the sub-table `zorv.web` with `new`.
void web_group(Registrar& r);

}  // namespace response::web
