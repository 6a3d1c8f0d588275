// PLACEHOLDER (owner: helper h17c): the real-time memory thread.
#include "agent/rts/memory.hpp"

#include <chrono>

#include "support/time.hpp"

namespace agent::rts::memory {

void thread_main(agent_types::db::DbHandle, ControlReceiver control) {
    while (true) {
        (void)control.try_recv();
        support::sleep_for(std::chrono::seconds(1));
    }
}

}  // namespace agent::rts::memory
