// PLACEHOLDER (helper A replaces this file wholly).
#include "agent/jobs/execute.hpp"
#include "agent/jobs/main_channel.hpp"
#include "agent_types/signals.hpp"

namespace agent::jobs::response {

void thread_main(ResponseTask task) {
    (void)send_to_main(task.link,
                       agent_types::signals::WorkerSignal::response(agent_types::signals::ResponseEvent::Finished));
}

}  // namespace agent::jobs::response
