#include "agent/flow/heartbeat.hpp"

namespace agent::flow {

bool heartbeat_due(const AgentFlow& flow) { return !flow.last_heartbeat; }
void heartbeat_step(AgentFlow&) {}
std::uint32_t heartbeat_jitter_seconds() { return 0; }
void set_jitter_override(std::function<std::uint32_t()>) {}

}  // namespace agent::flow
