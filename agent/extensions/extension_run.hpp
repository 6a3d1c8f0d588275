#pragma once
// Extension runs: turning a definition into a run, running its script once
// in a fresh Lua state with the `zorv` API, and the run record's services.
//
// The run record and its services live in `response` (the Lua API below
// `agent` uses them); they are named here as the rest of the agent knows them.
#include "response/run.hpp"

namespace agent::extensions {

using response::api_host_name;
using response::append_output;
using response::ExtensionContext;
using response::ExtensionMessage;
using response::ExtensionRun;
using response::ExtensionRunHandle;
using response::lookup_value;
using response::merge_values;

}  // namespace agent::extensions
