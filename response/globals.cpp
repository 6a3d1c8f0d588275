#include "response/globals.hpp"

namespace response {

// PLACEHOLDER (helper G): the group adds nothing yet.
void globals_group(Registrar&) {}

}  // namespace response
