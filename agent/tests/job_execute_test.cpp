// Job execution: the threads a job starts and what they are given, the
// registration and uninstall jobs, the bodies of the kinds built later, the
// upload hand-shake and the scan thread over real links, with the loopback
// server for every server call.
#include "agent/jobs/execute.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/config/config_file.hpp"
#include "agent/config/exe_path.hpp"
#include "agent/flow/agent_flow.hpp"
#include "agent/flow/nodes.hpp"
#include "agent/tests/api_test_util.hpp"
#include "agent/tests/db_test_util.hpp"
#include "agent_types/signals.hpp"
#include "agent_web/tests/rig.hpp"
#include "platforms/linux/tests/install_fixture.hpp"
#include "support/fatal.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/testing/test_support.hpp"
#include "support/text.hpp"

namespace agent::jobs {
namespace job_execute_test {
namespace {

namespace fs = std::filesystem;
using agent_types::signals::InspectionEvent;
using agent_types::signals::WorkerSignal;
using flow::JobActivity;
using flow::NodeHub;
using flow::NodeLink;
using flow::SharedApi;
using support::log::Level;
using support::testing::CaptureLog;
using support::testing::IsErr;
using support::testing::IsOk;
using support::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Reaches the server as the token field of the registration body, where
// A401WithAnAuthenticatorRemovesTheService compares it.
constexpr const char* kAgentId = "5e1f0c2a-77d4-4b8e-9a31-0c6f2d1e8b40";

// The (target, message) of each record at `level`.
std::vector<std::string> lines_at(const CaptureLog& log, Level level) {
    // The order of the records is kept, so ElementsAre on the result checks the sequence and also
    // that nothing else was logged at that level.
    std::vector<std::string> out;
    for (const auto& r : log.records())
        if (r.level == level) out.push_back(r.target + ": " + r.message);
    return out;
}

// Tolerates other records around the one it looks for, which suits polling while a thread is still
// logging.
bool logged(const CaptureLog& log, Level level, const std::string& target, const std::string& message) {
    for (const auto& r : log.records())
        if (r.level == level && r.target == target && r.message == message) return true;
    return false;
}

// Waits up to 30 s for `done`.
bool wait_for(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The condition is tested before the deadline, so one that already holds returns at once, and
    // the last sleep is still followed by one more test. The steady clock keeps a change of the
    // wall clock from shortening or stretching the wait.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// What the loop's hub received: "<job> <signal's debug form>" each.
class HubReader {
public:
    explicit HubReader(const NodeHub& hub) : hub_(hub) {}
    // Reads until a signal whose debug form contains `text` arrived (30 s at most).
    bool until(const std::string& text) {
        return wait_for([&] {
            // Stops at the first match and leaves later signals queued in the hub, so the next
            // call goes on from there. Only newly received signals are compared: a text that an
            // earlier call already read is not found again, although it is still in seen_.
            while (auto s = hub_.try_receive_numbered()) {
                seen_.push_back(std::to_string(s->job) + " " + s->signal.debug());
                if (seen_.back().find(text) != std::string::npos) return true;
            }
            return false;
        });
    }
    const std::vector<std::string>& seen() const { return seen_; }

private:
    // A reference, not a copy: the hub has to outlive its reader.
    const NodeHub& hub_;
    std::vector<std::string> seen_;
};

// With nullopt the client has no remote API, and a report then fails with "No remote API
// configured". Tests use that to make a report fail without a server.
std::shared_ptr<SharedApi> api_for(std::optional<std::string> url) {
    return std::make_shared<SharedApi>(api::test_util::make_client(api::test_util::config_for(std::move(url))));
}

// A job that runs now: what the dispatcher does before `execute`.
std::shared_ptr<JobActivity> running_activity(std::optional<std::string> authenticator = std::nullopt) {
    auto activity = std::make_shared<JobActivity>(10);
    // From here job_running() is true, so a test that later finds it false knows that the job was
    // ended by the code under test.
    activity->begin_job(std::move(authenticator));
    return activity;
}

// Sets the agent's own program path for one scope. The destructor also clears the running-image
// override, which the constructor does not set: ARunThatIsNoServiceDeletesItsFilesAndEnds sets it
// separately and relies on this to undo it. Copying is off because the end of a copy would clear
// the override while the first object still needs it.
class ExeOverride {
public:
    explicit ExeOverride(const fs::path& path) { config::override_current_exe(path); }
    ~ExeOverride() {
        config::override_current_exe(std::nullopt);
        config::override_running_image(std::nullopt);
    }
    ExeOverride(const ExeOverride&) = delete;
    ExeOverride& operator=(const ExeOverride&) = delete;
};

// While one of these is alive, a job's thread fails to start with the given error. The destructor
// clears the override even when an ASSERT leaves the test early, so later tests get their threads
// again. Copying is off for the same reason as in ExeOverride.
class ThreadStartFailure {
public:
    explicit ThreadStartFailure(std::errc error) { override_thread_start_failure(error); }
    ~ThreadStartFailure() { override_thread_start_failure(std::nullopt); }
    ThreadStartFailure(const ThreadStartFailure&) = delete;
    ThreadStartFailure& operator=(const ThreadStartFailure&) = delete;
};

// ---- the scan thread ------------------------------------------------------

ScanJob scan_job(std::optional<ScanOptions> options) {
    // The "7" in front of the expected signals comes from the number given to new_link, not from
    // this id. The incremental test shows the difference: its job is i1, its signals start with 4.
    return ScanJob{.id = "7", .scan_id = "S", .options = std::move(options), .authenticator = "A"};
}

// The names of this process's threads.
std::vector<std::string> thread_names() {
    std::vector<std::string> out;
    // Linux lists each thread of the process as a directory here, with the thread's name and a
    // newline in comm; getline drops the newline. A thread that ends during the walk can leave
    // comm unreadable, which adds an empty name instead of failing.
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "comm");
        std::string name;
        std::getline(in, name);
        out.push_back(name);
    }
    return out;
}

// A scan dispatched as the loop does it: job 7 on its own link.
struct DispatchedScan {
    // Must stay the first member: reader keeps a reference to it, and members are destroyed in
    // reverse order, so the hub goes after its reader.
    NodeHub hub;
    HubReader reader{hub};
    std::shared_ptr<JobActivity> activity = running_activity("A");

    explicit DispatchedScan(const ScanJob& job) {
        // EXPECT and not ASSERT, because a failing ASSERT returns from the function and a
        // constructor does not allow that. The job gets neither a remote API nor a database, which
        // is what makes an approved upload fail later.
        EXPECT_THAT(execute(AgentJob(job), config::AgentConfig{.agent_id = kAgentId}, flow::new_link(hub.registry(), 7),
                            api_for(std::nullopt), std::nullopt, activity),
                    IsOk());
    }
};

TEST(JobExecuteScan, TheJobsSurveyOptionsReachTheThreadAndAnApprovedUploadWithoutDatabaseFails) {
    CaptureLog log;
    DispatchedScan scan(scan_job(ScanOptions{}));
    // Options {}: only Host Information and Custom Extensions.
    ASSERT_TRUE(scan.reader.until("UpdateTotalSteps"));
    // until stops at the first match, so a single entry proves that no other signal came before
    // the step total.
    EXPECT_THAT(scan.reader.seen(), ElementsAre("7 InspectionSignal(UpdateTotalSteps(2))"));
    broadcast_signal(scan.hub, WorkerSignal::loaded_extensions(R"({"extensions":[]})"));
    ASSERT_TRUE(scan.reader.until("ReadyToUpload"));
    // Looked up while the thread waits for its answer: it has announced ReadyToUpload and
    // perform_upload is not sent yet. After Finished the thread could be gone from the list.
    EXPECT_THAT(thread_names(), ::testing::Contains("scan"));
    // The survey is over: the waiting thread drops what is not for it.
    broadcast_signal(scan.hub, WorkerSignal::dummy());
    broadcast_signal(scan.hub, WorkerSignal::perform_upload());
    ASSERT_TRUE(scan.reader.until("Finished"));

    const auto& seen = scan.reader.seen();
    // Has to be an ASSERT ahead of the comparison, since end() - 3 on a shorter vector is
    // undefined. Signals of the survey may come before the last three, so only the tail is
    // compared.
    ASSERT_GE(seen.size(), 3u);
    EXPECT_THAT(std::vector(seen.end() - 3, seen.end()),
                ElementsAre("7 InspectionSignal(ReadyToUpload)",
                            "7 InspectionSignal(Error(Some(\"Cannot save or upload survey results: no local database\")))",
                            "7 InspectionSignal(Finished)"));
    EXPECT_THAT(lines_at(log, Level::Error),
                ElementsAre("agent::jobs::scan: Cannot save or upload survey results: no local database"));
    // Only the loop ends the job, when it drains Finished.
    EXPECT_TRUE(scan.activity->job_running());
}

TEST(JobExecuteScan, AStopDuringTheSurveyEndsTheThreadThroughTheHandShake) {
    CaptureLog log;
    DispatchedScan scan(scan_job(ScanOptions{}));
    ASSERT_TRUE(scan.reader.until("UpdateTotalSteps"));
    // The survey's clone and the thread's own link each get the Stop.
    broadcast_signal(scan.hub, WorkerSignal::stop());
    ASSERT_TRUE(scan.reader.until("Finished"));
    // Finished is sent before the thread logs its last error, so having read Finished does not
    // mean that the log is complete. Comparing the lines without this wait would race with the
    // thread.
    ASSERT_TRUE(wait_for([&] { return lines_at(log, Level::Error).size() == 2; }));

    const auto& seen = scan.reader.seen();
    EXPECT_THAT(std::vector(seen.end() - 2, seen.end()),
                ElementsAre("7 InspectionSignal(ReadyToUpload)", "7 InspectionSignal(Finished)"));
    // The first line comes from the stopped survey. The thread still goes on to announce
    // ReadyToUpload, finds the Stop waiting on its own link, sends Finished and logs the second
    // line.
    EXPECT_THAT(lines_at(log, Level::Error),
                ElementsAre("agent::jobs::scan: Signal received to stop in-progress inspection",
                            "agent::jobs::scan: Cannot wait for upload authorization"));
    EXPECT_THAT(lines_at(log, Level::Warn), ElementsAre("agent::jobs: Received the stop signal, aborting scan"));
}

TEST(JobExecuteScan, TheDebugLineIsWrittenOnlyAtDebugLevel) {
    // The thread does not start here, so nothing runs beside the test.
    ThreadStartFailure no_threads(std::errc::resource_unavailable_try_again);
    struct Case {
        // Only true puts the word "differential" into the line; absent and false give the same
        // text.
        std::optional<bool> differential;
        std::optional<std::string> scan_id;
        std::optional<std::string> authenticator;
        std::string line;
    };
    // The values are printed in a quoted debug form with escapes: an authenticator made of A, a
    // quote and a newline has to appear with backslash-quote and backslash-n written out. Absent
    // values print as None.
    const std::vector<Case> cases = {
        {std::nullopt, "S", "A", R"(Executing scan for id Some("S") using authenticator Some("A"))"},
        {true, std::nullopt, "A\"\n", R"(Executing differential scan for id None using authenticator Some("A\"\n"))"},
        {false, "S", std::nullopt, R"(Executing scan for id Some("S") using authenticator None)"},
    };
    for (const auto& c : cases) {
        for (const Level level : {Level::Info, Level::Debug}) {
            SCOPED_TRACE(c.line + (level == Level::Info ? " at info" : " at debug"));
            CaptureLog log(level);
            NodeHub hub;
            ScanJob job{.id = "7", .scan_id = c.scan_id, .authenticator = c.authenticator, .differential = c.differential};
            EXPECT_THAT(execute(AgentJob(job), config::AgentConfig{}, flow::new_link(hub.registry(), 7),
                                api_for(std::nullopt), std::nullopt, running_activity()),
                        IsOk());
            // At Info the expected list stays empty, so the comparison also fails if the line is
            // written regardless of the level. The failed thread start logs an error in both
            // rounds, which the Debug filter leaves out.
            std::vector<std::string> expected;
            if (level == Level::Debug) expected.push_back("agent::jobs::scan: " + c.line);
            EXPECT_EQ(lines_at(log, Level::Debug), expected);
        }
    }
}

// ---- threads that cannot start --------------------------------------------

TEST(JobExecuteThreads, AThreadThatCannotStartIsLoggedAndEndsTheJob) {
    ThreadStartFailure failure(std::errc::resource_unavailable_try_again);
    TempDir dir;
    // Needed to get as far as the thread start: without a database the incremental scan ends its
    // job earlier and logs nothing, as the next test shows.
    auto database = dbtest::open_ok(dir / "data.db");
    struct Case {
        AgentJob job;
        std::string target;
    };
    const std::vector<Case> cases = {
        {AgentJob(scan_job(std::nullopt)), "agent::jobs::scan"},
        {AgentJob(IncrementalScanJob{.id = "8"}), "agent::jobs::incremental_scan"},
        {AgentJob(ResponseJob{.id = "9"}), "agent::jobs::response"},
        {AgentJob(UpdateJob{.version = "0000"}), "agent::jobs::evergreen"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        CaptureLog log;
        NodeHub hub;
        auto activity = running_activity("A");
        EXPECT_THAT(execute(c.job, config::AgentConfig{}, flow::new_link(hub.registry(), 3), api_for(std::nullopt),
                            database.handle(), activity),
                    IsOk());
        // The message is the system's text for the error planted above. Each kind logs it under
        // its own target, so the log tells which job did not start.
        EXPECT_THAT(lines_at(log, Level::Error), ElementsAre(c.target + ": Resource temporarily unavailable"));
        // execute returns Ok although the start failed, so the loop learns of the end through the
        // activity. The scan, incremental scan and response jobs clear job_running(); an update
        // leaves it alone and sets its separate notice.
        if (c.job.kind() == AgentJob::Kind::Update) {
            // The update's own ending: the loop lets later updates through.
            EXPECT_TRUE(activity->take_update_ended());
            EXPECT_TRUE(activity->job_running());
        } else {
            EXPECT_FALSE(activity->job_running());
            EXPECT_FALSE(activity->take_update_ended());
        }
    }
}

TEST(JobExecuteThreads, AnIncrementalScanWithoutDatabaseDoesNothingAndEndsTheJob) {
    CaptureLog log;
    rig::Server server;
    NodeHub hub;
    auto activity = running_activity("A");
    EXPECT_THAT(execute(AgentJob(IncrementalScanJob{.id = "8", .scan_id = "S", .authenticator = "A"}),
                        config::AgentConfig{}, flow::new_link(hub.registry(), 3), api_for(server.url("")),
                        std::nullopt, activity),
                IsOk());
    // Already false when execute returns, without a wait: the job is ended on the calling thread.
    EXPECT_FALSE(activity->job_running());
    // The checks below prove that something did not happen, so there is no event to wait for. The
    // pause gives a thread started by mistake the time to send a signal or a request.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(hub.queued(), 0u);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(log.records().empty());
}

// ---- the kinds built later --------------------------------------------------

struct FailReport {
    std::string job;
    std::string body;
};

// Expects each request the server received to be a failjob call, so a call to another address
// fails the test here. The job's id travels in a header, not in the body; its name is compared in
// lower case because HTTP header names ignore case. A request without that header gives an empty
// job.
std::vector<FailReport> fail_reports(const rig::Server& server) {
    std::vector<FailReport> out;
    for (const auto& r : server.requests()) {
        EXPECT_EQ(r["target"], "/api/agents/failjob");
        std::string job;
        for (const auto& h : r["headers"])
            if (support::to_lower(h[0].get<std::string>()) == "job") job = h[1];
        out.push_back({job, api::test_util::body_of(r)});
    }
    return out;
}

TEST(JobExecuteFileRetrieval, AFileThatFailsItsCheckIsReportedAndGivesBackItsSlot) {
    // No "sha256": nothing can match.
    TempDir dir;
    CaptureLog log;
    rig::Server server;
    NodeHub hub;
    HubReader reader(hub);
    auto activity = running_activity();
    // The file exists and can be read, so the failure comes from comparing hashes and not from
    // opening the file.
    EXPECT_THAT(execute(AgentJob(FileRetrievalJob{.id = "f1", .path = dir.write("hostname", "web01\n").string()}),
                        config::AgentConfig{}, flow::new_link(hub.registry(), 4), api_for(server.url("")),
                        std::nullopt, activity),
                IsOk());
    ASSERT_TRUE(reader.until("FileRetrievalSignal(Complete)"));
    // Complete is sent after a failed check as well. It is what gives the retrieval's slot back,
    // so without it the slot would stay taken.
    EXPECT_EQ(reader.seen(), std::vector<std::string>{"4 FileRetrievalSignal(Complete)"});
    EXPECT_THAT(lines_at(log, Level::Error),
                ElementsAre("agent::jobs::file_retrieval: Could not verify local file integrity: Hashes do not match"));
    const auto reports = fail_reports(server);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].job, "f1");
    EXPECT_EQ(reports[0].body, R"({"message":"Hashes do not match"})");
    // A retrieval does not end the job that the activity tracks: its own end is told by the
    // Complete signal alone.
    EXPECT_TRUE(activity->job_running());
}

// An install sent to the installed service: every path it could touch lies
// in a temporary folder, so a job that went on would show there.
struct ServiceInstall {
    // Declared before exe, whose path is built from it. On destruction the override is cleared
    // first and the folder removed after that.
    TempDir dir;
    config::AgentConfig config;
    ExeOverride exe{dir / "svc/agent.exe"};

    ServiceInstall() {
        // The literal is in two pieces because a hex escape takes in all hex digits that follow
        // it: in one piece, the E of ELF would become part of the escape.
        dir.write("svc/agent.exe", "\x7f" "ELF service");
        dir.write("svc/data.db", "the service's database");
        dir.write("svc/logs/agent-2026-12-13.log", "log");
        config.options.service = true;
        // This folder is not created, so an install that went ahead would add a path to files()
        // and the comparison with the earlier list would fail.
        config.options.install_dir = (dir / "opt/quelnor/agent").string();
        config.options.log_dir = dir / "svc/logs/";
        config.options.database_name = dir / "svc/data.db";
    }
    // Every path with its bytes ("<dir>" for a folder).
    std::vector<std::string> files() const {
        // Directory iteration has no fixed order, so the list is sorted before it is compared.
        // Equal lists mean the same paths with the same bytes; modes and times are not looked at.
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(dir.path()))
            out.push_back(e.path().string() + " " + (e.is_directory() ? "<dir>" : support::testing::slurp(e.path())));
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST(JobExecuteInstall, AsTheServiceItRefusesReportsTheRefusalAndChangesNothing) {
    ServiceInstall service;
    const auto before = service.files();
    CaptureLog log;
    rig::Server server;
    NodeHub hub;
    auto activity = running_activity();
    // Should the job try to end the process, the throw turns that into a failure of this one test,
    // with the status in its message, instead of ending the whole test program.
    support::set_quick_exit_hook([](int status) { throw std::runtime_error("ended with " + std::to_string(status)); });
    EXPECT_THAT(execute(AgentJob(InstallJob{.id = "n1"}), service.config, flow::new_link(hub.registry(), 4),
                        api_for(server.url("")), std::nullopt, activity),
                IsOk());
    // Cleared ahead of the checks, because the ASSERT below can leave the test early and the hook
    // would then stay set for later tests.
    support::set_quick_exit_hook({});

    const std::string text = "Installation error: the agent already runs as an installed service";
    // Read without a wait: the refusal, its log lines and the report all happen inside execute,
    // before it returns.
    const auto reports = fail_reports(server);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].job, "n1");
    EXPECT_EQ(reports[0].body, R"({"message":")" + text + R"("})");
    EXPECT_THAT(lines_at(log, Level::Info), ElementsAre("agent::jobs::install: Installing DIZ Oruzi"));
    EXPECT_THAT(lines_at(log, Level::Error), ElementsAre("agent::jobs::install: Unable to perform installation: " + text));
    EXPECT_TRUE(lines_at(log, Level::Warn).empty());
    EXPECT_EQ(service.files(), before);
    EXPECT_EQ(hub.queued(), 0u);
    EXPECT_TRUE(activity->job_running());
}

// Fetch-logs runs on the loop's thread: an archive that fails is logged and
// reported failed (the reason stays in the log), and the loop gets nothing.
TEST(JobExecuteFetchLogs, AnArchiveThatFailsIsLoggedAndReportedFailed) {
    TempDir dir;
    CaptureLog log;
    rig::Server server;
    NodeHub hub;
    HubReader reader(hub);
    auto activity = running_activity();
    config::AgentConfig config;
    // The folder is not created, which gives the "os error 2" (no such file or directory) expected
    // in the log.
    config.options.log_dir = dir / "no-logs";
    EXPECT_THAT(execute(AgentJob(FetchLogsJob{.id = "l1"}), config, flow::new_link(hub.registry(), 4),
                        api_for(server.url("")), std::nullopt, activity),
                IsOk());
    EXPECT_TRUE(reader.seen().empty());
    EXPECT_THAT(lines_at(log, Level::Error),
                ElementsAre("agent::jobs::fetch_logs: Unable to archive log files: " + (dir / "no-logs").string() +
                            ": No such file or directory (os error 2)"));
    const auto reports = fail_reports(server);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].job, "l1");
    // What marks the job as failed is the failjob address, which fail_reports checks, and not this
    // text.
    EXPECT_EQ(reports[0].body, R"({"message":"job complete"})");
    EXPECT_TRUE(activity->job_running());
}

TEST(JobExecuteIncremental, TheThreadAsksTheLoopForTheUploadAndAStopEndsItWithoutAReport) {
    api::test_util::FakeHostCommands host_commands;
    TempDir dir;
    auto database = dbtest::open_ok(dir / "data.db");
    CaptureLog log;
    rig::Server server;
    NodeHub hub;
    HubReader reader(hub);
    auto activity = running_activity("A");
    EXPECT_THAT(execute(AgentJob(IncrementalScanJob{.id = "i1", .scan_id = "S", .authenticator = "A"}),
                        config::AgentConfig{}, flow::new_link(hub.registry(), 4), api_for(server.url("")),
                        database.handle(), activity),
                IsOk());
    ASSERT_TRUE(reader.until("ReadyToUploadRTS"));
    // Sent only after the thread asked for the upload, so it is the hand-shake that receives the
    // Stop and not the scan before it.
    flow::broadcast_signal(hub, WorkerSignal::stop());
    ASSERT_TRUE(reader.until("Finished"));
    // As in the scan thread, Finished goes out before this error is logged, so the log is polled
    // until the line is there.
    ASSERT_TRUE(wait_for([&] {
        return logged(log, Level::Error, "agent::jobs::incremental_scan", "Cannot wait for upload authorization");
    }));
    EXPECT_EQ(reader.seen(), (std::vector<std::string>{"4 InspectionSignal(ReadyToUploadRTS)",
                                                       "4 InspectionSignal(Finished)"}));
    EXPECT_THAT(lines_at(log, Level::Trace),
                ::testing::Contains("agent::jobs::incremental_scan: Using authenticator A, scanId S"));
    for (const auto& line : lines_at(log, Level::Error)) EXPECT_THAT(line, ::testing::Not(HasSubstr("not built")));
    // Reported before it ran, by the dispatcher: the thread itself reports nothing.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(activity->job_running());
}

TEST(JobExecuteUpdate, AFailedDownloadLeavesTheEndNoticeAndReportsNothing) {
    CaptureLog log;
    // A default reply for the whole path prefix, so the requests for all three sources get the
    // same 404.
    rig::Server server(rig::ServerOptions{.defaults = nlohmann::json::array(
                                              {{{"path_prefix", "/api/agents/downloadUrl"}, {"status", 404}}})});
    NodeHub hub;
    // begin_job is not called: the end of an update is told by its own notice, so job_running()
    // plays no part in this test.
    auto activity = std::make_shared<JobActivity>(10);
    EXPECT_THAT(execute(AgentJob(UpdateJob{.version = "0000"}), config::AgentConfig{},
                        flow::new_link(hub.registry(), 5), api_for(server.url("")), std::nullopt, activity),
                IsOk());
    // The checks below read the log and the requests without another wait, so they rely on the
    // thread leaving its notice after the error is logged.
    ASSERT_TRUE(wait_for([&] { return activity->take_update_ended(); }));
    EXPECT_THAT(lines_at(log, Level::Error),
                ElementsAre("agent::jobs::evergreen: Could not download new agent: All download sources failed"));
    // The three address requests, and no report of the job.
    std::vector<std::string> targets;
    for (const auto& r : server.requests()) targets.push_back(r["method"].get<std::string>() + " " + r["target"].get<std::string>());
    // The sources are tried in this order. A 404 moves on to the next one, and only after the
    // third does the job log that all of them failed.
    EXPECT_THAT(targets, ElementsAre("GET /api/agents/downloadUrl?source=cloudfront",
                                     "GET /api/agents/downloadUrl?source=s3",
                                     "GET /api/agents/downloadUrl?source=local"));
    EXPECT_EQ(hub.queued(), 0u);
}

TEST(JobExecuteFileRetrieval, AFailedCheckWhoseReportFailsFailsWithItsTextAndStillGivesItsSlotBack) {
    CaptureLog log;
    NodeHub hub;
    // No server is started on the port that free_port picked, so the report fails while
    // connecting. Unlike an install or a fetch-logs job, which only log a failed report, a file
    // retrieval hands that error back as the result of execute.
    const auto result = execute(AgentJob(FileRetrievalJob{.id = "f1"}), config::AgentConfig{},
                                flow::new_link(hub.registry(), 6),
                                api_for("http://127.0.0.1:" + std::to_string(rig::free_port())), std::nullopt,
                                running_activity());
    ASSERT_THAT(result, IsErr());
    EXPECT_THAT(result.error(), HasSubstr("Unable to get data: "));
    EXPECT_THAT(lines_at(log, Level::Error),
                ::testing::Contains("agent::jobs::file_retrieval: Could not verify local file integrity: "
                                    "No file path provided"));
    // The hub queues signals, so a reader made only now still finds the one sent during execute.
    // Exactly one is expected: the failed report must neither suppress it nor send it twice.
    HubReader reader(hub);
    EXPECT_TRUE(reader.until("FileRetrievalSignal"));
    EXPECT_EQ(reader.seen().size(), 1u);
}

TEST(JobExecuteInstall, AsTheServiceAReportThatFailsIsOnlyLogged) {
    ServiceInstall service;
    NodeHub hub;
    CaptureLog quiet;
    EXPECT_THAT(execute(AgentJob(InstallJob{.id = "n1"}), service.config, flow::new_link(hub.registry(), 6),
                        api_for(std::nullopt), std::nullopt, running_activity()),
                IsOk());
    // Both lines start alike but tell of two failures in order: first the refused installation,
    // then the report of it, which has no remote API to go to. execute returns Ok all the same.
    EXPECT_THAT(lines_at(quiet, Level::Error),
                ElementsAre("agent::jobs::install: Unable to perform installation: Installation error: the agent "
                            "already runs as an installed service",
                            "agent::jobs::install: Unable to perform installation: Unable to fail API job: No remote "
                            "API configured"));
}

TEST(JobExecuteFetchLogs, AReportThatFailsIsOnlyLogged) {
    TempDir dir;
    NodeHub hub;
    CaptureLog quiet;
    config::AgentConfig config;
    config.options.log_dir = dir / "no-logs";
    EXPECT_THAT(execute(AgentJob(FetchLogsJob{.id = "l1"}), config, flow::new_link(hub.registry(), 6),
                        api_for(std::nullopt), std::nullopt, running_activity()),
                IsOk());
    // The archive fails first and the report of that second. Neither reaches the caller: execute
    // returns Ok, and the log is where both are found.
    EXPECT_THAT(lines_at(quiet, Level::Error),
                ElementsAre(HasSubstr("Unable to archive log files: "),
                            "agent::jobs::fetch_logs: Could not fail API job: No remote API configured"));
}

// ---- registration ---------------------------------------------------------

// A host with systemd and the installed service, whose host description
// commands are fakes.
struct RegisterHost {
    install_testing::FakeHost host;
    // Stands for the program's own folder. The configuration is saved beside the program, so the
    // tests look for config.toml here to see whether a save took place.
    TempDir exe_dir;
    ExeOverride exe{exe_dir / "agent.exe"};

    RegisterHost() {
        host.host_commands();
        // The service can be removed because an init system is present;
        // AFailedServiceRemovalFailsTheJobWithItsText empties this list to make the removal fail.
        host.init_systems({"systemctl"});
        host.all_commands();
        // The unit file lies in the fake root that run gets as its last argument. The tests tell a
        // removed service from a kept one by whether this file still exists.
        host.tmp().write("root/etc/systemd/system/ZORVAgent.service",
                         "[Service]\nExecStart=/opt/quelnor/agent/agent.exe --service\n");
        host.tmp().write("root/opt/quelnor/agent/agent.exe", "x");
    }
};

config::AgentConfig register_config(const std::string& url, std::optional<std::string> authenticator) {
    config::AgentConfig c;
    c.agent_id = kAgentId;
    c.options.api_url = url;
    c.options.server_key = "K";
    c.options.friendly = "F";
    c.options.service = true;
    // Given on the command line and kept in the loaded file.
    c.options.auth = authenticator;
    config::ConfigFile file;
    file.api_url = url;
    // The move has to come after the copy into options.auth above; in the reverse order
    // options.auth would be copied from a moved-from value.
    file.authenticator = std::move(authenticator);
    c.file = file;
    return c;
}

rig::ServerOptions register_reply(int status) {
    rig::ServerOptions options;
    // One scripted reply to the registration call. Only the status varies between the tests; the
    // body is always an empty JSON object, so the status alone decides what the job does.
    options.script = nlohmann::json::array(
        {{{"method", "POST"}, {"path", "/api/agents/register"}, {"status", status}, {"body", "{}"}}});
    return options;
}

TEST(RegisterJobRun, A401WithAnAuthenticatorRemovesTheService) {
    rig::Server server(register_reply(401));
    RegisterHost reg;
    CaptureLog log;
    auto api = api_for(server.url(""));
    // Only 401 together with an authenticator removes the service. The table in
    // OtherRepliesClearTheAuthenticatorFromTheSavedConfiguration shows that 401 without one, or
    // another status with one, leaves it in place. The removal itself counts as success.
    EXPECT_THAT(register_job::run(register_config(server.url(""), "A"), *api, reg.host.root()), IsOk());

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["target"], "/api/agents/register");
    const auto body = nlohmann::json::parse(api::test_util::body_of(requests[0]));
    EXPECT_EQ(body["token"], kAgentId);
    EXPECT_EQ(body["serverKey"], "K");
    EXPECT_EQ(body["friendlyName"], "F");
    EXPECT_EQ(body["authenticator"], "A");
    EXPECT_EQ(body["isInstalled"], true);
    EXPECT_FALSE(body.contains("error"));
    EXPECT_EQ(body["hostInfo"]["ip"], "127.0.0.1");

    EXPECT_FALSE(fs::exists(reg.host.path("/etc/systemd/system/ZORVAgent.service")));
    EXPECT_THAT(reg.host.commands(), ::testing::Contains("systemctl stop ZORVAgent"));
    // The configuration is left as it is.
    EXPECT_FALSE(fs::exists(reg.exe_dir / "config.toml"));
}

TEST(RegisterJobRun, AFailedServiceRemovalFailsTheJobWithItsText) {
    rig::Server server(register_reply(401));
    RegisterHost reg;
    // With no init system left the removal fails, and run passes on its text unchanged instead of
    // only logging it.
    reg.host.init_systems({});
    auto api = api_for(server.url(""));
    const auto result = register_job::run(register_config(server.url(""), "A"), *api, reg.host.root());
    ASSERT_THAT(result, IsErr());
    EXPECT_EQ(result.error(), "Uninstallation is not supported on this platform");
}

TEST(RegisterJobRun, OtherRepliesClearTheAuthenticatorFromTheSavedConfiguration) {
    struct Case {
        int status;
        std::optional<std::string> authenticator;
        bool saved;
    };
    // Whether the file is saved depends on the authenticator and not on the status: 500 saves just
    // like 200, because a reply did arrive. Without an authenticator there is nothing to clear, so
    // no config.toml is written. 401 with an authenticator is absent because it leads to the
    // removal tested above.
    const std::vector<Case> cases = {{200, "A", true}, {500, "A", true}, {401, std::nullopt, false},
                                     {200, std::nullopt, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + (c.authenticator ? " with" : " without") + " authenticator");
        rig::Server server(register_reply(c.status));
        RegisterHost reg;
        auto api = api_for(server.url(""));
        EXPECT_THAT(register_job::run(register_config(server.url(""), c.authenticator), *api, reg.host.root()), IsOk());
        ASSERT_EQ(fs::exists(reg.exe_dir / "config.toml"), c.saved);
        EXPECT_TRUE(fs::exists(reg.host.path("/etc/systemd/system/ZORVAgent.service")));
        if (!c.saved) continue;
        auto saved = config::ConfigFile::load(reg.exe_dir / "config.toml");
        ASSERT_THAT(saved, IsOk());
        // The authenticator must be gone while the rest stays: api_url is read back to show that
        // the save did not drop the other settings.
        EXPECT_EQ(saved->authenticator, std::nullopt);
        EXPECT_EQ(saved->api_url, server.url(""));
    }
}

TEST(RegisterJobRun, ASaveThatFailsIsLoggedAndTheJobSucceeds) {
    rig::Server server(register_reply(200));
    RegisterHost reg;
    // config.toml cannot be replaced by a file: it is a directory.
    fs::create_directories(reg.exe_dir / "config.toml" / "inside");
    CaptureLog log;
    auto api = api_for(server.url(""));
    // The authenticator is needed here, since without one the job would not try to save at all. A
    // save that fails does not undo the registration, so the job still counts as done.
    EXPECT_THAT(register_job::run(register_config(server.url(""), "A"), *api, reg.host.root()), IsOk());
    const auto errors = lines_at(log, Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], ::testing::StartsWith("agent::jobs::register: Could not re-save config file: "));
}

TEST(RegisterJobRun, NoReplyFailsTheJobWithTheCallsText) {
    RegisterHost reg;
    const std::string url = "http://127.0.0.1:" + std::to_string(rig::free_port());
    auto api = api_for(url);
    // A server that cannot be reached differs from one that answers 500: the job fails before it
    // gets to the removal or the save. That is why the unit file must still exist and config.toml
    // must not.
    const auto result = register_job::run(register_config(url, "A"), *api, reg.host.root());
    ASSERT_THAT(result, IsErr());
    EXPECT_THAT(result.error(), ::testing::StartsWith("Error communicating with API: Unable to get data: "));
    EXPECT_TRUE(fs::exists(reg.host.path("/etc/systemd/system/ZORVAgent.service")));
    EXPECT_FALSE(fs::exists(reg.exe_dir / "config.toml"));
}

// ---- uninstall ------------------------------------------------------------

TEST(UninstallJobRun, AServiceStartsItsOwnProgramWithUninstallAndReturns) {
    TempDir dir;
    const fs::path args = dir / "args.txt";
    // Stands in for the agent's program and writes down its arguments, each followed by a bar, so
    // "--uninstall|" proves a single argument. It writes to args.tmp and then renames, because the
    // test polls for args.txt and could otherwise read the file before its content is there.
    support::testing::write_script(dir.path(), "agent.exe",
                                   "printf '%s|' \"$@\" > " + rig::sh_quote((dir / "args.tmp").native()) +
                                       "\nmv " + rig::sh_quote((dir / "args.tmp").native()) + " " +
                                       rig::sh_quote(args.native()) + "\n");
    ExeOverride exe(dir / "agent.exe");
    config::AgentConfig config;
    config.options.service = true;
    CaptureLog log;
    EXPECT_THAT(uninstall::run(UninstallJob{.id = "u1"}, config), IsOk());
    // run does not wait for the program it started, so the file may appear only some time after
    // run has returned.
    ASSERT_TRUE(wait_for([&] { return fs::exists(args); }));
    EXPECT_EQ(support::testing::slurp(args), "--uninstall|");
    EXPECT_THAT(lines_at(log, Level::Info), ElementsAre("agent::jobs::uninstall: Uninstalling DIZ Oruzi"));
}

TEST(UninstallJobRun, AServiceWhoseProgramCannotStartFailsTheJob) {
    TempDir dir;
    // The folder "gone" is not created, so starting the program fails. The error has to come back
    // in the result of run, since nothing else would tell the caller that no uninstall is under
    // way.
    ExeOverride exe(dir / "gone" / "agent.exe");
    config::AgentConfig config;
    config.options.service = true;
    const auto result = uninstall::run(UninstallJob{.id = "u1"}, config);
    ASSERT_THAT(result, IsErr());
    EXPECT_THAT(result.error(), HasSubstr("No such file or directory"));
}

// Thrown by the hook where the process would end, so that the test can go on to check the status
// and the files. It has no base class, so a handler for std::exception on the way up does not
// catch it.
struct QuickExit {
    int status;
};

TEST(UninstallJobRun, ARunThatIsNoServiceDeletesItsFilesAndEnds) {
    TempDir dir;
    const fs::path exe_path = dir.write("copy/agent.exe", "\x7f" "ELF copy");
    dir.write("copy/logs/agent-2026-12-13.log", "log");
    struct stat st {};
    // Read before the run, which deletes the file; afterwards there would be no device and inode
    // left to ask for.
    ASSERT_EQ(::stat(exe_path.c_str(), &st), 0);
    ExeOverride exe(exe_path);
    // Makes the running image and the overridden path name the same file. Without it the image
    // would be that of the test program, which is not the copy to be deleted.
    config::override_running_image(config::FileIdentity{.device = st.st_dev, .inode = st.st_ino});
    support::set_quick_exit_hook([](int status) { throw QuickExit{status}; });
    config::AgentConfig config;
    config.options.api_url = "http://127.0.0.1:1";
    config.options.no_install = true;
    CaptureLog log;
    // Stays empty if run returns normally, and an empty optional is not equal to 0. The comparison
    // below therefore also proves that the quick exit was reached.
    std::optional<int> status;
    try {
        (void)uninstall::run(UninstallJob{.id = "u1"}, config);
    } catch (const QuickExit& exit) {
        status = exit.status;
    }
    support::set_quick_exit_hook({});
    EXPECT_EQ(status, 0);
    // The program and its logs are deleted, but the folder that held them stays.
    EXPECT_FALSE(fs::exists(exe_path));
    EXPECT_FALSE(fs::exists(dir / "copy/logs"));
    EXPECT_TRUE(fs::exists(dir / "copy"));
    EXPECT_THAT(lines_at(log, Level::Info), ElementsAre("agent::jobs::uninstall: Uninstalling DIZ Oruzi"));
}

// ---- the upload hand-shake ------------------------------------------------

TEST(UploadApproval, WithoutALinkTheUploadMayStartAtOnce) {
    CaptureLog log;
    // Without a link there is no loop to ask, so the answer is yes, and neither of the two lines
    // about waiting is logged.
    EXPECT_TRUE(wait_for_upload_approval(std::nullopt, false));
    EXPECT_TRUE(log.records().empty());
}

TEST(UploadApproval, PerformUploadApprovesAndStopRefusesAfterFinished) {
    struct Case {
        // Picks the announcement: true sends ReadyToUploadRTS, as the incremental scan does, and
        // false sends ReadyToUpload.
        bool rts;
        std::vector<WorkerSignal> queued;
        bool approved;
        std::vector<std::string> sent;
    };
    // The first answer in the queue decides. In the third case two signals are dropped, the Stop
    // sends Finished and refuses, and the perform_upload behind it no longer counts. In the
    // fourth, perform_upload comes ahead of the Stop, so the upload is approved and no Finished is
    // sent.
    const std::vector<Case> cases = {
        {false, {WorkerSignal::perform_upload()}, true, {"InspectionSignal(ReadyToUpload)"}},
        {true, {WorkerSignal::perform_upload()}, true, {"InspectionSignal(ReadyToUploadRTS)"}},
        // What came before the answer is dropped.
        {false,
         {WorkerSignal::loaded_extensions("{}"), WorkerSignal::dummy(), WorkerSignal::stop(),
          WorkerSignal::perform_upload()},
         false,
         {"InspectionSignal(ReadyToUpload)", "InspectionSignal(Finished)"}},
        {true, {WorkerSignal::error(), WorkerSignal::perform_upload(), WorkerSignal::stop()}, true,
         {"InspectionSignal(ReadyToUploadRTS)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent.front() + (c.approved ? " approved" : " refused"));
        CaptureLog log;
        NodeHub hub;
        const std::optional<NodeLink> link = flow::new_link(hub.registry(), 2);
        // All signals are queued before the wait begins, so their order alone decides the result
        // and the test needs no second thread.
        for (const auto& signal : c.queued) broadcast_signal(hub, signal);
        EXPECT_EQ(wait_for_upload_approval(link, c.rts), c.approved);
        std::vector<std::string> sent;
        while (auto s = hub.try_receive_numbered()) sent.push_back(s->signal.debug());
        EXPECT_EQ(sent, c.sent);
        std::vector<std::string> expected_log = {"agent::jobs: Informing main thread the results are ready",
                                                 "agent::jobs: Waiting for remote API to approve upload"};
        EXPECT_EQ(lines_at(log, Level::Info), expected_log);
        EXPECT_EQ(lines_at(log, Level::Warn),
                  c.approved ? std::vector<std::string>{}
                             : std::vector<std::string>{"agent::jobs: Received the stop signal, aborting scan"});
    }
}

TEST(UploadApproval, ItPollsEvery50MsWithoutATimeLimit) {
    support::testing::FakeClock clock;
    NodeHub hub;
    const std::optional<NodeLink> link = flow::new_link(hub.registry(), 2);
    // The answer comes after an hour of polls.
    constexpr std::size_t kPolls = 72'000;
    // 72,000 polls of 50 ms make 3,600 s. The fake clock records the sleeps instead of waiting, so
    // the hour passes at once.
    std::size_t polls = 0;
    clock.set_on_sleep([&](std::chrono::nanoseconds) {
        // The answer is sent from inside the last sleep, so the next poll finds it and no further
        // sleep follows. That makes the number of sleeps exactly kPolls.
        if (++polls == kPolls) broadcast_signal(hub, WorkerSignal::perform_upload());
    });
    EXPECT_TRUE(wait_for_upload_approval(link, false));
    const auto sleeps = clock.sleeps();
    EXPECT_EQ(sleeps.size(), kPolls);
    EXPECT_TRUE(std::ranges::all_of(sleeps, [](auto d) { return d == 50ms; }));
}

TEST(UploadApproval, AClosedChannelIsRetriedThreeTimesThenRefused) {
    CaptureLog log;
    NodeHub hub;
    // Moving the sender into the inner scope destroys it there, which closes the channel. A closed
    // channel has to be told from an empty one, which is polled without a limit, as the test
    // before this one shows.
    auto [sender, receiver] = support::channel<WorkerSignal>();
    { auto gone = std::move(sender); }
    // Built by hand to combine the closed receiver with the hub's working sender: signals to the
    // loop still arrive, and only reading fails.
    const std::optional<NodeLink> link(
        NodeLink(hub.registry()->lock()->to_main, std::move(receiver), hub.registry(), 2));
    EXPECT_FALSE(wait_for_upload_approval(link, false));
    // Three reads fail: the first two warn with 2 and then 1 retries left, and the third logs the
    // error and refuses the upload.
    EXPECT_THAT(lines_at(log, Level::Warn),
                ElementsAre("agent::jobs: Could not read signal from main thread, 2 retries remain",
                            "agent::jobs: Could not read signal from main thread, 1 retries remain"));
    EXPECT_THAT(lines_at(log, Level::Error),
                ElementsAre("agent::jobs: Max number of retries reached while trying to read signal"));
    // No Finished: only a Stop sends it.
    std::vector<std::string> sent;
    while (auto s = hub.try_receive_numbered()) sent.push_back(s->signal.debug());
    EXPECT_THAT(sent, ElementsAre("InspectionSignal(ReadyToUpload)"));
}

}  // namespace
}  // namespace job_execute_test
}  // namespace agent::jobs
