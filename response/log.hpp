#pragma once
// Output and logging functions of the `zorv` table: out, print, log, debug,
// verbose, warn, error, summary.
//
// Standard output: C `stdout` is flushed first (so `print` and `io.write`
// keep their order), then the text and a line feed go out as one line under
// the process's standard-output lock; a failed write is ignored. Log records
// go to target `response::log` with the text alone; `log`, `debug` and
// `verbose` do nothing at all while their level is off, `warn` and `error`
// always append to the run.
#include "response/api_builder.hpp"

namespace response {

inline constexpr std::string_view LOG_TARGET = "response::log";

// Registration group: the functions on `zorv` itself.
void output_group(Registrar& r);

}  // namespace response
