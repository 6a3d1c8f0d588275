#pragma once
// `zorv.re`: regular expressions on RE2, whose matching time is linear in
// the text, so no pattern can hang a run. `zorv.re.new` gives a `LuaRegex`,
// an ordered list of compiled expressions (`add`, `captures`,
// `captures_names`, `is_match`).
//
// Patterns are length-counted (a NUL is a character) and compiled as UTF-8,
// case-sensitive, leftmost-first, with 20 MiB for the engine's compile and
// match memory. Beyond the engine's own refusals a pattern fails when its
// groups and repetitions nest deeper than 250 ("regex nested deeper than
// 250") or its program exceeds 10485760 bytes ("Compiled regex exceeds size
// limit of 10485760 bytes."). Each compiled expression is charged to the
// state's memory cap (pattern plus twice its program) until collected.
#include "response/api_builder.hpp"

namespace response::re {

// Registration group: the sub-table `zorv.re`.
void re_group(Registrar& r);

}  // namespace response::re
