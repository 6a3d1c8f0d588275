#pragma once
// The process-fields record, as the survey records declare it.
#include "agent_types/survey/process.hpp"

namespace linux_survey::processes {

using agent_types::survey::process::HostProcess;
using agent_types::survey::process::new_process_fields;

}  // namespace linux_survey::processes
