#include "agent/jobs/main_channel.hpp"

#include <utility>

namespace agent::jobs {

std::expected<void, flow::ChannelError> send_to_main(const flow::NodeLink& link,
                                                     agent_types::signals::WorkerSignal signal) {
    if (!link.send_to_main(std::move(signal))) return std::unexpected(flow::ChannelError::send_to_main());
    return {};
}

std::expected<std::optional<agent_types::signals::WorkerSignal>, flow::ChannelError> try_receive_from_main(
    const flow::NodeLink& link) {
    auto signal = link.from_main().try_recv();
    if (signal) return std::optional(std::move(*signal));
    if (signal.error() == support::TryRecvError::Empty) return std::nullopt;
    return std::unexpected(flow::ChannelError::receive_from_main_failed(support::TryRecvFailure{signal.error()}));
}

}  // namespace agent::jobs
