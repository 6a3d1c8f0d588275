// The upload hand-shake over a registered link that loses its channel: the
// loop's side is dropped from the registry while the worker waits, as when a
// broadcast could not reach it. Queued signals still come first; then three
// failed receives end the wait.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/flow/nodes.hpp"
#include "agent/jobs/execute.hpp"
#include "agent/tests/log_lines.hpp"
#include "agent_types/signals.hpp"
#include "support/testing/test_support.hpp"

namespace {

using agent::flow::NodeHub;
using agent::flow::NodeLink;
using agent_types::signals::WorkerSignal;
using support::log::Level;
using support::testing::CaptureLog;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

std::vector<std::string> sent_to_loop(const NodeHub& hub) {
    std::vector<std::string> out;
    while (auto s = hub.try_receive()) out.push_back(s->debug());
    return out;
}

TEST(UploadHandshake, ALinkDisconnectedWhileWaitingIsRetriedThreeTimesThenRefused) {
    struct Case {
        const char* label;
        // Signals broadcast before the waiting starts.
        std::vector<WorkerSignal> queued;
        // Empty polls before the loop's side goes.
        std::size_t polls_before;
    };
    const std::vector<Case> cases = {
        {"at the first poll", {}, 0},
        {"after a few empty polls", {}, 3},
        // What was queued before the disconnect is still read (and dropped).
        {"behind queued signals", {WorkerSignal::loaded_extensions("{}"), WorkerSignal::dummy()}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        CaptureLog log;
        support::testing::FakeClock clock;
        NodeHub hub;
        const std::optional<NodeLink> link = agent::flow::new_link(hub.registry(), 4);
        for (const auto& signal : c.queued) broadcast_signal(hub, signal);
        if (c.polls_before == 0) { ASSERT_TRUE(agent::flow::disconnect_for_testing(*hub.registry(), *link)); }
        std::size_t polls = 0;
        clock.set_on_sleep([&](std::chrono::nanoseconds) {
            if (++polls == c.polls_before) { EXPECT_TRUE(agent::flow::disconnect_for_testing(*hub.registry(), *link)); }
        });

        EXPECT_FALSE(agent::jobs::wait_for_upload_approval(link, false));
        EXPECT_THAT(clock.sleeps(), ::testing::Each(50ms));
        EXPECT_EQ(clock.sleeps().size(), c.polls_before);
        EXPECT_THAT(agent::test_util::log_lines(log, Level::Warn),
                    ElementsAre("agent::jobs: Could not read signal from main thread, 2 retries remain",
                                "agent::jobs: Could not read signal from main thread, 1 retries remain"));
        EXPECT_THAT(agent::test_util::log_lines(log, Level::Error),
                    ElementsAre("agent::jobs: Max number of retries reached while trying to read signal"));
        // Only a Stop sends Finished.
        EXPECT_THAT(sent_to_loop(hub), ElementsAre("InspectionSignal(ReadyToUpload)"));
    }
}

TEST(UploadHandshake, TheSeamDropsOnlyThatLinksSender) {
    NodeHub hub;
    const NodeLink first = agent::flow::new_link(hub.registry(), 1);
    const NodeLink second = agent::flow::new_link(hub.registry(), 2);
    ASSERT_TRUE(agent::flow::disconnect_for_testing(*hub.registry(), first));
    EXPECT_FALSE(agent::flow::disconnect_for_testing(*hub.registry(), first));
    EXPECT_EQ(hub.registry()->lock()->workers.size(), 1u);

    broadcast_signal(hub, WorkerSignal::perform_upload());
    EXPECT_FALSE(first.from_main().try_recv().has_value());
    EXPECT_EQ(first.from_main().try_recv().error(), support::TryRecvError::Disconnected);
    EXPECT_TRUE(second.from_main().try_recv().has_value());
    // The worker can still talk to the loop.
    EXPECT_TRUE(first.send_to_main(WorkerSignal::dummy()));
    EXPECT_THAT(sent_to_loop(hub), ElementsAre("Dummy"));
}

TEST(UploadHandshake, ApprovalAfterSignalsMeantForTheSurveyStartsTheUpload) {
    support::testing::FakeClock clock;
    CaptureLog log;
    NodeHub hub;
    const std::optional<NodeLink> link = agent::flow::new_link(hub.registry(), 4);
    // The survey's signals arrive while the worker already waits.
    std::size_t polls = 0;
    clock.set_on_sleep([&](std::chrono::nanoseconds) {
        if (++polls != 2) return;
        broadcast_signal(hub, WorkerSignal::loaded_extensions(R"({"extensions":[]})"));
        broadcast_signal(hub, WorkerSignal::dummy());
        broadcast_signal(hub, WorkerSignal::perform_upload());
    });
    EXPECT_TRUE(agent::jobs::wait_for_upload_approval(link, false));
    EXPECT_EQ(polls, 2u);
    EXPECT_THAT(agent::test_util::log_lines(log, Level::Warn), IsEmpty());
    EXPECT_THAT(sent_to_loop(hub), ElementsAre("InspectionSignal(ReadyToUpload)"));
    // Nothing is left behind on the link.
    EXPECT_EQ(link->from_main().queued(), 0u);
}

}  // namespace
