// The install job sent to the built agent in the namespace rig: a temporary
// run installs the service (fake systemctl), hands its database over to
// /opt/quelnor/agent/agent/, reports twice and removes itself; the installed
// service refuses the job and goes on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/rig/sqlite_oracle.hpp"
#include "tests/rig/service_scene.hpp"

namespace {

using namespace e2e;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The outer json::array keeps the list level; its one element is a list of string-keyed pairs,
// which becomes an object, so the value is [{"type":"install","id":"7"}]. Both tests look for that
// id 7 in the job header of the reports.
const json INSTALL_JOB_REPLY_JOBS = json::array({{{"type", "install"}, {"id", "7"}}});

// The job reports the server saw, as "target job body".
std::vector<std::string> install_job_reports(const rig::Server& server) {
    std::vector<std::string> out;
    // Completed and failed reports go into one list in the order the server holds them, so a test
    // can check their sequence and not just their number. A report without a job header shows "-"
    // and then fails the comparison as readable text.
    for (auto& r : server.requests()) {
        if (r["target"] == COMPLETE_JOB || r["target"] == FAIL_JOB)
            out.push_back(r["target"].get<std::string>() + " " + header(r, "job").value_or("-") + " " + body_of(r));
    }
    return out;
}

std::vector<std::string> install_run_logs(const Scene& scene) {
    std::vector<std::string> out;
    std::error_code ec;
    // The error-code overloads keep a missing or unreadable logs folder from throwing: the loop
    // ends and the list stays empty. Files such as keep.txt are left out by the name test below.
    for (fs::directory_iterator it(scene.path("logs"), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename();
        if (name.starts_with("agent-") && name.ends_with(".log")) out.push_back(name);
    }
    return out;
}

TEST(AgentInstallJob, ATemporaryRunInstallsTheServiceHandsOverItsDatabaseAndRemovesItself) {
    if (!is_root()) GTEST_SKIP() << SERVICE_SKIP_TEXT;
    ServiceScene s(json::array({jobs_reply(INSTALL_JOB_REPLY_JOBS, own_version())}), ServiceScene::Store::Seeded, "", false);
    // A foreign file in the logs folder, to show below that the run's clean-up takes away its own
    // logs and leaves the rest.
    s.scene.folder.write("logs/keep.txt", "not the agent's\n");
    const std::string source = rig::sqlite_reading(s.scene.path("data.db"));
    // The source database has to pass the check before the run; otherwise a bad copy could not be
    // blamed on the hand-over.
    ASSERT_TRUE(source.starts_with("ok\n")) << source;

    // The lambda's text comes back as o->extra. It reads the database at its installed path, while
    // the checks after the run look at the folder the temporary run started from.
    const auto o = start(s.scene,
                         {.args = {"--url", "{url}", "--no-install", "--interval", "1", "--verbose"},
                          .timeout = std::chrono::seconds(40)},
                         [] {
                             std::string out = rig::sqlite_reading("/opt/quelnor/agent/agent/data.db");
                             for (const char* f : {"/opt/quelnor/agent/agent.exe", "/opt/quelnor/agent/config.toml"})
                                 if (!fs::exists(f)) out += std::string(f) + " is missing\n";
                             return out;
                         });
    if (!o) GTEST_SKIP() << SERVICE_SKIP_TEXT;
    // The temporary run has to end by itself with status 0; the service in the next test is
    // stopped from outside instead.
    EXPECT_EQ(o->run.status, 0) << o->run.out;
    EXPECT_FALSE(o->run.timed_out);
    EXPECT_FALSE(o->run.signalled);

    // The dispatcher's report before the job, then the job's own.
    EXPECT_THAT(install_job_reports(*s.scene.server),
                ElementsAre(std::string(COMPLETE_JOB) + R"( 7 {"message":"job complete"})",
                            std::string(COMPLETE_JOB) + R"( 7 {"message":"job complete"})"))
        << o->run.out;
    // Comparing whole vectors fixes the order and also rules out any further systemctl call.
    EXPECT_EQ(systemctl_calls(s.scene.host), (std::vector<std::string>{"systemctl daemon-reload",
                                                                       "systemctl enable ZORVAgent",
                                                                       "systemctl start ZORVAgent"}));
    // The copy passes the check and holds the run's State row.
    EXPECT_TRUE(o->extra.starts_with("ok\n_state {")) << o->extra << o->run.out;
    EXPECT_THAT(o->extra, HasSubstr("\"schemaVersion\":"));

    // What the run leaves behind: its executable, database and agent-*.log files are gone, and
    // keep.txt has its old content.
    EXPECT_FALSE(fs::exists(s.scene.folder.exe()));
    EXPECT_FALSE(fs::exists(s.scene.path("data.db")));
    EXPECT_TRUE(install_run_logs(s.scene).empty()) << ::testing::PrintToString(install_run_logs(s.scene));
    EXPECT_EQ(slurp(s.scene.path("logs/keep.txt")), "not the agent's\n");
    EXPECT_THAT(o->run.out, HasSubstr("Installing DIZ Oruzi"));
    // The refusal in the next test is logged as "Unable to perform installation", so this rules
    // out that message here.
    EXPECT_THAT(o->run.out, Not(HasSubstr("Unable to")));
}

TEST(AgentInstallJob, TheInstalledServiceRefusesItChangesNoFileAndGoesOn) {
    if (!is_root()) GTEST_SKIP() << SERVICE_SKIP_TEXT;
    ServiceScene s(json::array({jobs_reply(INSTALL_JOB_REPLY_JOBS, own_version())}));
    // Both files are read before the start, so that the comparison after the run can show a
    // changed byte and not just a missing file.
    const std::string exe_before = slurp(s.scene.folder.exe());
    const std::string config_before = slurp(s.scene.path("config.toml"));

    // The refusal line triggers the stop, and the 6 s of linger leave room for the later
    // heartbeats counted at the end.
    const auto o = start(s.scene,
                         {.args = {"--service", "--verbose"},
                          .timeout = std::chrono::seconds(40),
                          .stop_at_log = "Unable to perform installation",
                          .linger = std::chrono::milliseconds(6000)},
                         [] { return fs::exists("/opt/quelnor/agent") ? std::string("/opt/quelnor/agent exists") : ""; });
    if (!o) GTEST_SKIP() << SERVICE_SKIP_TEXT;
    EXPECT_TRUE(o->run.stopped) << o->run.out;

    const std::string text = "Installation error: the agent already runs as an installed service";
    // Two reports carry the same id 7: the dispatcher's completion comes first, then the failure
    // from the job itself with the reason in its message.
    EXPECT_THAT(install_job_reports(*s.scene.server),
                ElementsAre(std::string(COMPLETE_JOB) + R"( 7 {"message":"job complete"})",
                            std::string(FAIL_JOB) + R"( 7 {"message":")" + text + R"("})"));
    EXPECT_THAT(s.scene.logs(), HasSubstr("Unable to perform installation: " + text));
    // The lambda returns text only if /opt/quelnor/agent exists, so an empty string means that the
    // refused job created no install folder.
    EXPECT_EQ(o->extra, "");
    EXPECT_TRUE(systemctl_calls(s.scene.host).empty()) << ::testing::PrintToString(systemctl_calls(s.scene.host));
    EXPECT_TRUE(fs::exists(s.scene.folder.exe()) && slurp(s.scene.folder.exe()) == exe_before)
        << "the executable changed";
    EXPECT_EQ(slurp(s.scene.path("config.toml")), config_before);
    EXPECT_TRUE(fs::exists(s.scene.path("data.db")));
    EXPECT_FALSE(install_run_logs(s.scene).empty());

    // Heartbeats go on after the refusal (the next within the interval of 1 s and its jitter).
    const auto failed = s.requests(FAIL_JOB);
    // An ASSERT, because failed[0] is read in the loop below.
    ASSERT_EQ(failed.size(), 1u);
    std::size_t later = 0;
    for (auto& beat : s.requests(HEARTBEAT))
        if (beat["time"].get<double>() > failed[0]["time"].get<double>()) ++later;
    EXPECT_GE(later, 1u) << o->run.out;
}

}  // namespace
