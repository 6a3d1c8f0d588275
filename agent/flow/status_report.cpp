#include "agent/flow/heartbeat.hpp"

namespace agent::flow {

void send_survey_status(AgentFlow&) {}

}  // namespace agent::flow
