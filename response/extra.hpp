#pragma once
// Utility functions stored on `zorv` itself, registered in this order:
// `base64`, `unbase64`, `bytes_to_string` (byte strings and text), `gzip`
// (compress a file, gzip_file.cpp), `message` (the survey's step name),
// `split`, `splitn`, `rsplit`, `rsplitn` (split.cpp), `sleep`, `sleep_sec`,
// `sleep_ms`, `print_table` (print_table.cpp).
//
// What they build before handing it to Lua (encoded and decoded bytes, the
// parts of a split) is either made in Lua memory as it goes or charged to the
// state's memory cap; long waits and copies look at the run's stop.
#include "response/api_builder.hpp"

namespace response {

// Registration group: the utilities on `zorv` itself.
void utilities_group(Registrar& r);

}  // namespace response
