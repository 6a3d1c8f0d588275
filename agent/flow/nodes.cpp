/*
 * Carries signals both ways between the loop and its workers. Links send into the hub's single
 * queue, tagged with their job number, while a broadcast goes out through the senders kept in the
 * shared registry. A link is registered before its maker returns it, and the registry notices its
 * end only by its dead receiver.
 */
#include "agent/flow/nodes.hpp"

#include <utility>

namespace agent::flow {

NodeHub::NodeHub() : NodeHub(support::channel<NumberedSignal>()) {}

NodeHub::NodeHub(std::pair<MainSender, MainReceiver> ends)
    : receiver_(std::move(ends.second)), registry_(std::make_shared<NodeRegistry>(std::move(ends.first))) {}

std::expected<NumberedSignal, ChannelError> NodeHub::try_receive_numbered() const {
    auto signal = receiver_.try_recv();
    if (!signal) {
        return std::unexpected(ChannelError::receive_from_nodes_failed(support::TryRecvFailure{signal.error()}));
    }
    return std::move(*signal);
}

std::expected<WorkerSignal, ChannelError> NodeHub::try_receive() const {
    auto received = try_receive_numbered();
    if (!received) return std::unexpected(std::move(received.error()));
    return std::move(received->signal);
}

MainSender register_node(NodeRegistry::Nodes& nodes, SignalSender sender) {
    std::erase_if(nodes.workers, [](const SignalSender& worker) { return !worker.receiver_alive(); });
    nodes.workers.push_back(std::move(sender));
    return nodes.to_main.clone();
}

NodeLink new_link(const std::shared_ptr<NodeRegistry>& registry, JobNumber job) {
    auto [sender, from_main] = support::channel<WorkerSignal>();
    // The lambda limits the guard to the registration. `from_main` is already alive here, so a
    // registration or broadcast on another thread cannot take the new sender for an ended one.
    MainSender to_main = [&] {
        auto nodes = registry->lock();
        return register_node(*nodes, std::move(sender));
    }();
    return NodeLink(std::move(to_main), std::move(from_main), registry, job);
}

// Takes the registry lock, which is not recursive, so the caller must not hold it.
NodeLink NodeLink::clone() const { return new_link(registry_, job_); }

bool NodeLink::send_to_main(WorkerSignal signal) const {
    return to_main_.send(NumberedSignal{job_, std::move(signal)}).has_value();
}

std::optional<NodeLink> NodeLink::clone(const std::optional<NodeLink>& link) {
    if (!link) return std::nullopt;
    return link->clone();
}

bool disconnect_for_testing(NodeRegistry& registry, const NodeLink& link) {
    auto nodes = registry.lock();
    return std::erase_if(nodes->workers,
                         [&](const SignalSender& worker) { return worker.feeds(link.from_main()); }) > 0;
}

void broadcast_signal(const NodeHub& hub, WorkerSignal signal) {
    auto nodes = hub.registry()->lock();
    auto& workers = nodes->workers;
    // In registration order; the survivors move up in place.
    auto kept = workers.begin();
    // Compacts while sending: with A, B, C and B ended, A stays, C moves into B's place and the
    // tail is erased.
    for (auto& worker : workers) {
        if (!worker.send(signal)) continue;
        // Skips moving a sender onto itself, the case until the first ended worker is found.
        if (&*kept != &worker) *kept = std::move(worker);
        ++kept;
    }
    workers.erase(kept, workers.end());
}

}  // namespace agent::flow
