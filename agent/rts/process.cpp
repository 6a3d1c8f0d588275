// PLACEHOLDER (owner: helper h17b): the real-time process thread.
#include "agent/rts/process.hpp"

#include <chrono>

#include "support/time.hpp"

namespace agent::rts::process {

void thread_main(ControlReceiver control, config::AgentConfig, agent_types::db::DbHandle) {
    while (true) {
        (void)control.try_recv();
        support::sleep_for(std::chrono::seconds(1));
    }
}

}  // namespace agent::rts::process
