#pragma once
// What a job thread told the service loop, read from the loop's hub.
#include <string>
#include <vector>

#include "agent/flow/nodes.hpp"
#include "agent_types/signals.hpp"

namespace agent::test_util {

// The signals queued at the hub: "Finished", "ReadyToUploadRTS", ... for the
// inspection events, "Error: <text>" for an error, the debug form otherwise.
inline std::vector<std::string> closing_signals(const flow::NodeHub& hub) {
    using agent_types::signals::InspectionEvent;
    using agent_types::signals::WorkerSignal;
    std::vector<std::string> out;
    while (auto s = hub.try_receive()) {
        if (s->tag() != WorkerSignal::Tag::InspectionSignal) {
            out.push_back(s->debug());
            continue;
        }
        const auto& event = s->inspection_event();
        out.push_back(event.tag() == InspectionEvent::Tag::Error ? "Error: " + event.error_message().value_or("")
                                                                 : event.debug());
    }
    return out;
}

}  // namespace agent::test_util
