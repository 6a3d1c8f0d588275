#pragma once
// A worker's side of the signal channels: signals to and from the service loop.
#include <expected>
#include <optional>

#include "agent/flow/channel_error.hpp"
#include "agent/flow/nodes.hpp"
#include "agent_types/signals.hpp"

namespace agent::jobs {

// Queues `signal` for the service loop; SendToMain ("Unable to send to main")
// once the loop's hub is gone, the signal then being dropped.
[[nodiscard]] std::expected<void, flow::ChannelError> send_to_main(const flow::NodeLink& link,
                                                                   agent_types::signals::WorkerSignal signal);

// The next signal from the service loop without waiting, or none when
// nothing is queued. A closed channel gives ReceiveFromMainFailed,
// "Unable to receive from main: receiving on a closed channel".
[[nodiscard]] std::expected<std::optional<agent_types::signals::WorkerSignal>, flow::ChannelError>
try_receive_from_main(const flow::NodeLink& link);

}  // namespace agent::jobs
