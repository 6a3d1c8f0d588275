#include "agent/flow/housekeeping.hpp"

namespace agent::flow {

void first_maintenance(AgentFlow&) {}
void run_maintenance(AgentFlow&) {}
void check_time_to_live(AgentFlow&) {}
namespace log_rotation {
void rotate_logs(AgentFlow&) {}
}  // namespace log_rotation

}  // namespace agent::flow
