// The response job's thread against the loopback server and a real link.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/flow/agent_flow.hpp"
#include "agent/flow/nodes.hpp"
#include "agent/jobs/execute.hpp"
#include "agent/tests/api_test_util.hpp"
#include "agent_types/signals.hpp"
#include "agent_web/tests/rig.hpp"
#include "support/base64.hpp"
#include "support/testing/stdout_capture.hpp"
#include "support/testing/test_support.hpp"

namespace agent::jobs::response {
namespace response_job_test {

using agent_types::signals::ResponseEvent;
using agent_types::signals::WorkerSignal;
using nlohmann::json;
using support::log::Level;
using support::testing::CaptureLog;
using ::testing::StartsWith;

constexpr std::int64_t kClockStart = 1641232510;  // 2022-01-03T17:55:10Z

// Without a body the job has no extension version at all. That differs from a version whose body
// is unset, which a test has to build itself.
ResponseJob job_with(std::optional<std::string> body, std::string id = "r1") {
    ResponseJob job{.id = std::move(id), .type = "response", .authenticator = "job-auth"};
    if (body) job.extension_version = ExtensionVersion{.body = std::move(body)};
    return job;
}

// The script travels in the job as Base64, as the golden result below shows, so a test can write
// it as plain text here.
ResponseJob script_job(const std::string& script, std::string id = "r1") {
    return job_with(support::base64_encode(script), std::move(id));
}

config::AgentConfig response_config(std::optional<std::string> api,
                                    std::optional<std::uint64_t> max_run_time = std::nullopt) {
    // The run-time limit is in seconds. When it is left out, the option stays unset.
    auto config = api::test_util::config_for(std::move(api));
    config.options.max_extension_run_time = max_run_time;
    return config;
}

// One run of the thread body on this thread, with what the loop got back.
struct ResponseRun {
    // A list rather than a single value, so that a missing signal and a doubled one both show in a
    // comparison.
    std::vector<WorkerSignal> signals;
};

ResponseRun run_response(ResponseJob job, const config::AgentConfig& config) {
    // The run also writes to stdout, and this keeps it out of the test's own output.
    support::testing::StdoutCapture quiet("/dev/null");
    flow::NodeHub hub;
    auto api = std::make_shared<flow::SharedApi>(api::test_util::make_client(config));
    // The thread body is called directly and returns when the job is done, so its signals are in
    // the hub by the time the loop below empties it, with no waiting.
    thread_main(ResponseTask{std::move(job), config, flow::new_link(hub.registry(), 9), api, std::nullopt});
    ResponseRun run;
    while (auto signal = hub.try_receive()) run.signals.push_back(std::move(*signal));
    return run;
}

std::vector<json> requests_to(const rig::Server& server, const std::string& target) {
    std::vector<json> out;
    for (const auto& r : server.requests()) {
        if (r["target"] == target) out.push_back(r);
    }
    return out;
}

// The one completion the server got, parsed; no failure report besides it.
json posted_result(const rig::Server& server) {
    // Non-fatal checks are used because GoogleTest's fatal ones need a function that returns
    // nothing. With a wrong number of posts a null value is returned instead, so callers check
    // is_object() before they index the result.
    EXPECT_TRUE(requests_to(server, "/api/agents/failjob").empty());
    const auto posted = requests_to(server, "/api/agents/completejob");
    EXPECT_EQ(posted.size(), 1u);
    if (posted.size() != 1u) return json();
    return json::parse(api::test_util::body_of(posted[0]));
}

// Each record becomes its level and message, such as "INFO Completed response job r1", in the
// order logged. Only exact matches of the target are kept.
std::vector<std::string> lines_of(const CaptureLog& log, std::string_view target) {
    std::vector<std::string> out;
    for (const auto& record : log.records()) {
        if (record.target == target) out.push_back(std::string(support::log::level_name(record.level)) + " " + record.message);
    }
    return out;
}

// The one signal each run is expected to send, whether the script or the post succeeded or failed.
const WorkerSignal kFinished = WorkerSignal::response(ResponseEvent::Finished);

TEST(ResponseJob, PostsTheRunResultAsWrittenWithExactlyTheJobHeaders) {
    rig::Server server;
    const std::string script =
        "zorv.out(\"hello\")\nzorv.warn(\"careful\")\nzorv.status.bad()\nzorv.summary(\"two findings\")\n";
    CaptureLog log;
    // Each reading moves the clock on by 1'000'000 ns, which is 1 ms. The golden text thus pins
    // the order of the readings: start at .000, event time at .001, the two outputs at .002 and
    // .003, end at .004. One more reading in between would shift the later stamps.
    support::testing::FixedNow clock(support::UtcTime::from_unix(kClockStart), 1'000'000);
    const auto run = run_response(script_job(script, "job-7"), response_config(server.url("")));

    const auto posted = requests_to(server, "/api/agents/completejob");
    // Ends the test unless there is exactly one post, as the lines below index it.
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0]["method"], "POST");
    // By hand: `base64 -w0` and `sha256sum` of the script; no id, name or type.
    const std::string golden =
        R"({"id":null,)"
        R"("body":"em9ydi5vdXQoImhlbGxvIikKem9ydi53YXJuKCJjYXJlZnVsIikKem9ydi5zdGF0dXMuYmFkKCkKem9ydi5zdW1tYXJ5KCJ0d28gZmluZGluZ3MiKQo=",)"
        R"("hash":"b2e94432cd3533a631745cad7acd6e3a8f4248b20185068856d3d71d6abc8bed",)"
        R"("name":null,"type":null,)"
        R"("output":[{"timestamp":"2022-01-03T17:55:10.002Z","entry":"hello"},)"
        R"({"timestamp":"2022-01-03T17:55:10.003Z","entry":"[WARNING]: careful"}],)"
        R"("threatStatus":"Bad","success":true,"startedOn":"2022-01-03T17:55:10Z",)"
        R"("endedOn":"2022-01-03T17:55:10.004Z","executionSummary":"two findings",)"
        R"("eventTime":"2022-01-03T17:55:10.001Z"})";
    // The raw text is compared, so the order of the members and the explicit nulls count. Parsing
    // first would hide a change in either.
    EXPECT_EQ(api::test_util::body_of(posted[0]), golden);

    // The job's id is null in the body, so job-7 is passed to the header list, which must match in
    // full. The length is that of the golden body.
    EXPECT_EQ(api::test_util::wire_headers(posted[0]),
              api::test_util::job_post_headers(server.port(), "job-7", golden.size()));
    // Counts requests to every path, so nothing else was sent beside the completion.
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(run.signals, std::vector<WorkerSignal>{kFinished});
    EXPECT_EQ(lines_of(log, "agent::jobs::response"), std::vector<std::string>{"INFO Completed response job job-7"});
}

TEST(ResponseJob, HostileScriptsArePostedLikeAnyOther) {
    struct Case {
        const char* name;
        ResponseJob job;
        bool success;
        std::vector<std::string> entries;  // empty: no output; a failure's last entry is a prefix
        const char* extension_error = nullptr;  // start of the run's ERROR, if any
    };
    // A missing or undecodable body is posted as a success with no output and its script does not
    // run. A syntax error also keeps the first line from running, but counts as a failure. os.exit
    // fails the script instead of ending the agent, and the output from before it is kept.
    // zorv.message adds no entry to the output.
    const std::vector<Case> cases = {
        {"no extensionVersion", job_with(std::nullopt), true, {}},
        {"no body", ResponseJob{.id = "r1", .extension_version = ExtensionVersion{}}, true, {}},
        {"body not UTF-8 after decoding", script_job("zorv.out('never')\n\xff\xfe"), true, {}},
        {"syntax error", script_job("zorv.out('never')\nx = = 1"), false, {"syntax error: "}, "syntax error: "},
        {"error(nil)", script_job("error(nil)"), false, {"runtime error: (error object is a nil value)"},
         "runtime error: (error object is a nil value)"},
        {"os.exit", script_job("zorv.out('before')\nos.exit(0)\nzorv.out('after')"), false,
         {"before", "callback error: runtime error: os.exit is not available to extensions"},
         "callback error: runtime error: os.exit is not available to extensions"},
        {"zorv.message", script_job("zorv.message('x')\nzorv.out('after')"), true, {"after"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case, so that posted_result can insist on a single completion.
        rig::Server server;
        CaptureLog log;
        const auto run = run_response(c.job, response_config(server.url("")));
        const json result = posted_result(server);
        ASSERT_TRUE(result.is_object());
        EXPECT_EQ(result["success"], c.success);
        EXPECT_EQ(result["id"], nullptr);
        EXPECT_EQ(result["name"], nullptr);
        EXPECT_EQ(result["type"], nullptr);
        // Fatal, because the loop below reads the output by index.
        ASSERT_EQ(result["output"].size(), c.entries.size());
        for (std::size_t i = 0; i < c.entries.size(); ++i) {
            const std::string entry = result["output"][i]["entry"];
            // In a failed run the last entry is the error, and text may follow it, so only its
            // start is compared. For os.exit, "before" must match in full and the second entry
            // only by its start.
            if (!c.success && i + 1 == c.entries.size()) {
                EXPECT_THAT(entry, StartsWith(c.entries[i]));
            } else {
                EXPECT_EQ(entry, c.entries[i]);
            }
        }
        // The error goes to two places: into the posted output, checked above, and into the log
        // under agent::extensions.
        if (c.extension_error) {
            bool logged = false;
            for (const auto& record : log.records()) {
                logged = logged || (record.level == Level::Error && record.target == "agent::extensions" &&
                                    record.message.starts_with(std::string("Extension Error: ") + c.extension_error));
            }
            EXPECT_TRUE(logged);
        }
        EXPECT_EQ(lines_of(log, "agent::jobs::response"), std::vector<std::string>{"INFO Completed response job r1"});
        EXPECT_EQ(run.signals, std::vector<WorkerSignal>{kFinished});
    }
}

TEST(ResponseJob, ARunawayScriptIsStoppedOnceItRunsPastTheLimit) {
    rig::Server server;
    CaptureLog log;
    const auto started = std::chrono::steady_clock::now();
    // The script has no end of its own, so only the limit of 2 can finish it. This run uses real
    // time; the next test checks the same limit on a fake clock.
    const auto run = run_response(script_job("zorv.out('spinning')\nwhile true do end"),
                                  response_config(server.url(""), 2));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GT(took, std::chrono::seconds(2));
    // The stop may lag behind the limit, but by less than a second.
    EXPECT_LT(took, std::chrono::seconds(3));

    const json result = posted_result(server);
    ASSERT_TRUE(result.is_object());
    EXPECT_EQ(result["success"], false);
    ASSERT_EQ(result["output"].size(), 2u);
    EXPECT_EQ(result["output"][0]["entry"], "spinning");
    EXPECT_THAT(result["output"][1]["entry"].get<std::string>(),
                StartsWith("runtime error: extension stopped: maximum run time exceeded"));
    // The warning comes first, and the stopped job is still posted and logged as completed, with
    // success false in its result.
    EXPECT_EQ(lines_of(log, "agent::jobs::response"),
              (std::vector<std::string>{"WARN Response job r1 has exceeded the maximum runtime, stopping it",
                                        "INFO Completed response job r1"}));
    EXPECT_EQ(run.signals, std::vector<WorkerSignal>{kFinished});
}

TEST(ResponseJob, TheLimitIsReadOnTheAgentClockAndOnlyPassingItStops) {
    rig::Server server;
    CaptureLog log;
    support::testing::FakeClock clock;
    const auto started = std::chrono::steady_clock::now();
    const auto run = run_response(script_job("while true do end"), response_config(server.url(""), 2));
    // The agent's clock went past the limit; the wall clock hardly moved.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    // The watch waits by sleeping on the agent's clock, where a fake sleep passes at once. The sum
    // must be more than 2 s and not equal to it: a run that has just reached its limit goes on.
    std::chrono::nanoseconds slept{0};
    for (const auto sleep : clock.sleeps()) slept += sleep;
    EXPECT_GT(slept, std::chrono::seconds(2));
    EXPECT_TRUE(log.contains(Level::Warn, "Response job r1 has exceeded the maximum runtime, stopping it"));
    const json result = posted_result(server);
    ASSERT_TRUE(result.is_object());
    EXPECT_EQ(result["success"], false);
    EXPECT_EQ(run.signals, std::vector<WorkerSignal>{kFinished});
}

TEST(ResponseJob, LimitsTooLargeForTheClockMeanNoLimitAndTheWatchEndsWithTheRun) {
    // Each fake sleep moves the agent's clock on at once, so a limit that
    // wrapped or overflowed would stop the script long before it ends.
    const std::uint64_t limits[] = {
        std::numeric_limits<std::uint64_t>::max(),
        std::uint64_t{1} << 63,
        std::uint64_t{9'223'372'037},  // whole seconds, but past the nanosecond range
    };
    // As signed 64-bit numbers the first two limits would turn into -1 and the lowest value. The
    // third is 9'223'372'037 s, or 9'223'372'037'000'000'000 ns, just above the largest signed
    // value of 9'223'372'036'854'775'807.
    for (const std::uint64_t limit : limits) {
        SCOPED_TRACE(limit);
        rig::Server server;
        CaptureLog log;
        support::testing::FakeClock clock;
        // The loop is long enough for the watch to sleep while it runs, yet ends by itself, so
        // "done" is reached only if no limit stops it.
        run_response(script_job("for i = 1, 2000000 do end\nzorv.out('done')"), response_config(server.url(""), limit));
        const json result = posted_result(server);
        ASSERT_TRUE(result.is_object());
        EXPECT_EQ(result["success"], true);
        EXPECT_FALSE(log.contains(Level::Warn, "Response job r1 has exceeded the maximum runtime, stopping it"));
        // The number of sleeps is taken after the job has returned and again 100 ms later. If the
        // watch were still running, it would go on sleeping and the two numbers would differ.
        const auto watched = clock.sleeps().size();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(clock.sleeps().size(), watched);
    }
}

TEST(ResponseJob, CompletionOutcomesAreLoggedAndTheSlotAlwaysGoesBack) {
    struct Case {
        const char* name;
        json script;  // of the server
        // When false, the configuration has no API URL, so the run has nowhere to post and the
        // server gets no request.
        bool api = true;
        std::vector<std::string> lines;  // under agent::jobs::response; a last line ending in "…" is a prefix
    };
    // Used twice in the script below, so that a re-sent request is dropped as well and cannot
    // succeed on the second attempt.
    const json drop = {{"path", "/api/agents/completejob"}, {"action", "drop"}};
    // A status of 500 adds a warning, but the job still counts as completed, while 201 passes
    // without one. Only a post that gets no answer, or cannot be made, replaces the completion
    // line with an error.
    const std::vector<Case> cases = {
        {"answered 500",
         json::array({{{"path", "/api/agents/completejob"}, {"status", 500}}}),
         true,
         {"WARN Server answered the completion of response job r1 with status 500",
          "INFO Completed response job r1"}},
        {"answered 201", json::array({{{"path", "/api/agents/completejob"}, {"status", 201}}}), true,
         {"INFO Completed response job r1"}},
        // libcurl re-sends once when a reused connection dies.
        {"dropped", json::array({drop, drop}), true,
         {"ERROR Unable to execute response job r1: Unable to get data: …"}},
        {"no API URL", json::array(), false,
         {"ERROR Unable to execute response job r1: No remote API configured"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig::Server server({.script = c.script});
        CaptureLog log;
        const auto run = run_response(script_job("zorv.out('x')"),
                                      response_config(c.api ? std::optional(server.url("")) : std::nullopt));
        const auto lines = lines_of(log, "agent::jobs::response");
        ASSERT_EQ(lines.size(), c.lines.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::string& want = c.lines[i];
            if (want.ends_with("…")) {
                // The ellipsis takes more than one byte in UTF-8, so its length is measured as a
                // string and not taken as 1.
                EXPECT_THAT(lines[i], StartsWith(want.substr(0, want.size() - std::string("…").size())));
            } else {
                EXPECT_EQ(lines[i], want);
            }
        }
        // A completion that could not be delivered is not reported as a failed job either. The log
        // line is the only trace.
        EXPECT_TRUE(requests_to(server, "/api/agents/failjob").empty());
        // The finished signal is sent once in each case, including the two errors, so the loop can
        // give the slot to another job.
        EXPECT_EQ(run.signals, std::vector<WorkerSignal>{kFinished});
    }
}

TEST(ResponseJob, ThePostWaitsForTheClientLock) {
    rig::Server server;
    const auto config = response_config(server.url(""));
    flow::NodeHub hub;
    auto api = std::make_shared<flow::SharedApi>(api::test_util::make_client(config));
    // Taken before the worker starts, so the worker cannot reach the client first.
    std::unique_lock held(api->mutex);
    std::thread worker([&] {
        support::testing::StdoutCapture quiet("/dev/null");
        thread_main(ResponseTask{script_job("zorv.out('x')"), config, flow::new_link(hub.registry(), 9), api,
                                 std::nullopt});
    });
    // Time enough for the short script to finish, so an empty request list means that the post is
    // waiting for the lock and not for the script.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(server.requests().empty());
    // Must come before the join: the worker needs this lock to finish, and joining while holding
    // it would wait forever.
    held.unlock();
    worker.join();
    EXPECT_EQ(requests_to(server, "/api/agents/completejob").size(), 1u);
}

TEST(ResponseJob, ASignalThatCannotBeSentIsLogged) {
    rig::Server server;
    const auto config = response_config(server.url(""));
    auto api = std::make_shared<flow::SharedApi>(api::test_util::make_client(config));
    // An optional, so that the hub can be destroyed in the middle of the test while the link made
    // from it lives on.
    std::optional<flow::NodeHub> hub(std::in_place);
    // The link has to be made while the hub still exists, as it comes from the hub's registry.
    flow::NodeLink link = flow::new_link(hub->registry(), 9);
    hub.reset();  // the loop has gone
    CaptureLog log;
    support::testing::StdoutCapture quiet("/dev/null");
    thread_main(ResponseTask{script_job("zorv.out('x')"), config, std::move(link), api, std::nullopt});
    // The order shows that the completion is posted and logged before the signal is tried. A loop
    // that has gone costs the signal, not the result.
    EXPECT_EQ(lines_of(log, "agent::jobs::response"),
              (std::vector<std::string>{"INFO Completed response job r1",
                                        "ERROR Unable to send response completion signal: Unable to send to main"}));
    EXPECT_EQ(requests_to(server, "/api/agents/completejob").size(), 1u);
}

}  // namespace response_job_test
}  // namespace agent::jobs::response
