#pragma once
// `zorv.survey`: artifact and autostart items a script builds and adds to
// the survey that runs it.
#include "response/api_builder.hpp"

namespace response {

// Registration group: the sub-table `zorv.survey`.
void survey_group(Registrar& r);

}  // namespace response
