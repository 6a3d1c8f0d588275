// The signal channels between the service loop and its workers: registration
// and broadcast, pruning of ended workers, the loop's bounded drain under
// many senders, and the channel errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/flow/channel_error.hpp"
#include "agent/flow/nodes.hpp"
#include "agent/jobs/main_channel.hpp"
#include "support/channel.hpp"
#include "support/testing/expected_matchers.hpp"

namespace {

using agent::flow::ChannelError;
using agent::flow::NodeHub;
using agent::flow::NodeLink;
using agent_types::signals::InspectionEvent;
using agent_types::signals::WorkerSignal;
using support::testing::IsErrWith;
using support::testing::IsOk;
using support::testing::IsOkAnd;

// This kind of signal carries free text that extensions() gives back, so a test can tell one
// signal from another.
WorkerSignal tagged(const std::string& text) { return WorkerSignal::loaded_extensions(text); }

// The texts of the signals waiting on a link, in order.
std::vector<std::string> received_texts(const NodeLink& link) {
    std::vector<std::string> out;
    while (true) {
        auto signal = agent::jobs::try_receive_from_main(link);
        // Stops on an error as well as on an empty queue, so a closed link looks the same as one
        // with nothing waiting; tests that care about the difference receive directly.
        if (!signal || !*signal) break;
        out.push_back((*signal)->extensions().value_or("<none>"));
    }
    return out;
}

// Which link each registered sender reaches, in the registry's order: a
// marker goes through each sender, then each link reports its markers.
std::vector<std::string> registry_order(const NodeHub& hub, const std::vector<const NodeLink*>& links,
                                        const std::vector<std::string>& names) {
    {
        // The guard lives in its own block because the registry is locked again just below, which
        // must not happen while this thread still holds it. Sending to a worker directly, without
        // a broadcast, leaves ended entries where they are.
        auto nodes = hub.registry()->lock();
        for (std::size_t i = 0; i < nodes->workers.size(); ++i)
            (void)nodes->workers[i].send(tagged(std::to_string(i)));
    }
    std::vector<std::string> order(hub.registry()->lock()->workers.size(), "<ended>");
    // Marker i went through sender i, so the link that holds "1" belongs to slot 1. Slots nobody
    // answers for stay "<ended>". Links must be emptied before the call, since an older text such
    // as "x" is no number and std::stoul would throw.
    for (std::size_t l = 0; l < links.size(); ++l)
        for (const auto& marker : received_texts(*links[l])) order.at(std::stoul(marker)) = names[l];
    return order;
}

std::size_t worker_count(const NodeHub& hub) { return hub.registry()->lock()->workers.size(); }

TEST(FlowChannels, BroadcastReachesEveryLinkInOrderEachWithItsOwnCopy) {
    NodeHub hub;
    agent::flow::broadcast_signal(hub, tagged("before anyone"));  // nobody registered: nothing happens
    auto a = agent::flow::new_link(hub.registry());
    // A clone registers a sender of its own instead of sharing a's queue, which is why both links
    // receive "first" below.
    auto b = a.clone();
    agent::flow::broadcast_signal(hub, tagged("first"));
    auto c = NodeLink::clone(std::optional<NodeLink>(b.clone()));
    ASSERT_TRUE(c.has_value());
    agent::flow::broadcast_signal(hub, WorkerSignal::stop());
    agent::flow::broadcast_signal(hub, tagged("second"));

    // Every link got a whole copy of each text (a signal moved into the first
    // link would leave the others an empty one); the late clone only what
    // came after it.
    EXPECT_THAT(received_texts(a), testing::ElementsAre("first", "<none>", "second"));
    EXPECT_THAT(received_texts(b), testing::ElementsAre("first", "<none>", "second"));
    EXPECT_THAT(received_texts(*c), testing::ElementsAre("<none>", "second"));
    // a, b, the clone made for `c` (dropped at once) and c itself.
    EXPECT_EQ(worker_count(hub), 3u);
    EXPECT_FALSE(NodeLink::clone(std::nullopt).has_value());
}

TEST(FlowChannels, SignalsOfEveryKindArriveAsSent) {
    NodeHub hub;
    auto link = agent::flow::new_link(hub.registry());
    const std::vector<WorkerSignal> signals = {
        WorkerSignal::inspection(InspectionEvent::update_step("Processes", 2)),
        WorkerSignal::inspection(InspectionEvent::error(std::string("broken"))),
        WorkerSignal::loaded_extensions(std::nullopt), WorkerSignal::perform_upload(), WorkerSignal::dummy(),
        WorkerSignal::error()};
    for (const auto& s : signals) agent::flow::broadcast_signal(hub, s);
    // Two layers are checked: the receive worked, and it held a signal. An empty queue would also
    // be a success, but with nullopt inside.
    for (const auto& s : signals) EXPECT_THAT(agent::jobs::try_receive_from_main(link), IsOkAnd(testing::Optional(s)));
    // All signals are sent up before any is read, so the loop after this one checks their order as
    // well as their content.
    for (const auto& s : signals) ASSERT_THAT(agent::jobs::send_to_main(link, s), IsOk());
    for (const auto& s : signals) EXPECT_THAT(hub.try_receive(), IsOkAnd(s));
}

TEST(FlowChannels, BroadcastDropsEndedWorkersAndKeepsTheOthersInOrder) {
    NodeHub hub;
    auto a = agent::flow::new_link(hub.registry());
    std::optional<NodeLink> b = agent::flow::new_link(hub.registry());
    auto c = agent::flow::new_link(hub.registry());
    std::optional<NodeLink> d = agent::flow::new_link(hub.registry());
    auto e = agent::flow::new_link(hub.registry());
    b.reset();
    // An ended worker stays until something walks the list.
    EXPECT_EQ(worker_count(hub), 5u);
    // This walk finds b ended and removes it, while d is still alive and gets its "x".
    agent::flow::broadcast_signal(hub, tagged("x"));
    // Also empties the links, which registry_order needs later.
    for (const NodeLink* l : {&a, &c, &e}) EXPECT_THAT(received_texts(*l), testing::ElementsAre("x"));
    d.reset();
    agent::flow::broadcast_signal(hub, tagged("y"));
    for (const NodeLink* l : {&a, &c, &e}) EXPECT_THAT(received_texts(*l), testing::ElementsAre("y"));
    // Guards against removal by moving the last entry into the gap: taking b out of a, b, c, d, e
    // that way would give a, e, c, d, and the workers would change places.
    EXPECT_THAT(registry_order(hub, {&a, &c, &e}, {"a", "c", "e"}), testing::ElementsAre("a", "c", "e"));
}

TEST(FlowChannels, RegistrationDropsEndedWorkersAndKeepsTheOthersInOrder) {
    NodeHub hub;
    // Optionals let one link end by reset() while the others keep their index.
    std::vector<std::optional<NodeLink>> links;
    for (int i = 0; i < 5; ++i) links.emplace_back(agent::flow::new_link(hub.registry()));
    links[0].reset();
    links[3].reset();
    // Nothing is broadcast in this test, so the cleanup can only come from this registration: five
    // entries lose 0 and 3 and gain the new one at the end. An entry left behind would show up as
    // "<ended>".
    auto late = links[1]->clone();
    EXPECT_THAT(registry_order(hub, {&*links[1], &*links[2], &*links[4], &late}, {"1", "2", "4", "late"}),
                testing::ElementsAre("1", "2", "4", "late"));
}

TEST(FlowChannels, DrainTakesOnlyWhatWasQueuedWhenItStarted) {
    NodeHub hub;
    auto link = agent::flow::new_link(hub.registry());
    for (int i = 0; i < 3; ++i) ASSERT_THAT(agent::jobs::send_to_main(link, tagged(std::to_string(i))), IsOk());
    std::vector<std::string> seen;
    // Each of the first signals brings a new one while the drain runs, as a
    // worker sending faster than the loop: those wait for the next drain.
    auto handle = [&](WorkerSignal s) {
        seen.push_back(*s.extensions());
        // Only the first round sends something new; a text that starts with "late" brings nothing
        // further, so the second drain leaves the queue empty.
        if (!seen.back().starts_with("late")) (void)agent::jobs::send_to_main(link, tagged("late " + seen.back()));
    };
    // Three are waiting at the start, so three are handled, although the queue grows by one with
    // each of them.
    EXPECT_EQ(hub.drain(handle), 3u);
    EXPECT_THAT(seen, testing::ElementsAre("0", "1", "2"));
    EXPECT_EQ(hub.queued(), 3u);
    seen.clear();
    EXPECT_EQ(hub.drain(handle), 3u);
    EXPECT_THAT(seen, testing::ElementsAre("late 0", "late 1", "late 2"));
    EXPECT_EQ(hub.queued(), 0u);
    EXPECT_EQ(NodeHub().drain(handle), 0u);
}

TEST(FlowChannels, ManySendersAreHandledInEachSendersOrderOverBoundedDrains) {
    constexpr std::size_t kThreads = 8, kEach = 12500;  // 100,000 signals
    NodeHub hub;
    std::vector<std::thread> workers;
    std::atomic<bool> go{false};
    for (std::size_t t = 0; t < kThreads; ++t) {
        // The link is made on the main thread, in the capture, so registration is finished before
        // the worker starts; each worker then owns its link and sends through it alone.
        workers.emplace_back([&go, t, link = agent::flow::new_link(hub.registry())] {
            while (!go.load()) std::this_thread::yield();
            for (std::size_t i = 0; i < kEach; ++i)
                ASSERT_THAT(agent::jobs::send_to_main(
                                link, WorkerSignal::inspection(InspectionEvent::update_step(std::to_string(t), i))),
                            IsOk());
        });
    }
    go = true;
    // The count due next from each sender, indexed by its number, which travels as the text of the
    // event.
    std::vector<std::uint64_t> next(kThreads, 0);
    std::size_t total = 0, drains = 0;
    bool in_order = true;
    auto handle = [&](WorkerSignal s) {
        const auto& event = s.inspection_event();
        auto& expected = next.at(std::stoul(event.text()));
        // Collected in a flag so that 100,000 signals do not each need an assertion.
        in_order = in_order && event.count() == expected;
        // Set from what arrived and not just raised by one, so after a gap the following signals
        // are again judged against their true predecessor.
        expected = event.count() + 1;
    };
    // Ends only when the full number has been handled, so the workers have nothing left to send
    // when they are joined.
    while (total < kThreads * kEach) {
        std::size_t before = hub.queued();
        std::size_t handled = hub.drain(handle);
        // Nothing is lost while senders live, and a drain never runs past
        // what was waiting (plus what arrived before it read the count).
        EXPECT_GE(handled, before);
        total += handled;
        ++drains;
    }
    for (auto& w : workers) w.join();
    EXPECT_TRUE(in_order);
    EXPECT_EQ(total, kThreads * kEach);
    EXPECT_EQ(hub.queued(), 0u);
    // A single drain would be enough only if all 100,000 signals were already waiting when it
    // began.
    EXPECT_GT(drains, 1u);
    for (auto n : next) EXPECT_EQ(n, kEach);
}

TEST(FlowChannels, LinksMadeWhileBroadcastingGetEverySignalFromTheirStart) {
    NodeHub hub;
    constexpr int kBroadcasts = 20000;
    std::atomic<bool> done{false};
    std::atomic<int> gaps{0};
    std::vector<std::thread> makers;
    for (int t = 0; t < 4; ++t) {
        makers.emplace_back([&] {
            while (!done.load()) {
                // Each round makes a new link and drops it at the end, so registration, broadcast
                // and cleanup keep meeting one another.
                auto link = agent::flow::new_link(hub.registry());
                std::this_thread::yield();
                auto texts = received_texts(link);
                // A link may start at any number, but from there the numbers must follow without a
                // hole: "7", "8", "10" counts as one gap. Lists of no or one text have nothing to
                // compare.
                for (std::size_t i = 1; i < texts.size(); ++i)
                    if (std::stoi(texts[i]) != std::stoi(texts[i - 1]) + 1) ++gaps;
            }
        });
    }
    for (int i = 0; i < kBroadcasts; ++i) agent::flow::broadcast_signal(hub, tagged(std::to_string(i)));
    done = true;
    for (auto& m : makers) m.join();
    EXPECT_EQ(gaps.load(), 0);
    // Sent after the joins, when every link has ended, so this walk clears the list. It also comes
    // too late for a maker to read "last", which std::stoi could not parse.
    agent::flow::broadcast_signal(hub, tagged("last"));
    EXPECT_EQ(worker_count(hub), 0u);
}

TEST(FlowChannels, SendingAfterTheHubIsGoneFails) {
    // Held in an optional so that the hub can be destroyed while the link lives on.
    std::optional<NodeHub> hub(std::in_place);
    auto link = agent::flow::new_link(hub->registry());
    // The same send works while the hub exists, so the failure below is due to its end alone.
    ASSERT_THAT(agent::jobs::send_to_main(link, WorkerSignal::stop()), IsOk());
    hub.reset();
    EXPECT_THAT(agent::jobs::send_to_main(link, WorkerSignal::stop()), IsErrWith("Unable to send to main"));
    // The registry outlives the hub while a link holds it.
    auto clone = link.clone();
    EXPECT_THAT(agent::jobs::send_to_main(clone, WorkerSignal::stop()), IsErrWith("Unable to send to main"));
    // Downwards the link is not closed: its sender sits in the registry, which the link itself
    // keeps alive, so receiving finds an empty queue and no error.
    EXPECT_THAT(agent::jobs::try_receive_from_main(clone), IsOkAnd(std::nullopt));
}

TEST(FlowChannels, ReceivingOnAClosedLinkNamesTheChannelFailure) {
    NodeHub hub;
    auto [to_main_unused, unused_rx] = support::channel<agent::flow::NumberedSignal>();
    // The channel is built by hand because the sender behind a link from new_link stays in the
    // registry, where it keeps the link open. Here the sender can be moved out and destroyed.
    auto [gone, from_main] = support::channel<WorkerSignal>();
    ASSERT_THAT(gone.send(WorkerSignal::stop()), IsOk());
    { auto drop = std::move(gone); }
    NodeLink link(std::move(to_main_unused), std::move(from_main), hub.registry());
    // What was queued before the sender went away is still delivered; the closed channel is
    // reported on the next receive.
    EXPECT_THAT(agent::jobs::try_receive_from_main(link), IsOkAnd(testing::Optional(WorkerSignal::stop())));
    auto closed = agent::jobs::try_receive_from_main(link);
    EXPECT_THAT(closed, IsErrWith("Unable to receive from main: receiving on a closed channel"));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().debug(), "ReceiveFromMainFailed(Disconnected)");

    // The hub treats an empty queue as an error, unlike a link, which answers with nullopt.
    auto empty = hub.try_receive();
    EXPECT_THAT(empty, IsErrWith("Unable to receive from nodes: receiving on an empty channel"));
}

TEST(FlowChannels, ChannelErrorTextsAndBoxing) {
    using support::BoxedError;
    using support::TryRecvError;
    using support::TryRecvFailure;
    struct Case {
        ChannelError error;
        const char* display;
        const char* debug;
        // Null for the kinds that have no underlying error; the kinds built from a TryRecvFailure
        // name its text here, and their display text ends with it.
        const char* cause;
    };
    const std::vector<Case> cases = {
        {ChannelError::receive_from_nodes(), "Unable to receive from nodes", "ReceiveFromNodes", nullptr},
        {ChannelError::send_to_nodes(), "Unable to send to nodes", "SendToNodes", nullptr},
        {ChannelError::receive_from_nodes_failed(TryRecvFailure{TryRecvError::Disconnected}),
         "Unable to receive from nodes: receiving on a closed channel", "ReceiveFromNodesFailed(Disconnected)",
         "receiving on a closed channel"},
        {ChannelError::receive_from_main(), "Unable to receive from main", "ReceiveFromMain", nullptr},
        {ChannelError::send_to_main(), "Unable to send to main", "SendToMain", nullptr},
        {ChannelError::receive_from_main_failed(TryRecvFailure{TryRecvError::Empty}),
         "Unable to receive from main: receiving on an empty channel", "ReceiveFromMainFailed(Empty)",
         "receiving on an empty channel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.debug);
        BoxedError boxed = c.error;
        EXPECT_EQ(boxed.display(), c.display);
        EXPECT_EQ(boxed.debug(), c.debug);
        // Checks presence in both directions, so a cause that should not be there fails too, and
        // guards the access below.
        ASSERT_EQ(boxed.source().has_value(), c.cause != nullptr);
        if (c.cause) {
            EXPECT_EQ(boxed.source()->display(), c.cause);
        }
        // The box must give the concrete type back, so that code holding the general error can
        // still ask for its kind.
        ASSERT_NE(boxed.downcast<ChannelError>(), nullptr);
        EXPECT_EQ(boxed.downcast<ChannelError>()->kind(), c.error.kind());
    }
}

}  // namespace
