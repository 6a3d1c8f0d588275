#pragma once
// The collection work of the survey steps, each run by the driver after the
// step's start (`begin_step`), and the two builds at fixed places. None of
// them ends the survey: failures are logged or kept inside the items.
#include "agent/survey/context.hpp"

namespace agent::survey {

// Processes: lists the processes, gathers their argument-file candidates and
// builds `survey.processes`.
void collect_processes(SurveyContext& context);
// Drivers: the loaded kernel modules into `survey.drivers`.
void collect_drivers(SurveyContext& context);
// Autostarts: the crontab entries into `survey.autostarts`, their parameter
// candidates appended to the artifact candidates.
void collect_autostarts(SurveyContext& context);
// After the place of the Artifacts step, whatever the switches say.
void build_artifact_items(SurveyContext& context);
// Modules: the shared objects every surveyed process maps. Reports a sub-step
// per process and polls the signals; a Stop read here is logged and kept in
// `stop_pending`.
void collect_modules(SurveyContext& context);
// Users: the accounts into the `user_temp` table (needs the database).
void collect_users(SurveyContext& context);
// Network Connections: the TCP connections of surveyed processes.
void collect_connections(SurveyContext& context);
// Memory Scans: injected ELF images of surveyed processes into
// `memscan_temp` (needs the database), bounded across the survey.
void collect_memscans(SurveyContext& context);
// After the place of the Memory Scans step, whatever the switches say.
void build_script_items(SurveyContext& context);

}  // namespace agent::survey
