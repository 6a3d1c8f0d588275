// Survey status reports against the loopback server, with a fake scan worker
// on a real link playing the survey side: when a report goes out, its body
// and headers per status, the tries and their waits, what each reply does,
// and the drain's handling of late signals and of a self-update that gave up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/flow/agent_flow.hpp"
#include "agent/flow/heartbeat.hpp"
#include "agent/jobs/main_channel.hpp"
#include "agent/tests/api_test_util.hpp"
#include "agent_web/tests/rig.hpp"
#include "support/base64.hpp"
#include "support/log.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/testing/test_support.hpp"
#include "support/text.hpp"

namespace agent::flow::status_report_test {

using namespace std::chrono_literals;
using agent_types::signals::InspectionEvent;
using agent_types::signals::WorkerSignal;
using nlohmann::json;
using support::testing::CaptureLog;
using support::testing::IsOk;

// Log lines are picked out by this target, so lines that other parts of the agent write during a
// report stay out of the comparisons.
constexpr std::string_view STATUS_TARGET = "agent::flow::survey_status_update";
const std::string PROGRESS = "/api/agents/progress";

using Entries = std::deque<std::pair<std::uint32_t, std::string>>;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One scripted answer to a progress request. Requests beyond the end of a script get the server's
// default reply, which the tests below rely on being an accepting one.
json progress_reply(int status, std::string body = "ok") {
    return {{"method", "POST"}, {"path", PROGRESS}, {"status", status}, {"body", std::move(body)}};
}
// Ends the connection without an HTTP status. This exercises the transport failure path, as
// distinct from a reply that refuses with 502 or 503.
json dropped_progress() { return {{"method", "POST"}, {"path", PROGRESS}, {"action", "drop"}}; }

// Lowercases the names and keeps values, order and repeats as they were received, so comparisons
// are exact about order but not about the case of names.
HeaderList wire_headers(const json& request) {
    HeaderList out;
    for (const auto& h : request["headers"]) out.emplace_back(support::to_lower(h[0].get<std::string>()), h[1]);
    return out;
}

// The headers after "version" and before "content-length": the report's own.
HeaderList extra_headers(const json& request) {
    HeaderList all = wire_headers(request);
    HeaderList out;
    bool after_version = false;
    for (const auto& [name, value] : all) {
        // Host, authorization, content-type and version come before the report's own headers. With
        // replytype and scanid sent after version, the result is those two in that order.
        if (name == "content-length") break;
        if (after_version) out.emplace_back(name, value);
        // Set after the push above, so that "version" itself is left out. A request without that
        // header gives an empty list.
        if (name == "version") after_version = true;
    }
    return out;
}

// Copies the requests for the progress path in arrival order; others, such as the later "/plain"
// probe, are left out.
std::vector<json> progress_requests(const rig::Server& server) {
    std::vector<json> out;
    for (const auto& r : server.requests()) {
        if (r["target"] == PROGRESS) out.push_back(r);
    }
    return out;
}

// The body with every "systemInformation" object written as {}, once its
// keys were found to be the host sample's, in byte order.
std::string masked(std::string body) {
    // The opening brace belongs to the key, so a systemInformation that is null or missing is not
    // masked and shows up in the body comparison.
    const std::string key = "\"systemInformation\":{";
    for (auto pos = body.find(key); pos != std::string::npos; pos = body.find(key, pos)) {
        // The last character of the key is the brace where the object starts.
        const auto open = pos + key.size() - 1;
        // The first closing brace ends the object, which holds as long as the sample contains no
        // nested object.
        const auto close = body.find('}', open);
        // An ordered parse keeps the keys as they were written. The plain json type would sort
        // them, and the order check below could then not fail.
        const auto sample = nlohmann::ordered_json::parse(body.substr(open, close - open + 1));
        std::vector<std::string> keys;
        for (const auto& item : sample.items()) keys.push_back(item.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"cpuCores", "cpuLoad", "ramUsage", "totalRam", "updating", "usedRam"}));
        EXPECT_GE(sample["totalRam"].get<std::uint64_t>(), 1u);
        body.replace(open, close - open + 1, "{}");
        // The search goes on from the brace of the inserted {}. The key starts before that point,
        // so the same object is not found twice, and the next element of a batch is.
        pos = open;
    }
    return body;
}

// "LEVEL message" of the report's own lines, TRACE left out.
std::vector<std::string> report_lines(const CaptureLog& log, bool with_trace = false) {
    // TRACE lines are left out unless asked for. The test of the tries asks for them, since they
    // mark where each try begins.
    std::vector<std::string> out;
    for (const auto& r : log.records()) {
        if (r.target != STATUS_TARGET) continue;
        if (r.level == support::log::Level::Trace && !with_trace) continue;
        out.push_back(std::string(support::log::level_name(r.level)) + " " + r.message);
    }
    return out;
}

// What the worker's link holds now, in debug form.
std::vector<std::string> received(const NodeLink& link) {
    // Reading takes the signals off the link: a second call returns just what came since. Signals
    // appear in the order they were sent, which the tests of a cancel after the extensions depend
    // on.
    std::vector<std::string> out;
    for (;;) {
        auto next = jobs::try_receive_from_main(link);
        EXPECT_THAT(next, IsOk());
        // An empty value means that the link is drained. A failed receive also ends the loop,
        // after the check above has recorded it.
        if (!next || !*next) return out;
        out.push_back((*next)->debug());
    }
}

// Debug form of the signal that hands the extensions reply to the worker. The text is the reply
// body as it came, quoted.
std::string loaded(std::string_view body) { return "LoadedExtensions(Some(" + support::debug_quote(body) + "))"; }

// A full scan dispatched as job 1 with authenticator "A" and scan id "S",
// the heartbeat not due, and the scan's worker link.
class StatusReportTest : public ::testing::Test {
protected:
    // Builds the state the agent would be in just after dispatching a scan, without going through
    // the dispatch. Tests then change single fields before they call send_survey_status. Without
    // an API URL the client is still built, and the reports fail later.
    AgentFlow& begin_scan(std::optional<std::string> api_url, std::optional<std::string> authenticator = "A",
                          std::string agent_id = "0f3a") {
        auto config = api::test_util::config_for(std::move(api_url));
        config.agent_id = std::move(agent_id);
        auto shared = std::make_shared<SharedApi>(api::test_util::make_client(config));
        // Replaces any flow of an earlier call, so loops over cases get fresh state each time.
        // References returned by earlier calls are invalid from here on.
        flow_.emplace(config, std::move(shared), "web01");
        AgentFlow& flow = *flow_;
        // Runs before the authenticator is moved into the flow below.
        flow.activity->begin_job(authenticator);
        flow.authenticator = std::move(authenticator);
        flow.scan_id = "S";
        // Elapsed times count from this moment on the fake clock: a test that advances 75 seconds
        // gets "elapsed":75.
        flow.scan_started = support::monotonic_now();
        flow.status = SurveyStatus::StartingUp;
        flow.survey_job = 1;
        // A heartbeat just done means that no report is due by time. Tests call make_due to change
        // that.
        flow.last_heartbeat = support::monotonic_now();
        // The link carries job number 1, the same as survey_job. With another number drain_signals
        // would treat its signals as those of an earlier job and ignore them.
        worker_.emplace(new_link(flow.hub.registry(), 1));
        return flow;
    }
    AgentFlow& begin_scan(const rig::Server& server, std::optional<std::string> authenticator = "A") {
        return begin_scan(server.url(""), std::move(authenticator));
    }
    // The next heartbeat interval has come.
    static void make_due(AgentFlow& flow) { flow.last_heartbeat.reset(); }

    // Declared first so that the fake time is in force before the flow exists and until after it
    // is destroyed.
    support::testing::FakeClock clock_;
    std::optional<AgentFlow> flow_;
    std::optional<NodeLink> worker_;
};

// ---- a whole scan ----

TEST_F(StatusReportTest, FullScanGoesFromStartingUpToTheUploadApprovalWithAWorkerThread) {
    // A scan that came without an authenticator reports all the same, without that header.
    for (const auto& authenticator : {std::optional<std::string>("A"), std::optional<std::string>()}) {
        SCOPED_TRACE(support::debug_optional(authenticator));
        // Only the first report needs a particular reply, because its body becomes the worker's
        // extensions.
        rig::Server server({.script = json::array({progress_reply(200, R"({"extensions":[]})")})});
        AgentFlow& flow = begin_scan(server, authenticator);
        // Gives the ready report its elapsed value of 75. It does not by itself make the batch go
        // out: that waits until ReadyToUpload clears the last heartbeat, by which time all three
        // steps are queued.
        clock_.advance(75s);

        // The survey side: announces its steps, waits for the extensions, is
        // ready, waits for the approval, ends.
        std::vector<std::string> seen;
        // Written by the worker thread, as is the list above. The list is not synchronised and may
        // be read only after the join.
        std::atomic<bool> worker_failed{false};
        // The worker takes over the link by move, so the thread is the only one to use that end.
        std::thread worker([&, link = std::move(*worker_)] {
            // Polls until a signal with an accepted tag arrives, recording every signal on the
            // way. It gives up after 30 seconds of real time or when receiving fails. Real time is
            // needed, since the fake clock stands still while the threads run.
            const auto wait_for = [&](auto done) {
                const auto deadline = std::chrono::steady_clock::now() + 30s;
                while (std::chrono::steady_clock::now() < deadline) {
                    auto next = jobs::try_receive_from_main(link);
                    if (!next) break;
                    // A successful receive with no value means that nothing has arrived yet, so
                    // the loop sleeps and tries again.
                    if (*next) {
                        seen.push_back((*next)->debug());
                        if (done((*next)->tag())) return true;
                    }
                    std::this_thread::sleep_for(1ms);
                }
                worker_failed = true;
                return false;
            };
            // The result is dropped: a signal that was not sent shows up as a missing step or a
            // timeout, not here.
            const auto send = [&](InspectionEvent e) { (void)jobs::send_to_main(link, WorkerSignal::inspection(std::move(e))); };
            send(InspectionEvent::update_total_steps(3));
            send(InspectionEvent::update_step("Processes", 1));
            // Fixes the order of the exchange. The first step triggers the first report, whose
            // reply brings the extensions; the remaining steps are sent only after that, so they
            // cannot overtake the move to Running.
            if (!wait_for([](auto tag) { return tag == WorkerSignal::Tag::LoadedExtensions; })) return;
            send(InspectionEvent::update_step("Modules", 2));
            send(InspectionEvent::update_step("Users", 3));
            send(InspectionEvent::ready_to_upload());
            // Stop is accepted too, so a cancelled scan ends the wait at once and appears in the
            // recorded list instead of running into the timeout.
            if (!wait_for([](auto tag) { return tag == WorkerSignal::Tag::PerformUpload || tag == WorkerSignal::Tag::Stop; }))
                return;
            // Finished ends the job, and with it the loop of the main thread.
            send(InspectionEvent::finished());
        });
        // Drops the emptied optional; the link itself now lives in the thread.
        worker_.reset();

        // The loop's side: report, drain, again.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        // The first pass usually has nothing to report; draining the first step makes the next
        // pass send the started report. Once ReadyToUpload has cleared the heartbeat every pass is
        // due, because reports do not set it again: first the batch, then the ready report, then
        // Waiting reports until Finished is drained.
        while (flow.activity->job_running() && std::chrono::steady_clock::now() < deadline) {
            send_survey_status(flow);
            drain_signals(flow);
            std::this_thread::sleep_for(1ms);
        }
        // The worker has its own time limits, so the join returns even if the loop above gave up.
        worker.join();
        ASSERT_FALSE(worker_failed);
        // Exactly two signals: later Waiting reports may also send PerformUpload, but the worker
        // stops reading at the first one.
        EXPECT_EQ(seen, (std::vector<std::string>{loaded(R"({"extensions":[]})"), "PerformUpload"}));
        EXPECT_FALSE(flow.activity->job_running());

        // The job ended: no report, due or not.
        make_due(flow);
        send_survey_status(flow);

        const auto requests = progress_requests(server);
        // Started, batch, ready and at least one Waiting report. The number of Waiting reports
        // depends on thread timing, so it has no upper bound here.
        ASSERT_GE(requests.size(), 4u);
        // Header order is fixed: replytype first if there is one, then authenticator if there is
        // one, then scanid.
        HeaderList scan;
        if (authenticator) scan.emplace_back("authenticator", *authenticator);
        scan.emplace_back("scanid", "S");
        HeaderList completed = {{"replytype", "completed"}};
        completed.insert(completed.end(), scan.begin(), scan.end());

        // The first report: exactly these headers on the wire.
        HeaderList first = {
            {"host", "127.0.0.1:" + std::to_string(server.port())},
            {"authorization", "agent 0f3a"},
            {"content-type", "application/json"},
            {"version", "2.2.1"},
            {"replytype", "started"},
        };
        first.insert(first.end(), scan.begin(), scan.end());
        // The host sample changes from run to run and so does the body length; the expected value
        // is taken from the body that was received.
        first.emplace_back("content-length", std::to_string(api::test_util::body_of(requests[0]).size()));
        EXPECT_EQ(wire_headers(requests[0]), first);
        EXPECT_EQ(requests[0]["method"], "POST");
        EXPECT_EQ(masked(api::test_util::body_of(requests[0])),
                  R"({"hostname":"web01","systemInformation":{},"version":"2.2.1"})");
        // The steps queued meanwhile go as one batch, before the ready report.
        EXPECT_EQ(extra_headers(requests[1]), scan);
        // The count of each element comes from its own queue entry (1, 2, 3), while the total of 3
        // comes from the flow and is the same in all.
        EXPECT_EQ(masked(api::test_util::body_of(requests[1])),
                  R"([{"completed":1,"status":"Running","step":"Processes","systemInformation":{},"total":3},)"
                  R"({"completed":2,"status":"Running","step":"Modules","systemInformation":{},"total":3},)"
                  R"({"completed":3,"status":"Running","step":"Users","systemInformation":{},"total":3}])");
        EXPECT_EQ(extra_headers(requests[2]), completed);
        // The ready report carries the elapsed time in place of the host sample, so there is
        // nothing to mask.
        EXPECT_EQ(api::test_util::body_of(requests[2]),
                  R"({"completed":3,"elapsed":75,"status":"Ready to Send Results","step":"Users","total":3})");
        // "Waiting" until the worker's Finished arrives (each one approves).
        for (std::size_t i = 3; i < requests.size(); ++i) {
            EXPECT_EQ(extra_headers(requests[i]), scan);
            EXPECT_EQ(masked(api::test_util::body_of(requests[i])),
                      R"({"completed":3,"status":"Waiting","step":"Users","systemInformation":{},"total":3})");
        }

        // The report's headers went with it: the next request of the client
        // (a heartbeat, say) carries none of them.
        ASSERT_THAT(flow.api->client.web().get(server.url("/plain")), IsOk());
        const auto all = server.requests();
        EXPECT_EQ(all.back()["target"], "/plain");
        EXPECT_EQ(wire_headers(all.back()), (HeaderList{{"host", "127.0.0.1:" + std::to_string(server.port())}}));
    }
}

// ---- when a report goes out ----

TEST_F(StatusReportTest, AReportGoesOutWhileAJobRunsWhenDueOrAfterTheFirstStep) {
    // A row describes the flow just before one call of send_survey_status and the headers expected
    // on the wire, if there are any.
    struct Case {
        const char* name;
        bool running;
        std::optional<std::string> authenticator;
        bool due;
        SurveyStatus status;
        std::optional<std::string> step;
        // The report's own headers; absent: nothing sent.
        std::optional<HeaderList> sent;
    };
    const HeaderList started_no_auth = {{"replytype", "started"}, {"scanid", "S"}};
    // Being due is enough for a running job. Before that, a step lets the report out only in
    // StartingUp: the incremental scan in StartingUpRts waits for the heartbeat even with a step,
    // and so does Running. A job that has ended reports in no case.
    const Case cases[] = {
        {"no job, due", false, "A", true, SurveyStatus::Running, "x", std::nullopt},
        {"starting, no step yet", true, "A", false, SurveyStatus::StartingUp, std::nullopt, std::nullopt},
        {"starting, first step", true, "A", false, SurveyStatus::StartingUp, "x",
         HeaderList{{"replytype", "started"}, {"authenticator", "A"}, {"scanid", "S"}}},
        {"starting without authenticator", true, std::nullopt, false, SurveyStatus::StartingUp, "x", started_no_auth},
        {"incremental, first step", true, "A", false, SurveyStatus::StartingUpRts, "x", std::nullopt},
        {"running, not due", true, "A", false, SurveyStatus::Running, "x", std::nullopt},
        {"running, due", true, "A", true, SurveyStatus::Running, "x", HeaderList{{"authenticator", "A"}, {"scanid", "S"}}},
        {"running without authenticator, due", true, std::nullopt, true, SurveyStatus::Running, "x",
         HeaderList{{"scanid", "S"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig::Server server;
        AgentFlow& flow = begin_scan(server, c.authenticator);
        // The scan fixture starts with a running job, so the idle case has to end it.
        if (!c.running) flow.activity->end_job();
        if (c.due) make_due(flow);
        // Taken after make_due, so it is either empty or the start time. Both have to survive the
        // report unchanged.
        const auto heartbeat_before = flow.last_heartbeat;
        flow.status = c.status;
        flow.step = c.step;
        send_survey_status(flow);
        const auto requests = progress_requests(server);
        // Fatal, because the header check below reads the first request.
        ASSERT_EQ(requests.size(), c.sent ? 1u : 0u);
        if (c.sent) { EXPECT_EQ(extra_headers(requests[0]), *c.sent); }
        // A report never moves the heartbeat.
        EXPECT_EQ(flow.last_heartbeat, heartbeat_before);
    }
}

TEST_F(StatusReportTest, StartingUpFollowsTheFirstStepAndLeavesTheStepsForTheNextBatch) {
    rig::Server server({.script = json::array({progress_reply(200, "[]")})});
    AgentFlow& flow = begin_scan(server);
    // Neither due nor past a first step, so this call sends nothing.
    send_survey_status(flow);
    EXPECT_TRUE(progress_requests(server).empty());

    // The step waits on the link until drain_signals moves it into the flow; sending it does not
    // change the flow by itself.
    ASSERT_THAT(jobs::send_to_main(*worker_, WorkerSignal::inspection(InspectionEvent::update_step("Processes", 1))),
                IsOk());
    drain_signals(flow);
    send_survey_status(flow);
    // The step alone let this report out, as the heartbeat is still not due.
    ASSERT_EQ(progress_requests(server).size(), 1u);
    EXPECT_EQ(flow.status, SurveyStatus::Running);
    // The started report does not carry steps, so the entry stays queued for the first Running
    // batch. Clearing it here would lose the step.
    EXPECT_EQ(flow.step_updates, (Entries{{1, "Processes"}}));
    EXPECT_EQ(received(*worker_), std::vector<std::string>{loaded("[]")});

    // Running: nothing until the heartbeat is due, then the batch.
    send_survey_status(flow);
    // The queued step does not trigger a report by itself once the status is Running.
    EXPECT_EQ(progress_requests(server).size(), 1u);
    make_due(flow);
    send_survey_status(flow);
    const auto requests = progress_requests(server);
    ASSERT_EQ(requests.size(), 2u);
    // No total was announced on this link, so it is written as null while the step's own number is
    // known.
    EXPECT_EQ(masked(api::test_util::body_of(requests[1])),
              R"([{"completed":1,"status":"Running","step":"Processes","systemInformation":{},"total":null}])");
    // A batch that was accepted empties the queue, so its steps are not sent twice.
    EXPECT_TRUE(flow.step_updates.empty());
}

// ---- bodies, headers and replies ----

TEST_F(StatusReportTest, EachStatusHasItsBodyHeadersAndReplyEffect) {
    // One call of send_survey_status in a given status, with given queued steps and one scripted
    // reply code. The remaining fields hold everything the call may change: request, status,
    // signals, job, queue and log.
    struct Case {
        SurveyStatus status;
        Entries queued;
        int code;
        std::string body;  // systemInformation written as {}
        // Absent means that the header must not be sent at all.
        std::optional<std::string> replytype;
        SurveyStatus after;
        std::vector<std::string> signals;
        bool running_after;
        Entries queued_after;
        std::vector<std::string> lines;  // the report's own, without TRACE
    };
    // Keys are in byte order. The values come from the flow as the loop below sets it: step
    // "Users", 3 of 9 completed.
    const std::string running = R"({"completed":3,"status":"Running","step":"Users","systemInformation":{},"total":9})";
    const std::string waiting = R"({"completed":3,"status":"Waiting","step":"Users","systemInformation":{},"total":9})";
    const std::string ready = R"({"completed":3,"elapsed":75,"status":"Ready to Send Results","step":"Users","total":9})";
    const std::string initial = R"({"hostname":"web01","systemInformation":{},"version":"2.2.1"})";
    // Elements take step and count from the queue entries, so they show 1 and 2 although the flow
    // stands at "Users" and 3.
    const std::string batch =
        R"([{"completed":1,"status":"Running","step":"Processes","systemInformation":{},"total":9},)"
        R"({"completed":2,"status":"Running","step":"Modules","systemInformation":{},"total":9}])";
    const Entries two = {{1, "Processes"}, {2, "Modules"}};
    const std::string users = R"(Some("Users"))";
    const std::vector<std::string> starting_lines = {"DEBUG Sending Starting Up heartbeat for " + users,
                                                     "DEBUG Sending initial heartbeat"};
    const std::vector<std::string> running_lines = {"DEBUG Sending Running heartbeat for " + users};
    const std::vector<std::string> waiting_lines = {"DEBUG Sending Waiting heartbeat for " + users};
    const std::vector<std::string> ready_lines = {"DEBUG Sending Ready to Send Results heartbeat for " + users,
                                                  "DEBUG Sending completed message to API"};
    const std::vector<std::string> batch_lines = {"DEBUG Sending batch update (2 items)"};
    const std::string refused = "WARN Status update refused by the server: HTTP 503";
    // Takes the lines by value and returns the extended copy, leaving the shared list usable for
    // other rows.
    const auto plus = [](std::vector<std::string> lines, const std::string& line) {
        lines.push_back(line);
        return lines;
    };
    using S = SurveyStatus;
    // A 200 moves StartingUp to Running and ReadyToSend to Waiting, and in Waiting it approves the
    // upload. A 409 has the same effect on the status where a transition exists, then stops the
    // worker and ends the job. The incremental statuses send {} instead of a body, except for the
    // first report, and take no extensions. Queued steps replace the normal report in all but the
    // starting status and are kept only after a refusal.
    const Case cases[] = {
        {S::StartingUp, {}, 200, initial, "started", S::Running, {loaded("ok")}, true, {}, starting_lines},
        // The cancel comes after the extensions and the move to Running.
        {S::StartingUp, {}, 409, initial, "started", S::Running, {loaded("ok"), "Stop"}, false, {}, starting_lines},
        // The first report takes no queued steps.
        {S::StartingUp, two, 200, initial, "started", S::Running, {loaded("ok")}, true, two, starting_lines},
        {S::StartingUpRts, {}, 200, initial, "started", S::RunningRts, {}, true, {}, starting_lines},
        {S::Running, {}, 200, running, std::nullopt, S::Running, {}, true, {}, running_lines},
        {S::Running, {}, 409, running, std::nullopt, S::Running, {"Stop"}, false, {}, running_lines},
        // Only 200 and 409 mean something to a running survey's report.
        {S::Running, {}, 503, running, std::nullopt, S::Running, {}, true, {}, running_lines},
        {S::RunningRts, {}, 200, "{}", std::nullopt, S::RunningRts, {}, true, {}, running_lines},
        {S::ReadyToSend, {}, 200, ready, "completed", S::Waiting, {}, true, {}, ready_lines},
        {S::ReadyToSend, {}, 503, ready, "completed", S::ReadyToSend, {}, true, {}, plus(ready_lines, refused)},
        {S::ReadyToSend, {}, 409, ready, "completed", S::Waiting, {"Stop"}, false, {}, ready_lines},
        {S::ReadyToSendRts, {}, 200, "{}", "completed", S::WaitingRts, {}, true, {}, ready_lines},
        {S::Waiting, {}, 200, waiting, std::nullopt, S::Waiting, {"PerformUpload"}, true, {}, waiting_lines},
        {S::Waiting, {}, 202, waiting, std::nullopt, S::Waiting, {}, true, {}, waiting_lines},
        {S::Waiting, {}, 503, waiting, std::nullopt, S::Waiting, {}, true, {}, waiting_lines},
        {S::WaitingRts, {}, 200, "{}", std::nullopt, S::WaitingRts, {"PerformUpload"}, true, {}, waiting_lines},
        // Batches: "Running" whatever the status, no replytype, no transition.
        {S::Running, two, 200, batch, std::nullopt, S::Running, {}, true, {}, batch_lines},
        {S::Running, two, 503, batch, std::nullopt, S::Running, {}, true, two, plus(batch_lines, refused)},
        {S::Running, two, 409, batch, std::nullopt, S::Running, {"Stop"}, false, {}, batch_lines},
        {S::ReadyToSend, two, 200, batch, std::nullopt, S::ReadyToSend, {}, true, {}, batch_lines},
        {S::Waiting, two, 200, batch, std::nullopt, S::Waiting, {"PerformUpload"}, true, {}, batch_lines},
        {S::RunningRts, two, 200, batch, std::nullopt, S::RunningRts, {}, true, {}, batch_lines},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << survey_status_text(c.status) << " (" << static_cast<int>(c.status)
                                          << "), " << c.queued.size() << " queued, HTTP " << c.code);
        // A clock for each case, so that the recorded sleeps belong to this case alone.
        support::testing::FakeClock clock;
        rig::Server server({.script = json::array({progress_reply(c.code)})});
        AgentFlow& flow = begin_scan(server);
        // After begin_scan, which takes the start time, and before the report, so that the ready
        // body gets elapsed 75.
        clock.advance(75s);
        // Makes all statuses report at once; otherwise most rows would send nothing.
        make_due(flow);
        flow.status = c.status;
        flow.step = "Users";
        flow.completed = 3;
        flow.total = 9;
        flow.step_updates = c.queued;
        CaptureLog log;
        send_survey_status(flow);

        const auto requests = progress_requests(server);
        // A 503 in these rows still gives one request: in these statuses a refusal is not a failed
        // try and is not repeated.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(masked(api::test_util::body_of(requests[0])), c.body);
        // The two identifying headers are the same in every row; replytype goes in front when it
        // is expected.
        HeaderList extra;
        if (c.replytype) extra.emplace_back("replytype", *c.replytype);
        extra.insert(extra.end(), {{"authenticator", "A"}, {"scanid", "S"}});
        EXPECT_EQ(extra_headers(requests[0]), extra);
        EXPECT_EQ(flow.status, c.after);
        EXPECT_EQ(received(*worker_), c.signals);
        EXPECT_EQ(flow.activity->job_running(), c.running_after);
        EXPECT_EQ(flow.step_updates, c.queued_after);
        EXPECT_EQ(report_lines(log), c.lines);
        // The wait comes before the try, and the wait of the first one is zero. A single recorded
        // sleep of 0 seconds therefore stands for one try.
        EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::nanoseconds>{0s});
    }
}

TEST_F(StatusReportTest, AbsentValuesAreWrittenAsNull) {
    rig::Server server;
    AgentFlow& flow = begin_scan(server);
    make_due(flow);
    flow.status = SurveyStatus::ReadyToSend;
    // Without a start time there is nothing to count from, so elapsed is null rather than 0.
    flow.scan_started.reset();
    CaptureLog log;
    send_survey_status(flow);
    const auto requests = progress_requests(server);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(api::test_util::body_of(requests[0]),
              R"({"completed":null,"elapsed":null,"status":"Ready to Send Results","step":null,"total":null})");
    EXPECT_EQ(report_lines(log), (std::vector<std::string>{"DEBUG Sending Ready to Send Results heartbeat for None",
                                                           "DEBUG Sending completed message to API"}));
    // Missing values do not hold up the transition: the accepted report still moves the status on.
    EXPECT_EQ(flow.status, SurveyStatus::Waiting);
}

// ---- tries ----

TEST_F(StatusReportTest, FailedTriesWaitZeroTenTwentySecondsThenCancel) {
    // Follows whole sequences of tries. The number of replies is the number of requests expected,
    // and each sleep precedes the try of the same position.
    struct Case {
        const char* name;
        SurveyStatus status;
        Entries queued;
        std::vector<json> replies;
        std::vector<std::string> lines;  // with TRACE; "…" ends a prefix
        std::vector<std::chrono::nanoseconds> sleeps;
        SurveyStatus after;
        std::vector<std::string> signals;
        bool running_after;
        Entries queued_after;
    };
    // Replaces every "try" in the list by the TRACE line with the given status, so a row reads as
    // the course of the tries.
    const auto tries = [](std::vector<std::string> middle, std::string_view shown) {
        // Each try begins with its TRACE line.
        std::vector<std::string> out;
        for (auto& line : middle) {
            if (line == "try") {
                out.push_back("TRACE Sending survey heartbeat " + std::string(shown));
            } else {
                out.push_back(std::move(line));
            }
        }
        return out;
    };
    const std::string starting = "DEBUG Sending Starting Up heartbeat for Some(\"Processes\")";
    const std::string initial = "DEBUG Sending initial heartbeat";
    const std::string cancel = "WARN Could not send status (retry count reached): cancelling in progress jobs";
    // The wording after the colon depends on how the connection failed, so only the start of the
    // line is compared.
    const std::string dropped = "Unable to get data: …";
    const Entries two = {{1, "Processes"}, {2, "Modules"}};
    using S = SurveyStatus;
    // The two counters in the log differ. A failure is numbered from 1 out of 3, a late success by
    // the failures before it: dropped, then sent gives "retry 1/3" and then "retry #1", with
    // sleeps of 0 and 10 seconds. After the third failure there is no further wait; the worker
    // gets Stop and the job ends, but status and queue stay as they were.
    const Case cases[] = {
        {"dropped, then sent", S::StartingUp, {}, {dropped_progress(), progress_reply(200, "[]")},
         tries({starting, initial, "try", "ERROR Could not send status update (retry 1/3): " + dropped, "try",
                "TRACE Survey response from API: 200", "INFO Status update sent on retry #1"},
               "Starting Up"),
         {0s, 10s}, S::Running, {loaded("[]")}, true, {}},
        // A refused first report is a failed try: the extensions have not come.
        {"refused twice, then sent", S::StartingUp, {},
         {progress_reply(503), progress_reply(502), progress_reply(200, "[]")},
         tries({starting, initial, "try", "TRACE Survey response from API: 503",
                "ERROR Could not send status update (retry 1/3): HTTP status 503", "try",
                "TRACE Survey response from API: 502",
                "ERROR Could not send status update (retry 2/3): HTTP status 502", "try",
                "TRACE Survey response from API: 200", "INFO Status update sent on retry #2"},
               "Starting Up"),
         {0s, 10s, 20s}, S::Running, {loaded("[]")}, true, {}},
        {"refused three times", S::StartingUp, {}, {progress_reply(503), progress_reply(503), progress_reply(503)},
         tries({starting, initial, "try", "TRACE Survey response from API: 503",
                "ERROR Could not send status update (retry 1/3): HTTP status 503", "try",
                "TRACE Survey response from API: 503",
                "ERROR Could not send status update (retry 2/3): HTTP status 503", "try",
                "TRACE Survey response from API: 503",
                "ERROR Could not send status update (retry 3/3): HTTP status 503", cancel},
               "Starting Up"),
         {0s, 10s, 20s}, S::StartingUp, {"Stop"}, false, {}},
        // A batch that never got through keeps its steps, then the scan is cancelled.
        {"batch dropped three times", S::Running, two, {dropped_progress(), dropped_progress(), dropped_progress()},
         tries({"DEBUG Sending batch update (2 items)", "try", "ERROR Could not send status update (retry 1/3): " + dropped,
                "try", "ERROR Could not send status update (retry 2/3): " + dropped, "try",
                "ERROR Could not send status update (retry 3/3): " + dropped, cancel},
               "Running"),
         {0s, 10s, 20s}, S::Running, {"Stop"}, false, two},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::testing::FakeClock clock;
        rig::Server server({.script = json(c.replies)});
        AgentFlow& flow = begin_scan(server);
        // The Running row needs this, since a queued batch goes out only when the heartbeat is
        // due. The starting rows would report without it, having a step.
        make_due(flow);
        flow.status = c.status;
        flow.step = "Processes";
        flow.step_updates = c.queued;
        CaptureLog log;
        send_survey_status(flow);

        // No request beyond the scripted ones: a success ends the tries early and a third failure
        // ends them for good.
        EXPECT_EQ(progress_requests(server).size(), c.replies.size());
        const auto lines = report_lines(log, true);
        // Fatal, because the loop indexes both lists by the same position.
        ASSERT_EQ(lines.size(), c.lines.size()) << ::testing::PrintToString(lines);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::string& want = c.lines[i];
            if (want.ends_with("…")) {
                // The ellipsis takes three bytes in UTF-8, so its length is taken from the string
                // and not assumed to be one.
                const std::string prefix = want.substr(0, want.size() - std::string("…").size());
                EXPECT_THAT(lines[i], ::testing::StartsWith(prefix));
                // Requires some text after the prefix, so an error without a description does not
                // pass.
                EXPECT_GT(lines[i].size(), prefix.size());
            } else {
                EXPECT_EQ(lines[i], want);
            }
        }
        EXPECT_EQ(clock.sleeps(), c.sleeps);
        EXPECT_EQ(flow.status, c.after);
        EXPECT_EQ(received(*worker_), c.signals);
        EXPECT_EQ(flow.activity->job_running(), c.running_after);
        EXPECT_EQ(flow.step_updates, c.queued_after);
    }
}

// These failures arise while the request is being prepared. They go through the same three tries,
// waits and cancel as a network failure.
TEST_F(StatusReportTest, AReportThatCannotBeSentFailsEachTryWithoutReachingTheServer) {
    struct Case {
        const char* name;
        bool with_api;
        std::string agent_id;
        std::string hostname;
        std::string failure;
    };
    // The causes sit in three places: no address to send to, a line break in the authorization
    // value that would begin another header, and a byte that cannot occur in UTF-8 and so cannot
    // be written into the JSON body.
    const Case cases[] = {
        {"no API URL", false, "0f3a", "web01", "No remote API configured"},
        {"agent id not a header value", true, "0f3a\r\nX-Evil: 1", "web01", "Unable to add header"},
        {"host name not UTF-8", true, "0f3a", "web\xff", "text contains invalid UTF-8 characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::testing::FakeClock clock;
        rig::Server server;
        AgentFlow& flow = begin_scan(c.with_api ? std::optional(server.url("")) : std::nullopt, "A", c.agent_id);
        // Set after begin_scan, which always builds the flow with "web01".
        flow.hostname = c.hostname;
        flow.step = "Processes";
        // Capturing from Info upwards leaves just the errors and the final warning; the DEBUG and
        // TRACE lines are not recorded.
        CaptureLog log(support::log::Level::Info);
        send_survey_status(flow);
        EXPECT_EQ(report_lines(log), (std::vector<std::string>{
                                         "ERROR Could not send status update (retry 1/3): " + c.failure,
                                         "ERROR Could not send status update (retry 2/3): " + c.failure,
                                         "ERROR Could not send status update (retry 3/3): " + c.failure,
                                         "WARN Could not send status (retry count reached): cancelling in progress jobs",
                                     }));
        // The waits are kept even though no later try can succeed here; the schedule does not look
        // at the kind of failure.
        EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::nanoseconds>{0s, 10s, 20s}));
        EXPECT_EQ(received(*worker_), std::vector<std::string>{"Stop"});
        EXPECT_FALSE(flow.activity->job_running());
        // Nothing reached the server, and nothing was left for the next request.
        ASSERT_THAT(flow.api->client.web().get(server.url("/plain")), IsOk());
        const auto requests = server.requests();
        // The one request is the probe itself, which shows that none of the three tries reached
        // the server.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(wire_headers(requests[0]), (HeaderList{{"host", "127.0.0.1:" + std::to_string(server.port())}}));
    }
}

// ---- hostile replies and header values ----

TEST_F(StatusReportTest, ExtensionsReplyNotUtf8GivesNoPayloadAndALargeOneIsReadWhole) {
    std::string large = R"({"extensions":[")";
    // 10u << 20 is 10,485,760 bytes. With the 16 bytes before it and the 3 after it the reply has
    // 10,485,779 bytes.
    large.append(10u << 20, 'x');
    large += R"("]})";
    struct Case {
        const char* name;
        json reply;
        std::optional<std::string> payload;
    };
    // The script is JSON and cannot hold bytes that are not UTF-8, so the first body is passed in
    // base64. An absent payload means that the signal arrives without a text, not that it is
    // missing.
    const Case cases[] = {
        {"not UTF-8",
         {{"method", "POST"}, {"path", PROGRESS}, {"status", 200}, {"body_b64", support::base64_encode("[\"\xff\xfe\"]")}},
         std::nullopt},
        {"10 MB", progress_reply(200, large), large},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig::Server server({.script = json::array({c.reply})});
        AgentFlow& flow = begin_scan(server);
        // The agent's own limit, not the test rig's short one.
        auto limits = rig::short_limits();
        // Only the reply size is raised; the other limits keep the rig's values.
        limits.max_reply_body = agent_web::modern::Limits{}.max_reply_body;
        flow.api->client.web().set_limits(limits);
        flow.step = "Processes";
        send_survey_status(flow);
        // An unreadable text does not count as a failed try: the report was delivered and the scan
        // goes on.
        EXPECT_EQ(flow.status, SurveyStatus::Running);
        auto next = jobs::try_receive_from_main(*worker_);
        ASSERT_THAT(next, IsOk());
        ASSERT_TRUE(next->has_value());
        EXPECT_EQ((*next)->tag(), WorkerSignal::Tag::LoadedExtensions);
        // Refers into the received signal, which must stay alive while the payload is compared.
        const auto& payload = (*next)->extensions();
        EXPECT_EQ(payload.has_value(), c.payload.has_value());
        if (payload && c.payload) {
            EXPECT_EQ(payload->size(), c.payload->size());
            // Compared as a boolean so that a mismatch does not print both 10 MB texts.
            EXPECT_TRUE(*payload == *c.payload);
        }
        EXPECT_TRUE(flow.activity->job_running());
    }
}

// A value that cannot be a header loses that header alone. This differs from the agent id in the
// test above, where the same kind of value fails the whole try.
TEST_F(StatusReportTest, AnExtraHeaderThatCannotBeSetIsLoggedAndLeftOut) {
    struct Case {
        std::string authenticator;
        std::string scan_id;
        std::string refused;
        HeaderList sent;
    };
    // Line breaks are refused at the start of another header as well as at the very end, and so is
    // a value outside ASCII. The headers that remain keep their usual order.
    const Case cases[] = {
        {"A\r\nX-Evil: 1", "S", "authenticator", {{"replytype", "started"}, {"scanid", "S"}}},
        {"\xc3\xa9", "S", "authenticator", {{"replytype", "started"}, {"scanid", "S"}}},
        {"A", "S\r\n", "scanid", {{"replytype", "started"}, {"authenticator", "A"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refused + " " + support::debug_quote(c.authenticator));
        rig::Server server;
        AgentFlow& flow = begin_scan(server, c.authenticator);
        flow.scan_id = c.scan_id;
        flow.step = "Processes";
        CaptureLog log(support::log::Level::Info);
        send_survey_status(flow);
        std::vector<std::string> api_lines;
        for (const auto& r : log.records()) {
            // The refusal is logged under the client's target and not the report's, so it is
            // collected separately from report_lines.
            if (r.target == "agent::api") api_lines.push_back(std::string(support::log::level_name(r.level)) + " " + r.message);
        }
        EXPECT_EQ(api_lines, std::vector<std::string>{"ERROR Failed to set header " + c.refused + ": Unable to add header"});
        const auto requests = progress_requests(server);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(extra_headers(requests[0]), c.sent);
        // Delivered all the same.
        EXPECT_EQ(flow.status, SurveyStatus::Running);
        // No error or warning of the report itself: the missing header caused neither a retry nor
        // a cancel.
        EXPECT_TRUE(report_lines(log).empty());
    }
}

// ---- the drain ----

TEST_F(StatusReportTest, DrainIgnoresSurveyAndResponseSignalsOfEarlierJobs) {
    rig::Server server;
    AgentFlow& flow = begin_scan(server);
    // Job 1 was cancelled; job 2 is the current survey, job 4 the current
    // response job, job 3 an earlier response job.
    flow.survey_job = 2;
    flow.response_job = 4;
    flow.status = SurveyStatus::Running;
    // Stands for a retrieval in progress. The signal sent further down has to give this slot back,
    // which the count of 10 free slots checks.
    flow.activity->take_slot();
    const auto heartbeat = flow.last_heartbeat;
    // This link still carries job number 1 while survey_job is now 2, which makes its inspection
    // signals outdated.
    NodeLink cancelled = std::move(*worker_);
    NodeLink current = new_link(flow.hub.registry(), 2);
    NodeLink old_response = new_link(flow.hub.registry(), 3);
    // The fatal check returns from this lambda only; the test goes on after a failed send.
    const auto send = [](const NodeLink& link, WorkerSignal signal) {
        ASSERT_THAT(jobs::send_to_main(link, std::move(signal)), IsOk());
    };
    send(current, WorkerSignal::inspection(InspectionEvent::update_step("Processes", 1)));
    // If this were applied, step and queue would show "Users" with 12, so the checks below can
    // tell the two links apart.
    send(cancelled, WorkerSignal::inspection(InspectionEvent::update_step("Users", 12)));
    send(cancelled, WorkerSignal::inspection(InspectionEvent::ready_to_upload()));
    send(cancelled, WorkerSignal::inspection(InspectionEvent::finished()));
    send(old_response, WorkerSignal::response({}));
    // A retrieval's slot comes back whichever link it arrives on.
    send(cancelled, WorkerSignal::file_retrieval({}));

    CaptureLog log;
    drain_signals(flow);
    std::vector<std::string> lines;
    for (const auto& r : log.records()) {
        if (r.level == support::log::Level::Debug) lines.push_back(r.target + " " + r.message);
    }
    // The signals of job 1 come out in the order they were sent and before that of job 3. The
    // retrieval result leaves no line here, because it is not ignored.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "agent::flow Ignoring signal of an earlier job: InspectionSignal(UpdateStep((\"Users\", 12)))",
                         "agent::flow Ignoring signal of an earlier job: InspectionSignal(ReadyToUpload)",
                         "agent::flow Ignoring signal of an earlier job: InspectionSignal(Finished)",
                         "agent::flow Ignoring signal of an earlier job: ResponseSignal(Finished)",
                     }));
    EXPECT_EQ(flow.step_updates, (Entries{{1, "Processes"}}));
    EXPECT_EQ(flow.step, "Processes");
    EXPECT_EQ(flow.status, SurveyStatus::Running);
    // An applied ReadyToUpload would have cleared the heartbeat; the unchanged value shows that
    // the outdated one had no effect.
    EXPECT_EQ(flow.last_heartbeat, heartbeat);
    // Two Finished signals were drained, one from each outdated job, and neither ended the job
    // that runs now.
    EXPECT_TRUE(flow.activity->job_running());
    EXPECT_EQ(flow.activity->free_slots(), 10u);

    // The current jobs' own signals apply.
    NodeLink current_response = new_link(flow.hub.registry(), 4);
    send(current, WorkerSignal::inspection(InspectionEvent::ready_to_upload()));
    drain_signals(flow);
    EXPECT_EQ(flow.status, SurveyStatus::ReadyToSend);
    // Clearing the heartbeat makes the ready report due at once instead of at the next interval.
    EXPECT_FALSE(flow.last_heartbeat.has_value());
    // The same kind of signal that was ignored from job 3 ends the job when it comes from job 4,
    // the current response job.
    send(current_response, WorkerSignal::response({}));
    drain_signals(flow);
    EXPECT_FALSE(flow.activity->job_running());
}

TEST_F(StatusReportTest, DrainEndsASelfUpdateThatGaveUpAndDelaysTheNextForADay) {
    rig::Server server;
    AgentFlow& flow = begin_scan(server);
    flow.updating = true;
    // Without a notice the drain leaves the update flag alone, so an update still in progress is
    // not mistaken for one that ended.
    drain_signals(flow);
    EXPECT_TRUE(flow.updating);
    EXPECT_FALSE(flow.evergreen_delay_until.has_value());

    // The notice is left in the shared activity object, and the next drain acts on it.
    flow.activity->notice_update_ended();
    CaptureLog log;
    drain_signals(flow);
    EXPECT_FALSE(flow.updating);
    // Exact equality works because the fake clock does not move between the drain and this line.
    EXPECT_EQ(flow.evergreen_delay_until, support::monotonic_now() + 24h);
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].target, "agent::flow");
    EXPECT_EQ(log.records()[0].level, support::log::Level::Debug);
    EXPECT_EQ(log.records()[0].message, "Delaying evergreen check for 24 hours");

    // Once per notice.
    flow.updating = true;
    // Moves the time so that a deadline set again would differ from the first one.
    clock_.advance(1h);
    drain_signals(flow);
    EXPECT_TRUE(flow.updating);
    // One hour has passed, so now minus 1 hour plus 24 hours is the original deadline. The notice
    // was used up by the earlier drain and did not extend it.
    EXPECT_EQ(flow.evergreen_delay_until, support::monotonic_now() - 1h + 24h);
    EXPECT_EQ(log.records().size(), 1u);
}

}  // namespace agent::flow::status_report_test
