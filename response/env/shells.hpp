#pragma once
// `zorv.env`, the interpreter and program part: `has_python`, `has_python2`,
// `has_python3`, `has_powershell`, `has_sh`, `run_powershell`, `run_python`
// and `run`, added to the `zorv.env` table the env group made.
//
// Programs are looked up with the runner's own search over the state's host
// root (`support::find_program` on its effective search path: empty and
// relative entries are skipped), so `has_x()` is true exactly when `run("x")`
// would start a program. Children start through `support::run_command` with
// the state's output cap, no time limit and the run's stop: a stop while a
// child runs kills the child's process group, reaps it, and the call then
// raises the run's stop error, returning nothing. Both outputs are decoded as
// strict UTF-8 and trimmed of Unicode white space; the exit status is never
// looked at.
#include <cstdint>
#include <optional>
#include <string_view>

#include "response/api_builder.hpp"

namespace response::env::shells {

// Registration group: the interpreter checks and the run functions, added to `zorv.env`.
void shells_group(Registrar& r);

// The major version in what `python --version` printed on standard output:
// the second white-space word, up to its first "." (the whole word without
// one), read as an unsigned 32-bit decimal number with an optional leading
// "+". Nothing for output that is not UTF-8, fewer than two words, an empty
// part, any other character, or an overflow.
std::optional<std::uint32_t> python_major(std::string_view standard_output);

}  // namespace response::env::shells
