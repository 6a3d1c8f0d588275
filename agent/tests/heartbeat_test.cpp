// The heartbeat: the request on the wire with its tries, the due test and the
// jitter, the reading of the reply, and the dispatch of a batch of jobs with
// its bookkeeping, against the loopback server and real store files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/config/exe_path.hpp"
#include "agent/flow/heartbeat.hpp"
#include "agent/host_statics.hpp"
#include "agent/tests/api_test_util.hpp"
#include "agent/tests/db_test_util.hpp"
#include "agent_types/signals.hpp"
#include "agent_web/tests/rig.hpp"
#include "support/log.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/testing/test_support.hpp"
#include "support/text.hpp"

namespace agent::flow::heartbeat_test {

using namespace std::chrono_literals;
using agent::jobs::AgentJob;
using nlohmann::json;
using support::log::Level;
using support::testing::CaptureLog;
using support::testing::IsOk;
namespace fs = std::filesystem;

// Serves as the extreme interval in the due cases. Added to a time without care it would wrap
// round to a moment in the past and make the heartbeat due at once, where the cases expect it not
// to be due.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
// The default that make_flow hands to the client; on the wire it is the value of the "dudizhash"
// header.
constexpr std::string_view DUDIZ = "5d41402abc4b2a76b9719d911017c592";

// Names are lowered so that comparisons don't depend on how the client spells them, while values
// stay untouched. A vector of pairs keeps the wire order and repeated headers, which the exact
// header comparison relies on; a map would lose both.
std::vector<std::pair<std::string, std::string>> wire_headers(const json& request) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& h : request["headers"]) out.emplace_back(support::to_lower(h[0].get<std::string>()), h[1]);
    return out;
}

// The first match wins, and `name` has to be given in lower case because the stored names were
// lowered. The result is a copy, since the list it comes from lives no longer than the loop.
std::optional<std::string> wire_header(const json& request, std::string_view name) {
    for (const auto& [k, v] : wire_headers(request)) {
        if (k == name) return v;
    }
    return std::nullopt;
}

// The targets of the server's requests, with the "job" header when there is one.
std::vector<std::string> posted(const rig::Server& server) {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) {
        std::string line = r["target"].get<std::string>();
        // A request without the header stays a bare target, so a heartbeat gives
        // "/api/agents/heartbeat" and a completion for job f1 gives "/api/agents/completejob f1".
        if (auto job = wire_header(r, "job")) line += " " + *job;
        out.push_back(line);
    }
    return out;
}

// Keeps the arrival order and the job id of posted(), so a test can check which jobs were reported
// as well as how many.
std::vector<std::string> completions(const rig::Server& server) {
    std::vector<std::string> out;
    for (const auto& line : posted(server)) {
        if (line.starts_with("/api/agents/completejob")) out.push_back(line);
    }
    return out;
}

// "LEVEL message" of one target's records.
std::vector<std::string> lines_of(const CaptureLog& log, std::string_view target) {
    std::vector<std::string> out;
    for (const auto& r : log.records()) {
        // The target has to match in full: asking for "agent::flow" leaves out the records of
        // "agent::flow::execute_jobs", so the step's own errors and the dispatcher's lines can be
        // checked apart.
        if (r.target == target) out.push_back(std::string(support::log::level_name(r.level)) + " " + r.message);
    }
    return out;
}

// Counts lines, not occurrences: a line holding `part` twice adds 1, because the comparison yields
// a bool.
std::size_t count_containing(const std::vector<std::string>& lines, std::string_view part) {
    std::size_t n = 0;
    for (const auto& l : lines) n += l.find(part) != std::string::npos;
    return n;
}

// A service loop talking to the loopback server, on a test clock, with a
// fixed jitter of 3 s.
class HeartbeatTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The override outlives the fixture object unless it is cleared, so TearDown has to undo
        // it; otherwise HeartbeatJitter, which draws from the real generator, would see a constant
        // 3.
        set_jitter_override([] { return 3u; });
        fs::create_directories(dir / "opt");
        // Moves the agent's idea of its own location into the temporary directory. The tests put
        // config.toml and the stores in the same "opt" directory, so saving the configuration
        // rewrites the test's file.
        config::override_current_exe(dir / "opt/agent.exe");
    }
    void TearDown() override {
        set_jitter_override({});
        config::override_current_exe(std::nullopt);
    }

    config::AgentConfig config_for(const rig::Server& server) {
        config::AgentConfig c = api::test_util::config_for(server.url(""));
        // Shows up as "friendlyName":"F" in the bodies that heartbeat_step builds. A request
        // filled in by hand, as in the header test, still carries null there.
        c.options.friendly = "F";
        return c;
    }
    // As a service (`--service`): an install job there installs, copies and
    // removes nothing and only reports its failure, so a batch holding one
    // never touches this host.
    config::AgentConfig service_config_for(const rig::Server& server) {
        config::AgentConfig c = config_for(server);
        c.options.service = true;
        return c;
    }
    // The real-time threads' receiving ends, with the store their handles use.
    struct RtsEnds {
        agent::db::Database db;
        support::Receiver<std::optional<bool>> process;
        support::Receiver<std::optional<bool>> memory;
    };
    // Gives `flow` real-time handles whose channels end here.
    RtsEnds attach_rts(AgentFlow& flow, const config::AgentConfig& config) {
        // The handle is taken while `db` is still a local, and the database then moves into the
        // result. The caller has to keep that result for as long as the flow uses the handles,
        // since the receivers and the store live in it.
        auto db = dbtest::open_ok(dir / "opt/rts.db");
        auto [process_tx, process_rx] = support::channel<std::optional<bool>>();
        auto [memory_tx, memory_rx] = support::channel<std::optional<bool>>();
        flow.rts = RtsHandles{db.handle(), config, std::move(process_tx), std::move(memory_tx)};
        return RtsEnds{std::move(db), std::move(process_rx), std::move(memory_rx)};
    }
    // The client is moved into the flow, so the flow starts as its sole owner.
    // wait_for_job_threads depends on this: a use count above 1 then means that a job thread still
    // holds a copy. Passing nullopt for `dudiz` builds a client without that value.
    AgentFlow make_flow(const config::AgentConfig& config, std::optional<std::string> dudiz = std::string(DUDIZ)) {
        auto api = std::make_shared<SharedApi>(api::test_util::make_client(config, std::move(dudiz)));
        return AgentFlow(config, std::move(api), "web01");
    }
    // Waits until every job thread let go of the loop's client and activity
    // record, so none outlives the server.
    static void wait_for_job_threads(const AgentFlow& flow) {
        // Real time, not the fixture's test clock: the job threads are real, and the limit of 20 s
        // keeps a stuck one from hanging the run. Reaching the limit with the client still shared
        // fails the expectation below.
        const auto until = std::chrono::steady_clock::now() + 20s;
        while ((flow.api.use_count() > 1 || flow.activity.use_count() > 1) &&
               std::chrono::steady_clock::now() < until) {
            // An incremental scan waits for the loop's approval: the loop's Stop ends it.
            broadcast_signal(flow.hub, agent_types::signals::WorkerSignal::stop());
            // A real sleep, so that the polling doesn't spin and leaves no entry in
            // clock.sleeps(), which other expectations compare exactly.
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(flow.api.use_count(), 1);
    }
    // The braces pick the count-and-value constructor, because a size_t does not convert
    // implicitly to a duration. five_seconds(3) is therefore {5s, 5s, 5s} and not a list holding 3
    // and 5.
    static std::vector<std::chrono::nanoseconds> five_seconds(std::size_t n) { return {n, 5s}; }

    // Declared first and so destroyed last, after the log, the clock and the host commands. Flows
    // and stores that are locals of a test are gone before that, so their files are closed when
    // the directory is removed.
    support::testing::TempDir dir;
    api::test_util::FakeHostCommands host;
    support::testing::FakeClock clock;
    CaptureLog log;
};

// ---- the request ----

TEST_F(HeartbeatTest, EachTrySetsItsHeadersInOrderAndNothingElseCarriesThem) {
    struct Case {
        bool versioning_disabled;
        std::optional<std::string> dudiz;
        std::vector<std::pair<std::string, std::string>> own;  // after host, before content-length
    };
    // The third case has no dudiz value and expects the header to be absent altogether, not
    // present with an empty value. The other headers keep their order without it.
    const Case cases[] = {
        {false, std::string(DUDIZ),
         {{"dudizhash", std::string(DUDIZ)}, {"ignoreversioning", "false"}, {"content-type", "application/json"},
          {"version", "2.2.1.230"}}},
        {true, std::string(DUDIZ),
         {{"dudizhash", std::string(DUDIZ)}, {"ignoreversioning", "true"}, {"content-type", "application/json"},
          {"version", "2.2.1.230"}}},
        {false, std::nullopt,
         {{"ignoreversioning", "false"}, {"content-type", "application/json"}, {"version", "2.2.1.230"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "versioning disabled " << c.versioning_disabled << ", dudiz "
                                          << c.dudiz.has_value());
        // The first try is dropped, so the second shows the headers set again.
        rig::Server server({.script = json::array({{{"path", "/api/agents/heartbeat"}, {"action", "drop"}},
                                                   {{"path", "/api/agents/heartbeat"}, {"body", "{}"}}})});
        auto client = api::test_util::make_client(config_for(server), c.dudiz);
        api::ApiRequest request;
        request.token = "0f3a";
        auto reply = client.heartbeat(request, c.versioning_disabled);
        ASSERT_THAT(reply, IsOk());
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->body, "{}");
        // A plain GET over the same underlying web client. It would show any heartbeat header that
        // had been stored on the client instead of on the single request.
        ASSERT_THAT(client.web().get(server.url("/next")), IsOk());

        const auto requests = server.requests();
        // The dropped try, its repeat and the GET to /next.
        ASSERT_EQ(requests.size(), 3u);
        // Compared as text, which pins the key order and the rule that unset fields are sent as
        // null and not left out. The request here sets nothing but the token.
        const std::string body = R"({"hostInfo":null,"token":"0f3a","platform":null,"acceptFileJobs":null,)"
                                 R"("currentJob":null,"friendlyName":null,"isInstalled":false})";
        for (std::size_t i = 0; i < 2; ++i) {
            // Builds the full wire order around the case's own headers: host goes in front and
            // content-length at the end. The first case thus expects 1 + 4 + 1 = 6 headers and the
            // third 5, and a header set twice by the second try would break the equality.
            auto expected = c.own;
            expected.insert(expected.begin(), {"host", "127.0.0.1:" + std::to_string(server.port())});
            expected.emplace_back("content-length", std::to_string(body.size()));
            EXPECT_EQ(requests[i]["target"], "/api/agents/heartbeat");
            EXPECT_EQ(wire_headers(requests[i]), expected) << "try " << i;
            EXPECT_EQ(api::test_util::body_of(requests[i]), body);
        }
        // The headers went with the heartbeat.
        EXPECT_EQ(wire_headers(requests[2]).size(), 1u);
    }
    // The clock is shared by the three cases, and each has one dropped try followed by a success:
    // one sleep per case, and none after the try that succeeded.
    EXPECT_EQ(clock.sleeps(), five_seconds(3));
}

TEST_F(HeartbeatTest, ThreeDroppedTriesSleepFiveSecondsEachAndFailTheStep) {
    rig::Server server({.script = json::array({{{"path", "/api/agents/heartbeat"}, {"action", "drop"}},
                                               {{"path", "/api/agents/heartbeat"}, {"action", "drop"}},
                                               {{"path", "/api/agents/heartbeat"}, {"action", "drop"}}})});
    auto flow = make_flow(config_for(server));
    heartbeat_step(flow);

    // Three sleeps for three tries means that the last failure is followed by a sleep too,
    // although no further try comes.
    EXPECT_EQ(clock.sleeps(), five_seconds(3));
    EXPECT_EQ(server.requests().size(), 3u);
    const auto tries = lines_of(log, "agent::api");
    ASSERT_EQ(tries.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        // The number counts down with the tries: 2 for the first, then 1, then 0. The transport's
        // own error text follows, so just the start and the closing bracket are fixed.
        EXPECT_THAT(tries[i], ::testing::StartsWith("ERROR Unable to fetch jobs from API (" + std::to_string(2 - i) +
                                                    " retries remain): Unable to get data: "));
        EXPECT_THAT(tries[i], ::testing::EndsWith(")"));
    }
    EXPECT_EQ(lines_of(log, "agent::flow"),
              std::vector<std::string>{"ERROR Could not fetch jobs: Exceeded job fetch retries"});
    // The next one is due an interval and the jitter after the step ended.
    EXPECT_EQ(flow.last_heartbeat, support::monotonic_now() + 3s);
}

TEST_F(HeartbeatTest, FailuresBeforeAnyPostEndTheStepWithoutTriesOrSleeps) {
    struct Case {
        std::string name;
        std::function<void(config::AgentConfig&)> setup;
        std::optional<std::string> dudiz;
        std::string error;
    };
    // The cases stop at three different points: no address to send to, a body that can't be
    // written as JSON because the byte 0xFF is not valid UTF-8, and a header value containing a
    // line break. None reaches the wire, and so none counts as a try.
    const Case cases[] = {
        {"no API URL", [](config::AgentConfig& c) { c.options.api_url.reset(); }, std::string(DUDIZ),
         "ERROR Could not fetch jobs: No remote API configured"},
        {"body not UTF-8", [](config::AgentConfig& c) { c.options.friendly = "\xff"; }, std::string(DUDIZ),
         "ERROR Could not fetch jobs: Error occurred while processing json"},
        {"header refused", [](config::AgentConfig&) {}, "ab\r\ncd",
         "ERROR Could not fetch jobs: Unable to add header"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig::Server server;
        // A fresh capture for each case, so that the exact comparison of lines doesn't pick up the
        // error of the case before.
        CaptureLog case_log;
        auto config = config_for(server);
        c.setup(config);
        auto flow = make_flow(config, c.dudiz);
        heartbeat_step(flow);
        EXPECT_EQ(lines_of(case_log, "agent::flow"), std::vector<std::string>{c.error});
        EXPECT_TRUE(server.requests().empty());
        // The time is set after a failure as well, so a broken configuration is reported once per
        // interval and not on each pass of the loop.
        EXPECT_TRUE(flow.last_heartbeat.has_value());
    }
    // Checked on the shared clock after the loop, so it covers the three cases together.
    EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(HeartbeatTest, BodyDescribesTheHostAndItsAvailability) {
    rig::Server server({.script = json::array({{{"path", "/api/agents/heartbeat"}, {"body", R"({"jobs":[]})"}},
                                               {{"path", "/api/agents/heartbeat"}, {"body", R"({"jobs":[]})"}}})});
    auto flow = make_flow(config_for(server));
    heartbeat_step(flow);
    // A job runs and one retrieval slot is taken.
    flow.activity->begin_job("A");
    ASSERT_TRUE(flow.activity->take_slot());
    // The first step left a time in the future, so without this reset the second step would find
    // the heartbeat not due and send nothing.
    flow.last_heartbeat.reset();
    heartbeat_step(flow);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The two bodies differ in two places: the taken slot lowers acceptFileJobs from 10 to 9, and
    // begin_job("A") turns currentJob from null into "A".
    const std::string tails[] = {
        R"(,"token":"0f3a","platform":")" + agent::platform_name() +
            R"(","acceptFileJobs":10,"currentJob":null,"friendlyName":"F","isInstalled":false})",
        R"(,"token":"0f3a","platform":")" + agent::platform_name() +
            R"(","acceptFileJobs":9,"currentJob":"A","friendlyName":"F","isInstalled":false})",
    };
    for (std::size_t i = 0; i < 2; ++i) {
        const std::string body = api::test_util::body_of(requests[i]);
        // The ordered parser keeps the keys as they were sent, so dumping hostInfo gives back the
        // same text as on the wire. The default json type would sort the keys, and the prefix
        // check below would fail.
        const auto parsed = nlohmann::ordered_json::parse(body);
        const auto& host_info = parsed["hostInfo"];
        const std::string host_text = host_info.dump();
        EXPECT_THAT(body, ::testing::StartsWith(R"({"hostInfo":)" + host_text));
        // What is left after cutting off the opening and the hostInfo text. Comparing it whole
        // shows that nothing stands between hostInfo and the token, and that no metrics follow
        // when the flow has no database.
        EXPECT_EQ(body.substr(std::string(R"({"hostInfo":)").size() + host_text.size()), tails[i]);
        // The host name with its domain, the source address towards the server.
        EXPECT_THAT(host_info["hostname"].get<std::string>(), ::testing::EndsWith(".example.org"));
        EXPECT_EQ(host_info["domain"], "example.org");
        EXPECT_EQ(host_info["ip"], "10.0.0.5");
        EXPECT_TRUE(host_info["cpe23Uri"].is_null());
        EXPECT_TRUE(host_info["agentId"].is_null());
    }
}

TEST_F(HeartbeatTest, WithADatabaseTheBodyEndsWithTheMetrics) {
    rig::Server server({.script = json::array({{{"path", "/api/agents/heartbeat"}, {"body", R"({"jobs":[]})"}}})});
    auto flow = make_flow(config_for(server));
    // Having a database is what adds the metrics to the body; the previous test runs without one
    // and expects the body to end at isInstalled.
    flow.db = dbtest::open_ok(dir / "opt/data.db");
    heartbeat_step(flow);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string body = api::test_util::body_of(requests[0]);
    EXPECT_THAT(body, ::testing::HasSubstr(R"("friendlyName":"F","isInstalled":false,"metrics":{"dbSize":)"));
    const json parsed = json::parse(body);
    std::vector<std::string> keys;
    for (const auto& [key, value] : parsed["metrics"].items()) keys.push_back(key);
    // This list is alphabetical because the default json type iterates its keys in sorted order.
    // It checks which keys exist, not their order on the wire.
    EXPECT_EQ(keys, (std::vector<std::string>{"dbSize", "dudizInfo", "logDirSize", "queryTimes", "systemInfo"}));
    EXPECT_GT(parsed["metrics"]["dbSize"].get<std::uint64_t>(), 0u);
    EXPECT_TRUE(parsed["metrics"]["systemInfo"].contains("totalRam"));
    // The closing braces of an object inside metrics, of metrics itself and of the body, in
    // keeping with metrics being the last field.
    EXPECT_THAT(body, ::testing::EndsWith("}}}"));
}

// ---- when ----

TEST_F(HeartbeatTest, DueAfterTheIntervalOnTheMonotonicClockWithSaturatingSums) {
    struct Case {
        std::uint64_t interval;
        std::chrono::seconds waited;
        bool due;
    };
    // The limit is inclusive: with an interval of 120 the heartbeat is not due after 119 s and is
    // due after 120 s. The wait of 87'600 hours is 315,360,000 s, about ten years, and still far
    // below the huge intervals, so a true result there could come only from a sum that overflowed.
    const Case cases[] = {
        {0, 0s, true},        {120, 0s, false},         {120, 119s, false}, {120, 120s, true},
        {U64_MAX, 0s, false}, {U64_MAX, 87'600h, false}, {U64_MAX - 1, 87'600h, false},
    };
    // The due test sends nothing, so no server has to listen at this address.
    auto config = api::test_util::config_for("http://127.0.0.1:9");
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "interval " << c.interval << ", waited " << c.waited.count());
        config.options.interval = c.interval;
        auto flow = make_flow(config);
        // A flow that has never sent a heartbeat is due whatever its interval, even with U64_MAX.
        EXPECT_TRUE(heartbeat_due(flow));
        flow.last_heartbeat = support::monotonic_now();
        clock.advance(c.waited);
        EXPECT_EQ(heartbeat_due(flow), c.due);
    }
    // A wall clock set back moves nothing.
    config.options.interval = 60;
    auto flow = make_flow(config);
    flow.last_heartbeat = support::monotonic_now() - 60s;
    // Puts the wall clock at 1,000 s after the epoch, long before the time the flow was built. The
    // last heartbeat lies exactly 60 s back on the monotonic clock, so the answer stays true only
    // if the wall clock plays no part.
    support::testing::FixedNow wall(support::UtcTime::from_unix(1'000));
    EXPECT_TRUE(heartbeat_due(flow));
}

TEST_F(HeartbeatTest, EveryStepSetsTheNextDueTimeWithItsJitter) {
    rig::Server server({.script = json::array({{{"path", "/api/agents/heartbeat"}, {"status", 500}}})});
    auto config = config_for(server);
    config.options.interval = 30;
    auto flow = make_flow(config);
    heartbeat_step(flow);
    // A reply with status 500 sets the time just as a good one does. The stored value already
    // includes the jitter, so it lies 3 s ahead of the clock.
    ASSERT_EQ(flow.last_heartbeat, support::monotonic_now() + 3s);
    // The next heartbeat is due at 3 + 30 = 33 s after the first. At 32 s the step has to stay
    // silent, and one more second makes it due.
    clock.advance(32s);
    heartbeat_step(flow);  // not due: nothing sent
    EXPECT_EQ(server.requests().size(), 1u);
    clock.advance(1s);
    heartbeat_step(flow);
    EXPECT_EQ(server.requests().size(), 2u);
    // Counted from the second step, so the jitter of one round isn't carried into the next.
    EXPECT_EQ(flow.last_heartbeat, support::monotonic_now() + 3s);
}

// Uses no fixture, because HeartbeatTest would replace the generator by a constant 3.
TEST(HeartbeatJitter, FixedSeedDrawsEveryWholeSecondFromZeroToFour) {
    seed_jitter(20221);
    std::map<std::uint32_t, int> counts;
    for (int i = 0; i < 10'000; ++i) ++counts[heartbeat_jitter_seconds()];
    ASSERT_EQ(counts.size(), 5u);
    // With 10,000 draws over five values each count has a mean of 2,000 and a standard deviation
    // of about 40, so the bounds of 300 either way are wide. Five distinct keys, none above 4,
    // mean that the whole range from 0 to 4 was drawn.
    for (const auto& [seconds, n] : counts) {
        EXPECT_LE(seconds, 4u);
        // Uniform: about 2,000 each.
        EXPECT_GT(n, 1'700) << seconds;
        EXPECT_LT(n, 2'300) << seconds;
    }
    // The override stands in for the generator while set.
    set_jitter_override([] { return 7u; });
    EXPECT_EQ(heartbeat_jitter_seconds(), 7u);
    // An empty function takes the override away again; otherwise the draws below would be a row of
    // sevens and the comparison would prove nothing.
    set_jitter_override({});
    seed_jitter(20221);
    std::vector<std::uint32_t> first;
    for (int i = 0; i < 20; ++i) first.push_back(heartbeat_jitter_seconds());
    // Seeding again has to restart the sequence from its beginning, so the next 20 draws repeat
    // the stored ones one for one.
    seed_jitter(20221);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(heartbeat_jitter_seconds(), first[i]);
}

// ---- the reply ----

TEST_F(HeartbeatTest, StatusOfTheReply) {
    struct Case {
        int status;
        std::vector<std::string> flow_lines;
    };
    // The first four statuses are accepted as replies and leave no error, 402 and 502 among them.
    // The others end the step with the status in the message.
    const Case cases[] = {
        {200, {}}, {204, {}}, {402, {}}, {502, {}},
        {500, {"ERROR Could not fetch jobs: Invalid server response: 500"}},
        {302, {"ERROR Could not fetch jobs: Invalid server response: 302"}},
        {404, {"ERROR Could not fetch jobs: Invalid server response: 404"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        rig::Server server({.script = json::array(
                                {{{"path", "/api/agents/heartbeat"}, {"status", c.status}, 
                                  {"body", R"({"jobs":[]})"}}})});
        CaptureLog case_log;
        auto flow = make_flow(config_for(server));
        heartbeat_step(flow);
        EXPECT_EQ(lines_of(case_log, "agent::flow"), c.flow_lines);
        // An empty list of jobs never reaches the dispatcher's logging: not even "Running 0 jobs"
        // appears.
        EXPECT_TRUE(lines_of(case_log, "agent::flow::execute_jobs").empty());
        // A reply with a bad status is final for this step. In contrast to a dropped connection it
        // isn't tried again, so one request is all the server sees.
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

TEST_F(HeartbeatTest, Unauthorized401DispatchesOneRegistrationAndUsesTheAuthenticatorUp) {
    // The file names an address other than the server's. The requests still reach the loopback
    // server, because the --url option given below takes precedence over the file.
    dir.write("opt/config.toml", "api-url = \"http://127.0.0.1:1\"\nauthenticator = \"A\"\n", 0600);
    rig::Server server({.script = json::array({{{"path", "/api/agents/heartbeat"}, {"status", 401}},
                                               {{"path", "/api/agents/register"}, {"status", 200}}})});
    auto file = config::ConfigFile::load(dir / "opt/config.toml");
    ASSERT_THAT(file, IsOk());
    auto options = config::command_line::parse_args(std::vector<std::string>{"--service", "--url", server.url("")});
    ASSERT_TRUE(options.has_value());
    config::AgentConfig config{*options, std::move(*file), "0f3a"};
    config.options.friendly = "F";
    auto flow = make_flow(config);
    heartbeat_step(flow);
    wait_for_job_threads(flow);

    EXPECT_EQ(posted(server), (std::vector<std::string>{"/api/agents/heartbeat", "/api/agents/register"}));
    // The 401 becomes a batch of one job that goes through the normal dispatcher, and the step
    // logs it there like any other batch.
    EXPECT_EQ(lines_of(log, "agent::flow::execute_jobs"),
              (std::vector<std::string>{"DEBUG Running 1 jobs", "INFO Executing Registration Request"}));
    // The authenticator has to vanish from memory and from the file. If it were left in either
    // place, a later registration could use it a second time.
    EXPECT_FALSE(flow.config.authenticator().has_value());
    EXPECT_EQ(support::testing::slurp(dir / "opt/config.toml").find("authenticator"), std::string::npos);
}

TEST_F(HeartbeatTest, MonitoredFlagReachesTheRealTimeThreadsOnlyFromAReplyThatWasRead) {
    struct Case {
        int status;
        std::string body;
        std::optional<bool> sent;
    };
    // The 402 case shows that a first value of false is sent as well, so the flow starts with no
    // known state and not with "off". A flag of the wrong type or a refused status sends nothing
    // to either thread.
    const Case cases[] = {
        {200, R"({"monitored":true,"jobs":[]})", true},
        {402, R"({"monitored":false})", false},
        {200, R"({"monitored":"yes","jobs":[]})", std::nullopt},
        {500, R"({"monitored":true})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        rig::Server server(
            {.script = json::array({{{"path", "/api/agents/heartbeat"}, {"status", c.status}, {"body", c.body}}})});
        auto config = config_for(server);
        auto flow = make_flow(config);
        auto rts = attach_rts(flow, config);
        heartbeat_step(flow);
        // There are two layers: the outer optional says whether a message arrived, the inner one
        // is the message. Comparing just the inner value would confuse "nothing sent" with a sent
        // nullopt.
        auto process = rts.process.try_recv();
        auto memory = rts.memory.try_recv();
        EXPECT_EQ(process.has_value(), c.sent.has_value());
        EXPECT_EQ(memory.has_value(), c.sent.has_value());
        if (c.sent && process && memory) {
            EXPECT_EQ(*process, c.sent);
            EXPECT_EQ(*memory, c.sent);
        }
    }
}

TEST_F(HeartbeatTest, FiftyMonitoredRepliesThenOneNotSwitchEachThreadOnceOnAndOnceOff) {
    // Fifty replies with the flag on and one with it off, matched by 51 steps. Just the changes
    // may be passed on, so 51 replies lead to two messages per thread.
    json script = json::array();
    for (int i = 0; i < 50; ++i) {
        script.push_back({{"path", "/api/agents/heartbeat"}, {"body", R"({"monitored":true,"jobs":[]})"}});
    }
    script.push_back({{"path", "/api/agents/heartbeat"}, {"body", R"({"monitored":false,"jobs":[]})"}});
    rig::Server server({.script = script});
    auto config = config_for(server);
    auto flow = make_flow(config);
    auto rts = attach_rts(flow, config);
    for (int i = 0; i < 51; ++i) {
        flow.last_heartbeat.reset();  // due at once
        heartbeat_step(flow);
    }
    ASSERT_EQ(server.requests().size(), 51u);
    // Destroys the sending ends before the channels are drained. Values already queued stay
    // readable.
    flow.rts.reset();
    const auto received = [](const auto& rx) {
        std::vector<std::optional<bool>> out;
        while (auto value = rx.try_recv()) out.push_back(*value);
        return out;
    };
    const std::vector<std::optional<bool>> switched = {true, false};
    EXPECT_EQ(received(rts.process), switched);
    EXPECT_EQ(received(rts.memory), switched);
}

// ---- dispatch ----

TEST_F(HeartbeatTest, KindsReportedCompleteBeforeTheyRun) {
    struct Case {
        AgentJob job;
        bool reported;
    };
    // `reported` means reported by the dispatcher before the job runs. The response job has false
    // here and still sends one completion, but from its own thread when it is done; the loop
    // handles that case separately.
    const Case cases[] = {
        {AgentJob(agent::jobs::IncrementalScanJob{.id = "r1", .scan_id = "S", .authenticator = "A"}), true},
        {AgentJob(agent::jobs::InstallJob{"i1"}), true},
        {AgentJob(agent::jobs::FetchLogsJob{"f1"}), true},
        {AgentJob(agent::jobs::FileRetrievalJob{.id = "g1", .path = "/nonexistent/zorv-test"}), false},
        {AgentJob(agent::jobs::ResponseJob{.id = "p1"}), false},
        {AgentJob(agent::jobs::UpdateJob{"0000"}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.job.kind()));
        rig::Server server;
        // The install runs in a service, where it installs and removes nothing.
        const bool install = c.job.kind() == AgentJob::Kind::Install;
        auto flow = make_flow(install ? service_config_for(server) : config_for(server));
        execute_jobs::run_jobs({c.job}, flow);
        wait_for_job_threads(flow);
        // Picks the id out of whichever record the job holds. The choice is made at compile time
        // for each record type, and one without an `id` member gives an empty string.
        const std::string id = std::visit(
            [](const auto& r) -> std::string {
                if constexpr (requires { r.id; }) {
                    return r.id;
                } else {
                    return "";
                }
            },
            c.job.record());
        if (c.job.kind() == AgentJob::Kind::Response) {
            // Its only completion is its own thread's, after the run, with the run's result.
            const auto requests = server.requests();
            ASSERT_EQ(completions(server), std::vector<std::string>{"/api/agents/completejob " + id});
            // One request in total, so the dispatcher added no early completion next to the one
            // sent by the job's own thread.
            EXPECT_EQ(requests.size(), 1u);
            EXPECT_TRUE(api::test_util::body_of(requests.at(0)).starts_with(R"({"id":null,"body":null,)"));
            continue;
        }
        EXPECT_EQ(completions(server),
                  c.reported ? std::vector<std::string>{"/api/agents/completejob " + id} : std::vector<std::string>{});
    }
}

TEST_F(HeartbeatTest, BatchRunsInOrderEachReportBeforeItsJob) {
    rig::Server server;
    auto flow = make_flow(service_config_for(server));
    // Both jobs fail, but as jobs and not as dispatch steps: they report through failjob and the
    // batch goes on. The expected order would break if the reports were collected and sent after
    // the batch, or if the second job started before the first was through.
    execute_jobs::run_jobs({AgentJob(agent::jobs::FetchLogsJob{"f1"}), AgentJob(agent::jobs::InstallJob{"i1"})}, flow);
    wait_for_job_threads(flow);
    // The interim bodies answer with failjob: each after its own completion.
    EXPECT_EQ(posted(server), (std::vector<std::string>{"/api/agents/completejob f1", "/api/agents/failjob f1",
                                                         "/api/agents/completejob i1", "/api/agents/failjob i1"}));
    EXPECT_EQ(lines_of(log, "agent::flow::execute_jobs"),
              (std::vector<std::string>{"DEBUG Running 2 jobs", "INFO Executing Fetching Logs",
                                        "INFO Executing Install Request (i1)"}));
}

TEST_F(HeartbeatTest, ReportThatCannotCarryTheJobIdIsLoggedAndTheJobStillRuns) {
    rig::Server server;
    auto flow = make_flow(service_config_for(server));
    // The line break in the first id can't go into the "job" header, so the report fails before it
    // is sent. Neither that job nor the rest of the batch may be lost because of it.
    execute_jobs::run_jobs({AgentJob(agent::jobs::FetchLogsJob{"7\r\n"}), AgentJob(agent::jobs::InstallJob{"8"})},
                           flow);
    wait_for_job_threads(flow);
    const auto lines = lines_of(log, "agent::flow::execute_jobs");
    EXPECT_THAT(lines, ::testing::Contains("ERROR Unable to complete API job 7\r\n: Unable to add header"));
    // The batch went on to the next job.
    EXPECT_THAT(completions(server), ::testing::ElementsAre("/api/agents/completejob 8"));
    // And the job itself ran.
    EXPECT_EQ(count_containing(lines_of(log, "agent::jobs::fetch_logs"), "Unable to archive log files"), 1u);
}

TEST_F(HeartbeatTest, SelfUpdateDroppedWhileBusyOrUpdatingButAlwaysSeen) {
    struct Case {
        bool busy;
        bool updating;
        bool runs;
        bool warns;
    };
    // The check for a running update comes before the one for being busy: with both set the
    // warning appears, while being busy alone drops the job silently.
    const Case cases[] = {
        {false, false, true, false},
        {true, false, false, false},
        {false, true, false, true},
        {true, true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "busy " << c.busy << ", updating " << c.updating);
        rig::Server server;
        CaptureLog case_log;
        auto flow = make_flow(config_for(server));
        execute_jobs::BatchFlags flags{.busy = c.busy, .updating = c.updating};
        const JobNumber before = flow.next_job;
        EXPECT_THAT(execute_jobs::execute_job(AgentJob(agent::jobs::UpdateJob{"0000"}), flags, flow), IsOk());
        wait_for_job_threads(flow);
        // Set even when the job is dropped. A batch that fails later uses the fact that it held an
        // update to delay the version check.
        EXPECT_TRUE(flags.update_seen);
        EXPECT_EQ(flow.updating, c.runs);
        // A dropped update takes no job number, so numbers go to jobs that really start.
        EXPECT_EQ(flow.next_job, before + (c.runs ? 1 : 0));
        const auto lines = lines_of(case_log, "agent::flow::execute_jobs");
        EXPECT_EQ(count_containing(lines, "INFO Executing "), c.runs ? 1u : 0u);
        EXPECT_EQ(count_containing(lines, "WARN Received an update job while updating, could mean there is a problem"),
                  c.warns ? 1u : 0u);
        // A running update only asks for its package; nothing is reported.
        for (const auto& r : server.requests())
            EXPECT_TRUE(c.runs && r["target"].get<std::string>().starts_with("/api/agents/downloadUrl")) << r["target"];
    }
}

TEST_F(HeartbeatTest, BusyAndUpdatingAreTakenOnceBeforeTheFirstJob) {
    // The first update sets `updating`; the second of the same batch still runs.
    rig::Server server;
    auto flow = make_flow(config_for(server));
    // The dispatcher reads the flags once for the whole batch. Were they read again for each job,
    // the first update would have set `updating`, and the second would be dropped with a warning.
    execute_jobs::run_jobs({AgentJob(agent::jobs::UpdateJob{"1111"}), AgentJob(agent::jobs::UpdateJob{"2222"})}, flow);
    wait_for_job_threads(flow);
    EXPECT_EQ(count_containing(lines_of(log, "agent::flow::execute_jobs"), "INFO Executing "), 2u);
    EXPECT_EQ(count_containing(lines_of(log, "agent::flow::execute_jobs"), "WARN "), 0u);
    // A retrieval that took the last free slot makes the next batch busy.
    CaptureLog next;
    flow.activity = std::make_shared<JobActivity>(flow.config.file_retrieval_jobs());
    // The updates above left this set. It has to be cleared so that being busy is the one reason
    // left for dropping the third update.
    flow.updating = false;
    ASSERT_TRUE(flow.activity->take_slot());
    execute_jobs::run_jobs({AgentJob(agent::jobs::UpdateJob{"3333"})}, flow);
    EXPECT_EQ(count_containing(lines_of(next, "agent::flow::execute_jobs"), "INFO Executing "), 0u);
    EXPECT_FALSE(flow.updating);
}

TEST_F(HeartbeatTest, SurveyDispatchStartsAFreshSurveyAndKeepsItsNumber) {
    // Without an API URL the completion report fails at once and is logged, and that log record is
    // the moment the hook below waits for.
    auto config = api::test_util::config_for(std::nullopt);
    auto flow = make_flow(config);
    // What a cancelled survey left behind.
    flow.step = "Old step";
    flow.step_updates.emplace_back(3, "Old step");
    flow.completed = 3;
    flow.total = 9;
    flow.status = SurveyStatus::Waiting;
    flow.next_job = 41;
    // Moves the clock away from the time at which the flow was built, so scan_started can match
    // only if it is taken at dispatch.
    clock.advance(5s);
    const auto dispatched = support::monotonic_now();

    execute_jobs::BatchFlags flags;
    // Read when the report fails (no API URL), before the job runs.
    std::optional<std::string> current_at_report;
    // The callback runs while the record is being logged, so it sees the activity as it is at the
    // report. Finding "A" there proves that the job is entered as current before the report is
    // sent, not after.
    CaptureLog hook([&](const support::testing::CapturedRecord& r) {
        if (r.message.starts_with("Unable to complete API job")) current_at_report = flow.activity->current_job();
    });
    EXPECT_THAT(execute_jobs::execute_job(
                    AgentJob(agent::jobs::IncrementalScanJob{.id = "r1", .scan_id = "S", .authenticator = "A"}),
                    flags, flow),
                IsOk());
    wait_for_job_threads(flow);
    EXPECT_TRUE(flags.had_incremental_scan);
    EXPECT_FALSE(flags.had_full_scan);
    EXPECT_EQ(current_at_report, "A");
    EXPECT_EQ(flow.status, SurveyStatus::StartingUpRts);
    EXPECT_EQ(flow.scan_id, "S");
    EXPECT_EQ(flow.authenticator, "A");
    EXPECT_EQ(flow.scan_started, dispatched);
    // The step and its updates are cleared, whereas completed and total keep the old 3 and 9:
    // dispatch doesn't reset the counters.
    EXPECT_FALSE(flow.step.has_value());
    EXPECT_TRUE(flow.step_updates.empty());
    EXPECT_EQ(flow.completed, 3u);
    EXPECT_EQ(flow.total, 9u);
    // The survey takes the number that next_job held, 41, and next_job moves on to 42.
    // response_job stays 0, since the two kinds are tracked apart.
    EXPECT_EQ(flow.survey_job, 41u);
    EXPECT_EQ(flow.next_job, 42u);
    EXPECT_EQ(flow.response_job, 0u);
}

TEST_F(HeartbeatTest, ResponseAndRetrievalBookkeeping) {
    rig::Server server;
    auto config = config_for(server);
    auto flow = make_flow(config);
    flow.next_job = 7;
    execute_jobs::run_jobs({AgentJob(agent::jobs::ResponseJob{.id = "p1", .authenticator = "R"}),
                            AgentJob(agent::jobs::FileRetrievalJob{.id = "g1", .path = "/nonexistent/zorv-test"})},
                           flow);
    wait_for_job_threads(flow);
    EXPECT_EQ(flow.response_job, 7u);
    EXPECT_EQ(flow.survey_job, 0u);
    // Still "R" after the thread has ended: the thread doesn't clear the record itself, and no
    // loop runs here to handle its signal. For the same reason the retrieval's slot is still taken
    // and 9 of 10 are free.
    EXPECT_EQ(flow.activity->current_job(), "R");
    EXPECT_TRUE(flow.activity->job_running());
    EXPECT_EQ(flow.activity->free_slots(), 9u);
    // With no slot free the count stays at 0.
    flow.activity = std::make_shared<JobActivity>(0);
    execute_jobs::run_jobs({AgentJob(agent::jobs::FileRetrievalJob{.id = "g2", .path = "/nonexistent/zorv-test"})},
                           flow);
    wait_for_job_threads(flow);
    EXPECT_EQ(flow.activity->free_slots(), 0u);
}

TEST_F(HeartbeatTest, JobSignalsReachTheLoopUnderTheJobsNumber) {
    rig::Server server;
    auto flow = make_flow(config_for(server));
    flow.next_job = 12;
    execute_jobs::run_jobs({AgentJob(agent::jobs::ResponseJob{.id = "p1", .authenticator = "R"})}, flow);
    wait_for_job_threads(flow);
    // The signal waits in the hub although its thread has already ended. It carries 12, the number
    // next_job held at dispatch, so the loop can match it with the job it belongs to.
    auto received = flow.hub.try_receive_numbered();
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(received->job, 12u);
    EXPECT_EQ(received->signal.tag(), WorkerSignal::Tag::ResponseSignal);
}

TEST_F(HeartbeatTest, SuccessfulBatchUsesTheAuthenticatorUpAndSavesTheConfiguration) {
    // The interval is there as a bystander: saving has to drop the authenticator and keep the
    // settings that have nothing to do with it.
    dir.write("opt/config.toml", "api-url = \"http://127.0.0.1:1\"\nauthenticator = \"A\"\ninterval = 300\n", 0600);
    rig::Server server;
    auto file = config::ConfigFile::load(dir / "opt/config.toml");
    ASSERT_THAT(file, IsOk());
    auto options = config::command_line::parse_args(std::vector<std::string>{"--service", "--url", server.url("")});
    ASSERT_TRUE(options.has_value());
    auto flow = make_flow(config::AgentConfig{*options, std::move(*file), "0f3a"});
    // In a service this install reports its own failure, yet the batch counts as successful,
    // because the dispatcher judges whether the jobs could be started and not how they ended.
    execute_jobs::run_jobs({AgentJob(agent::jobs::InstallJob{"i1"})}, flow);
    wait_for_job_threads(flow);
    EXPECT_FALSE(flow.config.authenticator().has_value());
    const std::string saved = support::testing::slurp(dir / "opt/config.toml");
    EXPECT_EQ(saved.find("authenticator"), std::string::npos) << saved;
    EXPECT_NE(saved.find("interval = 300"), std::string::npos) << saved;
    EXPECT_TRUE(lines_of(log, "agent::flow::execute_jobs").size() >= 2u);
    EXPECT_EQ(count_containing(lines_of(log, "agent::flow::execute_jobs"), "ERROR"), 0u);
}

TEST_F(HeartbeatTest, RetentionAfterASuccessfulBatchAsItsScansSay) {
    struct Case {
        std::string name;
        std::vector<AgentJob> jobs;
        bool drop_state;
        std::vector<std::string> lines;  // execute_jobs, then the store's retention lines
    };
    // Retention of the RTS data is added just for the batches with an incremental scan. In the
    // last case it fails for want of its State row, but the error is only logged and the policy
    // still runs to its end.
    const std::vector<Case> cases = {
        {"no scan",
         {AgentJob(agent::jobs::InstallJob{"i1"})},
         false,
         {"TRACE Applying database retention policy", "TRACE Database retention policy applied"}},
        {"incremental scan",
         {AgentJob(agent::jobs::IncrementalScanJob{.id = "r1", .scan_id = "S"})},
         false,
         {"TRACE Applying database retention policy", "DEBUG Applying retention policy (48hrs) to RTS data",
          "TRACE Database retention policy applied"}},
        {"incremental scan, State row gone",
         {AgentJob(agent::jobs::IncrementalScanJob{.id = "r1", .scan_id = "S"})},
         true,
         {"TRACE Applying database retention policy", "ERROR Unable to apply RTS retention: ",
          "TRACE Database retention policy applied"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig::Server server;
        // The loop variable refers into the vector, so the pointer difference is the index: the
        // stores are 0.db, 1.db and 2.db, and no case sees the rows of another.
        const fs::path db_path = dir / ("opt/" + std::to_string(&c - cases.data()) + ".db");
        auto config = service_config_for(server);
        config.options.retention = 48;
        auto flow = make_flow(config);
        flow.db = dbtest::open_ok(db_path);
        if (c.drop_state) {
            // The connection lives in this block, so it is let go before the batch starts to use
            // the store.
            auto conn = flow.db->handle().connection();
            ASSERT_TRUE(conn.has_value());
            ASSERT_THAT((*conn)->execute_batch("DELETE FROM state"), IsOk());
        }
        CaptureLog case_log;
        execute_jobs::run_jobs(c.jobs, flow);
        wait_for_job_threads(flow);
        std::vector<std::string> got;
        for (const auto& r : case_log.records()) {
            // Searching for "etention" finds the word with a capital or a small first letter. The
            // store logs under a target of its own, so its line is picked by its opening text
            // instead.
            const bool ours = r.target == "agent::flow::execute_jobs" &&
                              (r.message.find("etention") != std::string::npos);
            const bool store = r.message.starts_with("Applying retention policy (");
            if (ours || store) {
                std::string line = std::string(support::log::level_name(r.level)) + " " + r.message;
                if (line.starts_with("ERROR Unable to apply RTS retention: ")) {
                    // Cuts off the error detail after the fixed opening, so that the whole list
                    // can be compared exactly.
                    line.resize(std::string("ERROR Unable to apply RTS retention: ").size());
                }
                got.push_back(line);
            }
        }
        EXPECT_EQ(got, c.lines);
    }
}

TEST_F(HeartbeatTest, FailingJobEndsTheBatchAndAnUpdateInItDelaysTheVersionCheck) {
    struct Case {
        std::string name;
        bool with_update;
    };
    for (const Case& c : {Case{"with an update", true}, Case{"without", false}}) {
        SCOPED_TRACE(c.name);
        // The registration gets no reply and fails.
        rig::Server server({.script = json::array({{{"path", "/api/agents/register"}, {"action", "drop"}}})});
        // Written anew for each case, so that both start with an authenticator in the file
        // whatever the case before did to it.
        dir.write("opt/config.toml", "authenticator = \"A\"\n", 0600);
        auto file = config::ConfigFile::load(dir / "opt/config.toml");
        ASSERT_THAT(file, IsOk());
        auto options = config::command_line::parse_args(std::vector<std::string>{"--service", "--url", server.url("")});
        ASSERT_TRUE(options.has_value());
        CaptureLog case_log;
        auto flow = make_flow(config::AgentConfig{*options, std::move(*file), "0f3a"});
        std::vector<AgentJob> jobs;
        // The update comes first, so it is seen before the registration fails and ends the batch.
        // Its own trouble in fetching a package stays in its thread and doesn't stop the batch.
        if (c.with_update) jobs.emplace_back(agent::jobs::UpdateJob{"0000"});
        jobs.emplace_back(agent::jobs::RegistrationJob{});
        jobs.emplace_back(agent::jobs::InstallJob{"i1"});
        execute_jobs::run_jobs(std::move(jobs), flow);
        wait_for_job_threads(flow);

        const auto lines = lines_of(case_log, "agent::flow::execute_jobs");
        EXPECT_EQ(count_containing(lines, "ERROR Failed to execute all jobs: "), 1u);
        EXPECT_EQ(count_containing(lines, "DEBUG Delaying evergreen check for 24 hours"), c.with_update ? 1u : 0u);
        if (c.with_update) {
            // The test clock stands still between the batch and this line, so the time can be
            // compared exactly.
            EXPECT_EQ(flow.evergreen_delay_until, support::monotonic_now() + 24h);
        } else {
            EXPECT_FALSE(flow.evergreen_delay_until.has_value());
        }
        // The install after it never ran, and the authenticator stays.
        EXPECT_TRUE(completions(server).empty());
        // The counterpart of the successful batch: the authenticator is used up only when the
        // whole batch went through, so a failed registration can be tried again with it.
        EXPECT_EQ(flow.config.authenticator(), "A");
    }
}

}  // namespace agent::flow::heartbeat_test
