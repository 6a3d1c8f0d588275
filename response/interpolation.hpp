#pragma once
// The global `f`: a template whose "${expression}" parts are evaluated where
// `f` was called, over the caller's locals and the globals.
#include "response/api_builder.hpp"

namespace response::interpolation {

// Registration steps (run tolerant): the global `debug` copied to
// `__quelnor__debug`, then `f`.
void interpolation_steps(Registrar& r);

}  // namespace response::interpolation
