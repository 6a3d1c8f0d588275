#include "response/survey.hpp"

namespace response {

// PLACEHOLDER (helper G): the group adds nothing yet.
void survey_group(Registrar&) {}

}  // namespace response
