#include "response/interpolation.hpp"

namespace response::interpolation {

// PLACEHOLDER (helper F): the steps add nothing yet.
void interpolation_steps(Registrar&) {}

}  // namespace response::interpolation
