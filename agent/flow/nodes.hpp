#pragma once
// The signal channels between the service loop and its workers.
//
// The loop holds the `NodeHub`: the receiving end of its own channel and the
// `NodeRegistry` shared with every worker. Each worker holds a `NodeLink`: a
// sender to the loop and the receiving end of its own channel, whose sender
// the registry keeps so that broadcasts reach it. Links register when they
// are made; a worker that ended leaves the registry at the next registration
// or broadcast. The registry lock is held for one whole registration or
// broadcast and no other lock is taken under it, so a link made while a
// broadcast runs gets all of that signal or none of it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "agent/flow/channel_error.hpp"
#include "agent_types/signals.hpp"
#include "support/channel.hpp"

namespace agent::flow {

using agent_types::signals::WorkerSignal;

// The number the dispatcher gives each job; every link made for that job, and
// every clone of it, sends its signals to the loop under that number, so the
// loop can tell a late signal of a cancelled job from the current job's. 0 is
// no job (links made outside the dispatcher).
using JobNumber = std::uint64_t;

// One signal on the loop's channel with the number of the job that sent it.
struct NumberedSignal {
    JobNumber job = 0;
    WorkerSignal signal;
};

// The loop's channel carries numbered signals; a worker's own channel plain ones.
using MainSender = support::Sender<NumberedSignal>;
using MainReceiver = support::Receiver<NumberedSignal>;
using SignalSender = support::Sender<WorkerSignal>;
using SignalReceiver = support::Receiver<WorkerSignal>;

class NodeRegistry {
public:
    // What the lock guards.
    struct Nodes {
        MainSender to_main;
        // One sender per registered link, in registration order.
        std::vector<SignalSender> workers;
    };

    // The nodes, with the registry lock held for the guard's life.
    class Locked {
    public:
        Nodes& operator*() const { return *nodes_; }
        Nodes* operator->() const { return nodes_; }

    private:
        friend class NodeRegistry;
        Locked(std::mutex& mutex, Nodes& nodes) : lock_(mutex), nodes_(&nodes) {}
        std::unique_lock<std::mutex> lock_;
        Nodes* nodes_;
    };

    explicit NodeRegistry(MainSender to_main) : nodes_{std::move(to_main), {}} {}
    NodeRegistry(const NodeRegistry&) = delete;
    NodeRegistry& operator=(const NodeRegistry&) = delete;

    [[nodiscard]] Locked lock() { return Locked(mutex_, nodes_); }

private:
    std::mutex mutex_;
    Nodes nodes_;
};

// The service loop's end.
class NodeHub {
public:
    NodeHub();

    const std::shared_ptr<NodeRegistry>& registry() const { return registry_; }

    // The next signal without waiting; "empty" (or "disconnected") comes back
    // as ReceiveFromNodesFailed with the channel's failure as its cause.
    [[nodiscard]] std::expected<NumberedSignal, ChannelError> try_receive_numbered() const;
    // The same without the job number.
    [[nodiscard]] std::expected<WorkerSignal, ChannelError> try_receive() const;

    // Signals waiting now.
    [[nodiscard]] std::size_t queued() const { return receiver_.queued(); }

    // Hands the signals queued when the call starts to `handle`, in order,
    // and at most that many: signals sent meanwhile wait for the next call,
    // so a busy worker cannot hold the caller. Stops early, silently, at a
    // failed receive. Returns the number handled. `handle` takes the signal,
    // or the sender's job number and the signal.
    template <class Handle>
    std::size_t drain(Handle&& handle) const {
        std::size_t handled = 0;
        for (std::size_t left = queued(); left > 0; --left) {
            auto received = try_receive_numbered();
            if (!received) break;
            if constexpr (std::is_invocable_v<Handle&, JobNumber, WorkerSignal>) {
                handle(received->job, std::move(received->signal));
            } else {
                handle(std::move(received->signal));
            }
            ++handled;
        }
        return handled;
    }

private:
    explicit NodeHub(std::pair<MainSender, MainReceiver> ends);
    MainReceiver receiver_;
    std::shared_ptr<NodeRegistry> registry_;
};

// A worker's end.
class NodeLink {
public:
    NodeLink(MainSender to_main, SignalReceiver from_main, std::shared_ptr<NodeRegistry> registry, JobNumber job = 0)
        : to_main_(std::move(to_main)),
          from_main_(std::move(from_main)),
          registry_(std::move(registry)),
          job_(job) {}

    // A new link on the same registry and for the same job, with a channel of
    // its own: it gets every signal broadcast from now on.
    [[nodiscard]] NodeLink clone() const;
    // The clone of a present link; an absent one stays absent.
    [[nodiscard]] static std::optional<NodeLink> clone(const std::optional<NodeLink>& link);

    // Queues `signal` for the loop under this link's job number; false when
    // the loop's hub is gone (the signal is dropped).
    [[nodiscard]] bool send_to_main(WorkerSignal signal) const;

    const MainSender& to_main() const { return to_main_; }
    const SignalReceiver& from_main() const { return from_main_; }
    const std::shared_ptr<NodeRegistry>& registry() const { return registry_; }
    JobNumber job() const { return job_; }

private:
    MainSender to_main_;
    SignalReceiver from_main_;
    std::shared_ptr<NodeRegistry> registry_;
    JobNumber job_ = 0;
};

// Adds `sender` to the workers, after dropping those whose link has ended
// (the others keep their order), and returns a sender to the loop. The
// caller holds the registry lock.
[[nodiscard]] MainSender register_node(NodeRegistry::Nodes& nodes, SignalSender sender);

// A link registered with `registry`, sending under job number `job`.
[[nodiscard]] NodeLink new_link(const std::shared_ptr<NodeRegistry>& registry, JobNumber job = 0);

// Test seam: drops the registry's sender to `link` under the registry lock,
// as if the loop had let it go. Once its queue is empty, the link's receives
// fail as disconnected. False when the link was not registered.
bool disconnect_for_testing(NodeRegistry& registry, const NodeLink& link);

// Sends each registered link its own copy of `signal`. A link whose worker
// ended is dropped from the registry; the others keep their order. Never fails.
void broadcast_signal(const NodeHub& hub, WorkerSignal signal);

}  // namespace agent::flow
