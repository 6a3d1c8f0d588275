#pragma once
// The global `f`: a template whose "${expression}" parts are evaluated where
// `f` was called, over the caller's locals and the globals.
//
// A host function cannot see its caller's locals, so each call of `f` first
// runs a small embedded Lua chunk (`LOCALS_SCRIPT`) that walks the call stack
// with the debug library, reached only through the global `__quelnor__debug`
// (so a script that sets `debug` to nil does not break `f`). The chunk's own
// locals ("levels", "level", "i", ...) are on that stack too and show through
// to the expressions where no outer local has the same name; this is part of
// how `f` behaves, not a leak to fix.
//
// Each expression gets a fresh plain table as its environment: the collected
// locals, then the globals (read raw) not already named. It is loaded as
// "return " + E, else as E, in text mode, under a chunk name that is its own
// text (as `load` names a string). Its first result goes into the output as
// its value text (api.hpp). The output is held in C++ memory charged to the
// state, so a template that would build more than the state's cap ends with
// Lua's memory error. A requested stop is checked before each expression.
#include <string_view>

#include "response/api.hpp"
#include "response/api_builder.hpp"

namespace response::interpolation {

// The Lua text that collects the locals of every active function, outermost
// first, the first function to name a variable winning. Run in the global
// environment; returns a table from name to value.
extern const std::string_view LOCALS_SCRIPT;

// The body of `f`: converts the template (text kind), returns one text.
// Raises the expression's own error unchanged, or "syntax error: " + Lua's
// message when an expression compiles in neither form.
int interpolate(Call& call);

// Registration steps (run tolerant): the global `debug` copied to
// `__quelnor__debug`, then `f`.
void interpolation_steps(Registrar& r);

}  // namespace response::interpolation
