/*
 * Pins down how a queue between threads behaves as its ends come and go. Senders, cloned or
 * copied, feed one receiver; it drains what is queued before it reports a disconnect, and a send
 * fails, handing the value back, once the receiver is gone. The tests often end one side by moving
 * it into a local of an inner scope, so that it is destroyed at a known point while the moved-from
 * name stays in scope.
 */
#include "support/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "support/testing/expected_matchers.hpp"

namespace {
using support::testing::IsOk;

TEST(Channel, DeliversInOrderAcrossClonedSenders) {
    auto [tx, rx] = support::channel<int>();
    auto tx2 = tx.clone();
    ASSERT_THAT(tx.send(1), IsOk());
    ASSERT_THAT(tx2.send(2), IsOk());
    ASSERT_THAT(tx.send(3), IsOk());
    EXPECT_EQ(rx.recv().value(), 1);
    EXPECT_EQ(rx.try_recv().value(), 2);
    EXPECT_EQ(rx.recv().value(), 3);
    // Both senders are still alive, so a drained queue reads as Empty and not as Disconnected.
    EXPECT_EQ(rx.try_recv().error(), support::TryRecvError::Empty);
}

TEST(Channel, ReceiverSeesDisconnectOnlyAfterEverySenderAndValueIsGone) {
    auto [tx, rx] = support::channel<std::unique_ptr<int>>();
    {
        auto copy = tx;
        ASSERT_THAT(copy.send(std::make_unique<int>(7)), IsOk());
        // Locals are destroyed in reverse order: the original sender goes first, then the copy,
        // and after the brace no sender is left.
        auto drop = std::move(tx);
    }
    // Values queued before the last sender left are still delivered.
    auto first = rx.recv();
    ASSERT_THAT(first, IsOk());
    EXPECT_EQ(**first, 7);
    // A sender still counted by mistake would leave this blocking call waiting forever.
    EXPECT_FALSE(rx.recv());
    EXPECT_EQ(rx.try_recv().error(), support::TryRecvError::Disconnected);
    EXPECT_EQ(rx.recv_timeout(std::chrono::milliseconds(1)).error(), support::RecvTimeoutError::Disconnected);
}

TEST(Channel, BlockingReceiveWakesWhenTheLastSenderEnds) {
    auto [tx, rx] = support::channel<int>();
    std::thread t([s = std::move(tx)]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_THAT(s.send(5), IsOk());
        // The local ends the last sender as the lambda returns, which releases the second recv()
        // below. Moving from the capture is what needs the lambda to be mutable.
        auto gone = std::move(s);
    });
    EXPECT_EQ(rx.recv().value(), 5);
    EXPECT_FALSE(rx.recv());
    t.join();
}

TEST(Channel, RecvTimeoutReportsTimeoutWhileSendersLive) {
    auto [tx, rx] = support::channel<int>();
    // Depends on tx living to the end of the test; with no sender left the answer would be
    // Disconnected.
    EXPECT_EQ(rx.recv_timeout(std::chrono::milliseconds(5)).error(), support::RecvTimeoutError::Timeout);
    ASSERT_THAT(tx.send(9), IsOk());
    EXPECT_EQ(rx.recv_timeout(std::chrono::milliseconds(5)).value(), 9);
}

TEST(Channel, SendFailsOnlyOnceTheReceiverIsGoneAndReturnsTheValue) {
    auto [tx, rx] = support::channel<std::string>();
    // Success means queued, not received: nobody ever takes this value.
    ASSERT_THAT(tx.send("kept"), IsOk());
    { auto gone = std::move(rx); }
    auto sent = tx.send("lost");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().display(), "sending on a closed channel");
    EXPECT_EQ(sent.error().value, "lost");
    support::BoxedError boxed = sent.error();
    EXPECT_EQ(boxed.display(), "sending on a closed channel");
}

TEST(Channel, ManyProducersLoseNothing) {
    auto [tx, rx] = support::channel<int>();
    constexpr int kThreads = 8, kEach = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The clone is made in this thread, before the new one starts, so the original can be
        // dropped right after the loop. The lambda is not mutable, so send() must work on a const
        // sender.
        threads.emplace_back([s = tx.clone(), t] {
            for (int i = 0; i < kEach; ++i) ASSERT_THAT(s.send(t * kEach + i), IsOk());
        });
    }
    { auto drop = std::move(tx); }
    // One slot per value: thread 3 at i = 5 sends 3 * 2000 + 5 = 6005, and no two sends share a
    // number.
    std::vector<int> seen(kThreads * kEach, 0);
    int count = 0;
    // Ends only when recv() fails, which needs every sender gone, the original tx included.
    while (auto v = rx.recv()) {
        ++seen[*v];
        ++count;
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(count, kThreads * kEach);
    // Catches a value delivered twice in place of a lost one, which the total alone would miss.
    for (int s : seen) EXPECT_EQ(s, 1);
}

TEST(Channel, SenderSeesWhetherTheReceiverStillExists) {
    auto [tx, rx] = support::channel<int>();
    auto copy = tx.clone();
    EXPECT_TRUE(tx.receiver_alive());
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.receiver_alive());
    EXPECT_FALSE(copy.receiver_alive());
    // A moved-from sender has no channel to reach.
    auto moved = std::move(copy);
    EXPECT_FALSE(copy.receiver_alive());  // NOLINT(bugprone-use-after-move)
}

TEST(Channel, QueuedCountsWhatIsWaitingToBeReceived) {
    auto [tx, rx] = support::channel<int>();
    EXPECT_EQ(rx.queued(), 0u);
    ASSERT_THAT(tx.send(1), IsOk());
    // The temporary clone is gone at the end of this statement, but its value stays queued.
    ASSERT_THAT(tx.clone().send(2), IsOk());
    EXPECT_EQ(rx.queued(), 2u);
    ASSERT_THAT(rx.try_recv(), IsOk());
    EXPECT_EQ(rx.queued(), 1u);
    { auto gone = std::move(tx); }
    // Values left behind by the last sender still count.
    EXPECT_EQ(rx.queued(), 1u);
    ASSERT_THAT(rx.try_recv(), IsOk());
    EXPECT_EQ(rx.queued(), 0u);
}

TEST(Channel, TryRecvFailureBoxesWithTheChannelTexts) {
    struct Case {
        support::TryRecvError kind;
        const char* display;
        const char* debug;
    };
    for (const Case& c : {Case{support::TryRecvError::Empty, "receiving on an empty channel", "Empty"},
                          Case{support::TryRecvError::Disconnected, "receiving on a closed channel", "Disconnected"}}) {
        support::BoxedError boxed = support::TryRecvFailure{c.kind};
        EXPECT_EQ(boxed.display(), c.display);
        EXPECT_EQ(boxed.debug(), c.debug);
        EXPECT_FALSE(boxed.source().has_value());
        // The box keeps the concrete type, so a caller can get back to the kind. The pointer is
        // checked before the next line dereferences it.
        ASSERT_NE(boxed.downcast<support::TryRecvFailure>(), nullptr);
        EXPECT_EQ(boxed.downcast<support::TryRecvFailure>()->kind, c.kind);
    }
}

}  // namespace
