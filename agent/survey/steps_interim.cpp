// Empty step bodies until the collection functions are merged.
#include "agent/survey/steps.hpp"

namespace agent::survey {

void collect_processes(SurveyContext&) {}
void collect_drivers(SurveyContext&) {}
void collect_autostarts(SurveyContext&) {}
void build_artifact_items(SurveyContext&) {}
void collect_modules(SurveyContext&) {}
void collect_users(SurveyContext&) {}
void collect_connections(SurveyContext&) {}
void collect_memscans(SurveyContext&) {}
void build_script_items(SurveyContext&) {}

}  // namespace agent::survey
