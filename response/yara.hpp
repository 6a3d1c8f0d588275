#pragma once
// `zorv.yara`: YARA rules gathered as text, scanning files and the memory of
// processes (libyara, through yara_library.hpp).
//
// `zorv.yara.new()` gives a `LuaYaraRules` (`add_rule`, `scan`,
// `scan_process`). Its texts are joined with "\n" and compiled as one
// source. The compiled rules are kept until the next `add_rule` or until
// the object is collected, unless they pulled in an include (the file may
// change) or failed to compile (the next scan compiles again and gives the
// same text). Rule texts and kept rules are charged to the state's memory
// cap. Scans give a result pair: the names of the matching rules, or an
// error text. A stop of the run ends a process scan at its next block and a
// wait for the file-scan lock; the call then raises the run's stop error.
#include "response/api_builder.hpp"

namespace response::yara {

// Registration group: the sub-table `zorv.yara`.
void yara_group(Registrar& r);

}  // namespace response::yara
