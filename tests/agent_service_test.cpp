// The built agent as a service (and as a temporary run) talking to the
// loopback server: heartbeats, their timing and tries, registration after
// 401, a scan's progress reports, the self-update gate, the time to live and
// the uninstall job. Host facts come from fakes and fixture files, so the
// bodies are exact.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/host.hpp"
#include "support/testing/agent_under_test.hpp"
#include "tests/rig/service_scene.hpp"

namespace {

using namespace e2e;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* REGISTER = "/api/agents/register";
constexpr const char* SKIP_TEXT = SERVICE_SKIP_TEXT;

unsigned cpu_cores() {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return static_cast<unsigned>(std::clamp(n, 1L, 255L));
}

// A committed golden file, with the machine's core count filled in.
std::string golden(const std::string& name) {
    std::string text = slurp(fs::path(ZORV_E2E_DATA_DIR) / "service" / name);
    const std::string key = "@CORES@";
    if (const auto at = text.find(key); at != std::string::npos) text.replace(at, key.size(), std::to_string(cpu_cores()));
    return text;
}

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The position of `part` in `text` at or after `from` (npos: not there).
std::size_t at(const std::string& text, const std::string& part, std::size_t from = 0) {
    return text.find(part, from);
}

// ---------------------------------------------------------------------------

TEST(AgentService, TheFirstHeartbeatGoesOutAtOnceWithExactHeadersAndBody) {
    if (!is_root()) GTEST_SKIP() << SKIP_TEXT;
    ServiceScene s(json::array(), ServiceScene::Store::NotADatabase);
    const double before = steady_seconds();
    const auto o = s.run_service("Response code from server: 200", std::chrono::milliseconds(0));
    if (!o) GTEST_SKIP() << SKIP_TEXT;
    const auto beats = s.requests(HEARTBEAT);
    ASSERT_FALSE(beats.empty()) << o->run.out;
    const json& first = beats.front();
    EXPECT_LT(first["time"].get<double>() - before, allow_for_emulation(3.0)) << "no interval before the first heartbeat";
    EXPECT_THAT(header_names(first), ElementsAre("host", "dudizhash", "ignoreversioning", "content-type", "version",
                                                 "content-length"));
    EXPECT_EQ(header(first, "dudizhash"), own_version());
    EXPECT_EQ(header(first, "ignoreversioning"), "false");
    EXPECT_EQ(header(first, "content-type"), "application/json");
    EXPECT_EQ(header(first, "version"), "2.2.1.230");
    EXPECT_EQ(body_of(first), golden("heartbeat.json"));
}

TEST(AgentService, WithADatabaseTheHeartbeatEndsWithItsMetrics) {
    if (!is_root()) GTEST_SKIP() << SKIP_TEXT;
    ServiceScene s(json::array());
    const auto o = s.run_service("Response code from server: 200", std::chrono::milliseconds(0));
    if (!o) GTEST_SKIP() << SKIP_TEXT;
    const auto beats = s.requests(HEARTBEAT);
    ASSERT_FALSE(beats.empty()) << o->run.out;
    const std::string body = body_of(beats.front());
    std::string head = golden("heartbeat.json");
    head.pop_back();  // the closing brace: metrics follow
    EXPECT_TRUE(body.starts_with(head + ",\"metrics\":{\"dbSize\":")) << body;
    const std::string tail = ",\"systemInfo\":" + golden("system_info.json") + "}}";
    EXPECT_TRUE(body.ends_with(tail)) << body;
    const auto parsed = nlohmann::ordered_json::parse(body, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << body;
    std::vector<std::string> keys;
    for (auto& [k, v] : parsed["metrics"].items()) keys.push_back(k);
    EXPECT_THAT(keys, ElementsAre("dbSize", "dudizInfo", "logDirSize", "queryTimes", "systemInfo"));
}

// Gaps between heartbeats are the interval plus a whole 0-4 s of jitter; a
// dropped heartbeat is tried three times 5 s apart, then the step waits 5 s more.
TEST(AgentService, HeartbeatTimingAndTries) {
    if (!is_root()) GTEST_SKIP() << SKIP_TEXT;
    const json drop = {{"method", "POST"}, {"path", HEARTBEAT}, {"action", "drop"}};
    // The reply before the dropped tries closes its connection, so that libcurl
    // does not re-send a try on a reused connection.
    ServiceScene s(json::array({reply(200, {{"jobs", json::array()}}, {{"Connection", "close"}}), drop, drop, drop,
                                reply(500, "boom")}));
    // Two answered gaps after the 500 take up to 2 x (1 + 4) s and a little.
    const auto o = s.run_service("Invalid server response: 500", std::chrono::seconds(12), std::chrono::seconds(90));
    if (!o) GTEST_SKIP() << SKIP_TEXT;
    EXPECT_TRUE(o->run.stopped) << "no 500 logged";
    const auto beats = s.requests(HEARTBEAT);
    ASSERT_GE(beats.size(), 7u) << o->run.out;
    std::vector<double> gaps;
    for (std::size_t i = 1; i < beats.size(); ++i)
        gaps.push_back(beats[i]["time"].get<double>() - beats[i - 1]["time"].get<double>());
    // beats: 0 answered (closing), 1-3 dropped, 4 answered 500, then the defaults.
    EXPECT_GE(gaps[1], 5.0);
    EXPECT_LE(gaps[1], 5.5);
    EXPECT_GE(gaps[2], 5.0);
    EXPECT_LE(gaps[2], 5.5);
    EXPECT_GE(gaps[3], 6.0) << "the sleep after the third try, then the interval";
    // The gaps of answered heartbeats: before the drops, and from the 500 on:
    // the interval plus a jitter of whole seconds. Under the emulator each
    // gap also holds the heartbeat's own work (its commands run several times
    // slower, by up to about a second and a half on a loaded machine, and not
    // the same each time), so there only the bounds are checked.
    const bool emulated = support::testing::agent_emulated();
    for (std::size_t i = 0; i < gaps.size(); i = (i == 0 ? 4 : i + 1)) {
        EXPECT_GE(gaps[i], 1.0) << "gap " << i;
        EXPECT_LE(gaps[i], emulated ? 7.0 : 5.5) << "gap " << i;
        if (emulated) continue;
        const double extra = gaps[i] - 1.0;
        EXPECT_LE(std::abs(extra - std::round(extra)), 0.35) << "gap " << i << ": " << gaps[i];
    }

    const std::string logs = s.scene.logs();
    const auto tries = lines_with(logs, "retries remain)");
    ASSERT_EQ(tries.size(), 3u) << logs;
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_THAT(tries[i], HasSubstr("Unable to fetch jobs from API (" + std::to_string(2 - i) + " retries remain): "));
        EXPECT_TRUE(tries[i].ends_with(")")) << tries[i];
    }
    const auto last_try = at(logs, "(0 retries remain)");
    EXPECT_NE(at(logs, "Could not fetch jobs: Exceeded job fetch retries", last_try), std::string::npos) << logs;
    EXPECT_THAT(logs, HasSubstr("Could not fetch jobs: Invalid server response: 500"));
}

TEST(AgentService, A401BringsOneRegistrationAndTheAuthenticatorLeavesTheConfiguration) {
    if (!is_root()) GTEST_SKIP() << SKIP_TEXT;
    ServiceScene s(json::array({reply(401, "")}), ServiceScene::Store::Seeded,
                   "server-key = \"K\"\nauthenticator = \"A\"\n");
    const auto o = s.run_service("Database retention policy applied", std::chrono::seconds(2));
    if (!o) GTEST_SKIP() << SKIP_TEXT;
    EXPECT_TRUE(o->run.stopped) << o->run.out;
    const auto registrations = s.requests(REGISTER);
    ASSERT_EQ(registrations.size(), 1u) << o->run.out;
    EXPECT_EQ(body_of(registrations[0]), golden("register.json"));
    EXPECT_TRUE(s.requests(COMPLETE_JOB).empty());
    const std::string config = slurp(s.scene.path("config.toml"));
    EXPECT_THAT(config, Not(HasSubstr("authenticator")));
    for (const std::string& line : {"api-url = \"" + s.scene.url() + "\"\n", std::string("interval = 1\n"),
                                   std::string("server-key = \"K\"\n"), std::string("friendly-name = \"F\"\n")})
        EXPECT_THAT(config, HasSubstr(line));
}

// A scan job's reports, with and without an authenticator, and cancelled by
// a 409 to its first report.
TEST(AgentService, AScanJobReportsItsProgressUntilTheUploadWaits) {
    if (!is_root()) GTEST_SKIP() << SKIP_TEXT;
    struct Row {
        std::string name;
        bool authenticator;
        bool cancelled;
    };
    for (const Row& row : {Row{"with authenticator", true, false}, Row{"without authenticator", false, false},
                           Row{"409 to the first report", true, true}}) {
        SCOPED_TRACE(row.name);
        json job = {{"type", "scan"}, {"id", "7"}, {"scanId", "S"}, {"options", json::object()}};
        if (row.authenticator) job["authenticator"] = "A";
        json script = json::array({jobs_reply(json::array({job}), own_version())});
        if (row.cancelled)
            script.push_back({{"method", "POST"}, {"path", PROGRESS}, {"status", 409}, {"body", R"({"extensions":[]})"}});
        ServiceScene s(script);
        const auto o = s.run_service(row.cancelled ? "Received the stop signal, aborting scan"
                                                   : "Uploading survey",
                                     // Long enough for a heartbeat after "Waiting",
                                     // also when the emulated agent is slow to post it.
                                     std::chrono::milliseconds(support::testing::agent_emulated() ? 15000 : 6000));
        if (!o) GTEST_SKIP() << SKIP_TEXT;
        EXPECT_TRUE(o->run.stopped) << o->run.out;
        const auto all = s.scene.server->requests();
        std::vector<std::string> targets;
        for (auto& r : all) targets.push_back(r["target"]);
        const auto first_complete = std::find(targets.begin(), targets.end(), COMPLETE_JOB);
        const auto first_progress = std::find(targets.begin(), targets.end(), PROGRESS);
        ASSERT_NE(first_complete, targets.end()) << o->run.out;
        ASSERT_NE(first_progress, targets.end()) << o->run.out;
        EXPECT_LT(first_complete, first_progress) << "reported complete before it runs";
        const json& complete = all[first_complete - targets.begin()];
        EXPECT_EQ(header(complete, "job"), "7");
        EXPECT_EQ(body_of(complete), R"({"message":"job complete"})");

        const auto progress = s.requests(PROGRESS);
        const json& started = progress.front();
        std::vector<std::string> expected_headers = {"authorization: agent " + std::string(RIG_AGENT_ID),
                                                     "content-type: application/json", "version: 2.2.1",
                                                     "replytype: started"};
        if (row.authenticator) expected_headers.push_back("authenticator: A");
        expected_headers.push_back("scanid: S");
        EXPECT_EQ(own_headers(started), expected_headers);
        EXPECT_EQ(body_of(started), golden("progress_started.json"));

        const std::string logs = s.scene.logs();
        const double first_progress_time = started["time"];
        std::size_t beats_after = 0;
        for (auto& b : s.requests(HEARTBEAT))
            if (b["time"].get<double>() > first_progress_time) ++beats_after;
        if (row.cancelled) {
            EXPECT_EQ(progress.size(), 1u) << "the 409 ends the reports";
            EXPECT_THAT(logs, HasSubstr("Received the stop signal, aborting scan"));
            EXPECT_THAT(logs, HasSubstr("Cannot wait for upload authorization"));
            EXPECT_GE(beats_after, 1u) << "the heartbeats go on";
            continue;
        }
        // After "started": batches (arrays) and "Running" reports, then
        // "Ready to Send Results" and "Waiting", and nothing after it.
        std::vector<std::string> singles;
        std::optional<json> ready;
        for (std::size_t i = 1; i < progress.size(); ++i) {
            const json body = json::parse(body_of(progress[i]), nullptr, false);
            ASSERT_FALSE(body.is_discarded()) << body_of(progress[i]);
            if (body.is_array()) {
                EXPECT_EQ(header(progress[i], "replytype"), std::nullopt);
                continue;
            }
            singles.push_back(body.value("status", "<none>"));
            if (singles.back() == "Ready to Send Results") ready = progress[i];
        }
        ASSERT_GE(singles.size(), 2u) << o->run.out;
        EXPECT_EQ(singles[singles.size() - 2], "Ready to Send Results");
        EXPECT_EQ(singles.back(), "Waiting");
        for (std::size_t i = 0; i + 2 < singles.size(); ++i) EXPECT_EQ(singles[i], "Running") << i;
        EXPECT_TRUE(json::parse(body_of(progress.back())).is_object()) << "the last report is \"Waiting\"";
        ASSERT_TRUE(ready);
        EXPECT_EQ(header(*ready, "replytype"), "completed");
        EXPECT_TRUE(json::parse(body_of(*ready)).contains("elapsed"));
        EXPECT_EQ(header(*ready, "authenticator"), row.authenticator ? std::optional<std::string>("A") : std::nullopt);
        EXPECT_THAT(logs, HasSubstr("Uploading survey"));

        // "currentJob" during the scan, and null once the upload waits.
        const double waiting_time = progress.back()["time"];
        std::vector<json> during, after;
        for (auto& b : s.requests(HEARTBEAT)) {
            const double t = b["time"];
            const json current = json::parse(body_of(b))["currentJob"];
            if (t > first_progress_time && t < waiting_time) during.push_back(current);
            if (t > waiting_time + 1.0) after.push_back(current);  // the interval's next
        }
        ASSERT_FALSE(during.empty());
        for (auto& c : during) EXPECT_EQ(c, row.authenticator ? json("A") : json(nullptr));
        ASSERT_FALSE(after.empty()) << "a heartbeat after the scan";
        for (auto& c : after) EXPECT_EQ(c, json(nullptr));
    }
}

// A differing "agentVersion" replaces the jobs with one update, whose download
// fails here (no source has a package); the evergreen check then waits a day
// and the same jobs run.
TEST(AgentService, AnAnnouncedVersionRunsOnlyTheUpdateThenTheJobsRun) {
    if (!is_root()) GTEST_SKIP() << SKIP_TEXT;
    const json jobs = json::array({{{"type", "scan"}, {"id", "7"}, {"options", json::object()}},
                                   {{"type", "fetch-logs"}, {"id", "9"}}});
    ServiceScene s(json::array({jobs_reply(jobs, "0000"), jobs_reply(jobs, "0000")}));
    // The agent's own log folder is archived; the server scripts no upload addresses.
    const auto o = s.run_service("Unable to upload log archive", std::chrono::seconds(2));
    if (!o) GTEST_SKIP() << SKIP_TEXT;
    EXPECT_TRUE(o->run.stopped) << o->run.out;
    const std::string logs = s.scene.logs();
    const auto update = at(logs, "Executing Updating Agent");
    const auto download_failed = at(logs, "Could not download new agent: All download sources failed", update);
    const auto delayed = at(logs, "Delaying evergreen check for 24 hours", download_failed);
    const auto skipped = at(logs, "Skipping agent update due to configuration settings", delayed);
    ASSERT_NE(update, std::string::npos) << logs;
    ASSERT_NE(download_failed, std::string::npos) << logs;
    ASSERT_NE(delayed, std::string::npos) << logs;
    ASSERT_NE(skipped, std::string::npos) << logs;
    EXPECT_THAT(logs.substr(0, skipped), Not(HasSubstr("Executing Full Scan"))) << "only the update ran first";
    EXPECT_NE(at(logs, "Executing Full Scan (7)", skipped), std::string::npos);
    EXPECT_NE(at(logs, "Executing Fetching Logs", skipped), std::string::npos);

    // Job reports: none for the update; two completions, then the failure of fetch-logs.
    std::vector<std::string> reports;
    for (auto& r : s.scene.server->requests()) {
        if (r["target"] == COMPLETE_JOB || r["target"] == FAIL_JOB)
            reports.push_back(r["target"].get<std::string>() + " " + header(r, "job").value_or("-") + " " + body_of(r));
    }
    EXPECT_THAT(reports, ElementsAre(std::string(COMPLETE_JOB) + R"( 7 {"message":"job complete"})",
                                     std::string(COMPLETE_JOB) + R"( 9 {"message":"job complete"})",
                                     std::string(FAIL_JOB) + R"( 9 {"message":"job complete"})"));
    const auto beats = s.requests(HEARTBEAT);
    const auto reports_start = s.requests(COMPLETE_JOB);
    ASSERT_GE(beats.size(), 2u);
    ASSERT_FALSE(reports_start.empty());
    EXPECT_GT(reports_start.front()["time"].get<double>(), beats[1]["time"].get<double>())
        << "nothing is reported for the first reply";
}

const json UNINSTALL_JOBS = json::array({{{"type", "uninstall"}, {"id", "5"}}});

// The agent's own files after its end: the copy and its dated log files go;
// a foreign file in logs/ and the database stay.
std::string own_files_gone(const Scene& scene) {
    std::string failures;
    if (fs::exists(scene.folder.exe())) failures += "the executable is still there\n";
    std::error_code ec;
    for (fs::directory_iterator it(scene.path("logs"), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename();
        if (name.starts_with("agent-") && name.ends_with(".log")) failures += name + " is still there\n";
    }
    if (!fs::exists(scene.path("logs/keep.txt"))) failures += "logs/keep.txt is gone\n";
    if (!fs::exists(scene.path("data.db"))) failures += "data.db is gone\n";
    return failures;
}

TEST(AgentTemporaryRun, EndsByItsTimeToLiveOrAnUninstallJobAndDeletesItsOwnFiles) {
    if (!is_root()) GTEST_SKIP() << SKIP_TEXT;
    struct Row {
        std::string name;
        std::string max_total_runtime;
        bool uninstall_job;
    };
    for (const Row& row : {Row{"time to live", "3", false}, Row{"uninstall job", "600", true}}) {
        SCOPED_TRACE(row.name);
        json script = json::array();
        if (row.uninstall_job) script.push_back(jobs_reply(UNINSTALL_JOBS, own_version()));
        ServiceScene s(script, ServiceScene::Store::Seeded, "", false);
        s.scene.folder.write("logs/keep.txt", "not the agent's\n");
        const auto o = start(s.scene, {.args = {"--url", "{url}", "--no-install", "--max-total-runtime",
                                                row.max_total_runtime, "--interval", "1", "--verbose"},
                                       .timeout = std::chrono::seconds(40)});
        if (!o) GTEST_SKIP() << SKIP_TEXT;
        EXPECT_EQ(o->run.status, 0) << o->run.out;
        EXPECT_FALSE(o->run.timed_out);
        if (!row.uninstall_job) {
            EXPECT_GE(o->run.seconds, 3.0);
            EXPECT_LT(o->run.seconds, 3.0 + allow_for_emulation(5.0));
        } else {
            const auto completions = s.requests(COMPLETE_JOB);
            ASSERT_EQ(completions.size(), 1u) << o->run.out;
            EXPECT_EQ(header(completions[0], "job"), "5");
        }
        EXPECT_EQ(own_files_gone(s.scene), "") << o->run.out;
    }
}

// The agent's own children as (pid, state), found by their name in
// /proc/<pid>/stat ("(agent.exe)", kept while a child is a zombie).
std::vector<std::pair<pid_t, char>> agent_children(pid_t agent) {
    std::vector<std::pair<pid_t, char>> out;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        // A process may end between the listing and the read (ESRCH): skip it.
        // (A stream's read would throw here, from the watcher thread.)
        const auto read = support::read_host_file(it->path() / "stat");
        if (!read) continue;
        const std::string& text = *read;
        const auto open = text.find(" (");
        const auto close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        if (text.substr(open + 2, close - open - 2) != "agent.exe") continue;
        std::istringstream rest(text.substr(close + 2));
        char state = 0;
        long parent = 0;
        rest >> state >> parent;
        if (parent == agent) out.emplace_back(static_cast<pid_t>(std::stol(name)), state);
    }
    return out;
}

// An uninstall job in a service run starts `agent.exe --uninstall`, which
// fails here (no init system answers); a later pass of the service collects it.
TEST(AgentService, AFailedUninstallChildLeavesNoZombie) {
    if (!is_root()) GTEST_SKIP() << SKIP_TEXT;
    ServiceScene s(json::array({jobs_reply(UNINSTALL_JOBS, own_version())}));
    s.scene.host.init_systems({});

    // Watches from outside while the service runs: the child must show up,
    // and 1.5 s after it was first seen no child of that name may be left,
    // neither running nor a zombie.
    std::atomic<bool> done{false};
    std::string verdict = "the uninstall job never started";
    std::thread watcher([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
        std::optional<pid_t> agent;
        std::optional<std::chrono::steady_clock::time_point> seen;
        while (!done && std::chrono::steady_clock::now() < deadline) {
            std::error_code ec;
            if (!agent && fs::exists(s.scene.path("zorv-agent.pid"), ec) &&
                s.scene.logs().find("Uninstalling DIZ Oruzi") != std::string::npos) {
                agent = static_cast<pid_t>(std::stol(slurp(s.scene.path("zorv-agent.pid"))));
                verdict = "the uninstall child was never seen";
            }
            if (agent) {
                const auto children = agent_children(*agent);
                if (!seen && !children.empty()) seen = std::chrono::steady_clock::now();
                if (seen && std::chrono::steady_clock::now() - *seen > allow_for_emulation(std::chrono::milliseconds(1500))) {
                    verdict.clear();
                    for (auto& [pid, state] : children)
                        verdict += (state == 'Z' ? "zombie child " : "child still running ") + std::to_string(pid) + "\n";
                    return;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    const auto o = s.run_service("Uninstalling DIZ Oruzi", allow_for_emulation(std::chrono::milliseconds(4000)));
    done = true;
    watcher.join();
    if (!o) GTEST_SKIP() << SKIP_TEXT;
    EXPECT_EQ(verdict, "") << o->run.out;
    const auto completions = s.requests(COMPLETE_JOB);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(header(completions[0], "job"), "5");
}

}  // namespace
