#pragma once
// `zorv.env`, the run and host part: the run's scan id and authenticator, the
// host's OS description (`os`, and `host_info`, a `LuaHostInfo` owning its
// own copy of the record), and the three platform flags.
//
// `os` and `host_info` gather the description anew at each call through
// `linux_survey::os_description` over the state's host root, holding the
// run's lock meanwhile (the description runs `uname`, `lsb_release` and
// `hostname`). The interpreter checks and the run functions are added to the
// same table later (response/env/shells.hpp).
#include "response/api_builder.hpp"

namespace response::env {

// Registration group: the sub-table `zorv.env` with `scan_id`,
// `authenticator`, `os`, `host_info`, `is_linux`, `is_windows`, `is_macos`.
void env_group(Registrar& r);

}  // namespace response::env
