// File-retrieval slots through the service loop: jobs that arrive with a
// heartbeat take a slot each, give it back whatever happened to them, and
// the next heartbeat offers the configured number again. Driven by `start`
// and `pass` on the test clock against the loopback server and storage.
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/config/exe_path.hpp"
#include "agent/flow/agent_flow.hpp"
#include "agent/flow/heartbeat.hpp"
#include "agent/tests/api_test_util.hpp"
#include "agent_web/tests/rig.hpp"
#include "multi_hasher/multi_hasher.hpp"
#include "support/log.hpp"
#include "support/testing/test_support.hpp"

namespace agent::flow::file_retrieval_slots_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using support::testing::CaptureLog;
using support::testing::CapturedRecord;
using namespace std::chrono_literals;

// A file job for the heartbeat reply.
json retrieval(const std::string& id, const fs::path& path, const std::string& sha256) {
    return {{"type", "file-retrieval"}, {"id", id}, {"path", path.string()}, {"sha256", sha256}};
}

json heartbeat_reply(const json& jobs) {
    return {{"method", "POST"}, {"path", "/api/agents/heartbeat"}, {"body", json({{"jobs", jobs}}).dump()}};
}

class FileRetrievalSlotsTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_jitter_override([] { return 3u; });
        fs::create_directories(dir / "opt");
        config::override_current_exe(dir / "opt/agent.exe");
        // The real real-time threads watch the whole host.
        override_rts_thread_bodies(RtsThreadBodies{.process = [](auto, auto, auto) {}, .memory = [](auto, auto) {}});
    }
    void TearDown() override {
        override_rts_thread_bodies(std::nullopt);
        set_jitter_override({});
        config::override_current_exe(std::nullopt);
    }

    // The server: these heartbeat replies in order, then storage that checks
    // Content-MD5 with upload addresses on itself.
    static rig::Server server_with(const std::vector<json>& replies) {
        json script = json::array();
        for (const auto& r : replies) script.push_back(r);
        return rig::Server(
            {.script = script,
             .defaults = json::array({{{"method", "GET"}, {"path", "/api/agents/uploadUrl"}, {"generate", "upload_url"}},
                                      {{"method", "PUT"}, {"path_prefix", "/storage/"}, {"action", "check_md5"}},
                                      heartbeat_reply(json::array())})});
    }

    AgentFlow started_flow(const rig::Server& server) {
        auto config = api::test_util::config_for(server.url(""));
        auto api = std::make_shared<SharedApi>(api::test_util::make_client(config));
        AgentFlow flow(config, std::move(api), "web01");
        start(flow);
        return flow;
    }

    // One pass with a heartbeat due.
    void heartbeat_pass(AgentFlow& flow) {
        // The next heartbeat is due an interval after the last one ended, plus the fixed 3 s jitter.
        if (flow.last_heartbeat) clock.advance(std::chrono::seconds(flow.config.interval()) + 3s);
        ASSERT_TRUE(heartbeat_due(flow));
        pass(flow);
    }

    // The files of `n` good jobs: their paths and digests.
    json good_jobs(const std::string& prefix, int n) {
        json jobs = json::array();
        for (int i = 0; i < n; ++i) {
            const std::string content = prefix + " file " + std::to_string(i) + "\n";
            const auto path = dir.write(prefix + "/" + std::to_string(i) + ".txt", content);
            jobs.push_back(retrieval(prefix + std::to_string(i), path, multi_hasher::sha256_hex(content)));
        }
        return jobs;
    }
    json failing_jobs(const std::string& prefix, int n) {
        json jobs = json::array();
        for (int i = 0; i < n; ++i) {
            jobs.push_back(retrieval(prefix + std::to_string(i), dir / "missing" / std::to_string(i),
                                     multi_hasher::sha256_hex("")));
        }
        return jobs;
    }

    support::testing::TempDir dir;
    api::test_util::FakeHostCommands host;
    support::testing::FakeClock clock;
    CaptureLog quiet{std::nullopt};
};

// "acceptFileJobs" of every heartbeat, in order.
std::vector<std::uint32_t> offered(const rig::Server& server) {
    std::vector<std::uint32_t> out;
    for (const auto& r : server.requests()) {
        if (r["target"] == "/api/agents/heartbeat") {
            out.push_back(json::parse(api::test_util::body_of(r))["acceptFileJobs"].get<std::uint32_t>());
        }
    }
    return out;
}

std::size_t count_of(const rig::Server& server, const std::string& method, const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& r : server.requests()) {
        n += r["method"] == method && r["target"].get<std::string>().starts_with(prefix);
    }
    return n;
}

TEST_F(FileRetrievalSlotsTest, AFifoFailsAtOnceAndItsSlotIsOfferedAgainByTheNextHeartbeat) {
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto server = server_with({heartbeat_reply(json::array({retrieval("g1", fifo, multi_hasher::sha256_hex(""))}))});
    auto flow = started_flow(server);
    // While the job runs, its slot is taken.
    std::optional<std::uint32_t> free_while_running;
    CaptureLog watch([&](const CapturedRecord& r) {
        if (r.message.starts_with("Could not verify local file integrity")) {
            free_while_running = flow.activity->free_slots();
        }
    });

    // An open of the FIFO would wait for a writer forever; the bound only
    // tells that apart from a slow pass (a loaded machine under the
    // sanitizers took 10.6 s).
    const auto before = std::chrono::steady_clock::now();
    heartbeat_pass(flow);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 60s);
    EXPECT_EQ(free_while_running, 9u);
    std::vector<std::string> reports;
    for (const auto& r : server.requests()) {
        if (r["target"] == "/api/agents/failjob") reports.push_back(api::test_util::body_of(r));
    }
    EXPECT_EQ(reports, std::vector<std::string>{R"({"message":"Not a regular file"})"});

    heartbeat_pass(flow);
    EXPECT_EQ(offered(server), (std::vector<std::uint32_t>{10, 10}));
}

TEST_F(FileRetrievalSlotsTest, TenFailingThenTenGoodJobsLeaveAllTenSlotsFree) {
    auto server = server_with({heartbeat_reply(failing_jobs("bad", 10)), heartbeat_reply(good_jobs("good", 10))});
    auto flow = started_flow(server);
    for (int i = 0; i < 3; ++i) heartbeat_pass(flow);
    EXPECT_EQ(count_of(server, "POST", "/api/agents/failjob"), 10u);
    EXPECT_EQ(count_of(server, "PUT", "/storage/"), 10u);
    EXPECT_EQ(count_of(server, "POST", "/api/agents/uploadCompleted"), 10u);
    EXPECT_EQ(offered(server), (std::vector<std::uint32_t>{10, 10, 10}));
    EXPECT_EQ(flow.activity->free_slots(), 10u);
}

TEST_F(FileRetrievalSlotsTest, ABatchOfElevenWithTenSlotsLeavesTen) {
    json jobs = good_jobs("good", 6);
    for (const auto& j : failing_jobs("bad", 5)) jobs.push_back(j);
    auto server = server_with({heartbeat_reply(jobs)});
    auto flow = started_flow(server);
    heartbeat_pass(flow);
    heartbeat_pass(flow);
    EXPECT_EQ(count_of(server, "PUT", "/storage/"), 6u);
    EXPECT_EQ(count_of(server, "POST", "/api/agents/failjob"), 5u);
    EXPECT_EQ(offered(server), (std::vector<std::uint32_t>{10, 10}));
}

TEST_F(FileRetrievalSlotsTest, AFailedUploadStopsTheBatchInTheDispatchersLogAndStillGivesItsSlotBack) {
    json jobs = good_jobs("good", 2);
    auto server = server_with({heartbeat_reply(jobs),
                               {{"method", "GET"}, {"path", "/api/agents/uploadUrl"}, {"body", "[]"}}});
    auto flow = started_flow(server);
    CaptureLog log;
    heartbeat_pass(flow);
    heartbeat_pass(flow);
    std::vector<std::string> dispatcher;
    for (const auto& r : log.records()) {
        if (r.target == "agent::flow::execute_jobs" && r.level == support::log::Level::Error) {
            dispatcher.push_back(r.message);
        }
    }
    EXPECT_EQ(dispatcher, std::vector<std::string>{"Failed to execute all jobs: Exhausted all upload URL options"});
    // The second job never ran.
    EXPECT_EQ(count_of(server, "POST", "/api/agents/completejob"), 1u);
    EXPECT_EQ(count_of(server, "POST", "/api/agents/failjob"), 1u);
    EXPECT_EQ(count_of(server, "PUT", "/storage/"), 0u);
    EXPECT_EQ(offered(server), (std::vector<std::uint32_t>{10, 10}));
}

}  // namespace
}  // namespace agent::flow::file_retrieval_slots_test
