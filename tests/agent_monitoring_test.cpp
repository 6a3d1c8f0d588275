// The built agent as a service with real-time monitoring: the threads start
// with the service and the server's "monitored" switches them; `--no-rts`
// starts none. A program started while the host is monitored is recorded,
// and an incremental scan job sends it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/db/database.hpp"
#include "agent_types/db/client.hpp"
#include "agent_types/db/connection.hpp"
#include "support/testing/agent_under_test.hpp"
#include "support/testing/test_support.hpp"
#include "tests/rig/service_scene.hpp"
#include "tests/rig/storage_delivery.hpp"

namespace {

using namespace e2e;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using support::testing::Child;

// The system names of a process's threads.
std::set<std::string> monitored_thread_names(pid_t pid) {
    // Each entry of /proc/<pid>/task is one thread, and its comm file holds the name. A thread can
    // end between the listing and the read; getline then fails and the thread is left out. If the
    // process itself is gone, the error code ends the loop with what was found so far.
    std::set<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
         it.increment(ec)) {
        std::ifstream in(it->path() / "comm");
        std::string name;
        if (std::getline(in, name)) out.insert(name);
    }
    return out;
}

// Collects the names of the running service's threads from outside, from
// its pid file on, until `done`.
class ThreadWatch {
public:
    // The thread keeps a reference to the scene, so the scene has to outlive the watch. The test
    // declares its ServiceScene first, which means it is destroyed last.
    explicit ThreadWatch(const Scene& scene)
        : thread_([this, &scene] {
              // A bound for a watch that nobody stops; it is longer than the 40 s timeout of the
              // run it observes.
              const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
              while (!done_ && std::chrono::steady_clock::now() < deadline) {
                  std::error_code ec;
                  if (fs::exists(scene.path("zorv-agent.pid"), ec)) {
                      const std::string text = slurp(scene.path("zorv-agent.pid"));
                      // The pid file can exist before its text is written. std::stol throws on an
                      // empty string, and an exception that leaves a thread's function ends the
                      // whole test program.
                      if (!text.empty()) {
                          for (auto& name : monitored_thread_names(static_cast<pid_t>(std::stol(text))))
                              names_.insert(name);
                      }
                  }
                  // Names add up over the polls, so a thread needs to be alive in just one of them
                  // to be recorded.
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          }) {}
    // The join comes before names_ is read because the set has no lock of its own. A second call
    // finds nothing to join and returns the same names, which lets the destructor call it again.
    std::set<std::string> stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        return names_;
    }
    // Covers a test that leaves early: destroying a std::thread that is still joinable terminates
    // the program.
    ~ThreadWatch() { stop(); }

private:
    // Members are built in the order of declaration, so thread_ has to stay last: its function
    // uses done_ and names_ as soon as it starts. Only the flag is atomic, as the set is read
    // after the join.
    std::atomic<bool> done_{false};
    std::set<std::string> names_;
    std::thread thread_;
};

TEST(AgentMonitoring, MonitoredRepliesReachTheRealTimeThreadsAndNoRtsStartsNone) {
    if (!is_root()) GTEST_SKIP() << SERVICE_SKIP_TEXT;
    struct Row {
        std::string name;
        bool no_rts;
    };
    // Both rows get the same monitored replies and differ only in the flag, so a missing thread in
    // the second row is due to --no-rts.
    for (const Row& row : {Row{"monitoring", false}, Row{"--no-rts", true}}) {
        SCOPED_TRACE(row.name);
        ServiceScene s(json::array());
        // Every heartbeat reply keeps the host monitored.
        s.serve(json::array(), json::array({reply(200, {{"jobs", json::array()},
                                                        {"agentVersion", own_version()},
                                                        {"monitored", true}})}));
        std::vector<std::string> args = {"--service", "--verbose"};
        if (row.no_rts) args.push_back("--no-rts");
        // Has to be running before start(), which returns only when the run is over.
        ThreadWatch watch(s.scene);
        // The first 200 reply triggers the stop. The linger of 1.5 s gives the monitoring threads
        // time to act on that reply and the watch many polls of 20 ms to see them.
        const auto o = start(s.scene, {.args = args,
                                       .timeout = std::chrono::seconds(40),
                                       .stop_at_log = "Response code from server: 200",
                                       .linger = std::chrono::milliseconds(1500)});
        const auto threads = watch.stop();
        if (!o) GTEST_SKIP() << SERVICE_SKIP_TEXT;
        EXPECT_TRUE(o->run.stopped) << o->run.out;
        const std::string logs = s.scene.logs();
        ASSERT_FALSE(s.requests(HEARTBEAT).empty()) << logs;
        // Neither the log lines nor the thread names may appear: the server's "monitored" must not
        // bring up threads that the command line turned off.
        if (row.no_rts) {
            EXPECT_THAT(logs, Not(HasSubstr("Enabling RTS")));
            EXPECT_THAT(logs, Not(HasSubstr("RTS Enabled")));
            EXPECT_THAT(threads, Not(Contains("rts-process")));
            EXPECT_THAT(threads, Not(Contains("rts-memscan")));
            continue;
        }
        const auto enabling = logs.find("Enabling RTS");
        const auto enabled = logs.find("RTS Enabled");
        ASSERT_NE(enabling, std::string::npos) << logs;
        ASSERT_NE(enabled, std::string::npos) << logs;
        // Both positions are first occurrences, so this compares the first announcement with the
        // first confirmation.
        EXPECT_LT(enabling, enabled);
        EXPECT_THAT(threads, Contains("rts-process"));
        EXPECT_THAT(threads, Contains("rts-memscan"));
        EXPECT_THAT(logs, Not(HasSubstr("Cannot communicate with")));
    }
}

// ---------------------------------------------------------------------------

constexpr const char* RTS_JOB_HOLD = "rts-job";
// Goes out in the scan job and is expected back in the manifest, which ties the uploaded survey to
// this job.
constexpr const char* RTS_SCAN_ID = "rts-scan-e2e";
// Serves twice: the run is stopped at this line, and it must follow the line about the sent
// results.
constexpr const char* RTS_FINISHED_LOG = "Survey inspection complete";

// Every reply built here says monitored, so no heartbeat switches monitoring off between the start
// of the probe and the scan.
json heartbeat_body(const json& jobs) {
    return {{"jobs", jobs}, {"agentVersion", own_version()}, {"monitored", true}};
}

// The server's requests to `path` so far; a request line half written is read next time.
std::size_t requests_so_far(const ServiceScene& s, const std::string& path) {
    try {
        return s.requests(path).size();
    } catch (const std::exception&) {
        // Zero means "not known yet". The callers poll, so a failed read costs one more round and
        // does not end the test.
        return 0;
    }
}

// One `rts_process` row as stored.
struct RtsRow {
    std::int64_t id = 0;
    std::string path, cmdline;
    json data;
};

// The `rts_process` row of `path`, read beside the running agent; absent while there is none.
std::optional<RtsRow> rts_row_of(const ServiceScene& s, const std::string& path) {
    // Each call opens a connection of its own. A database that can't be opened, a statement that
    // fails and a row that isn't there all give nullopt, so the polling caller simply tries again.
    auto db = agent_types::db::Connection::open(s.scene.path("data.db"));
    if (!db) return std::nullopt;
    // The path is bound as a parameter, and with several rows for one path the oldest is taken,
    // the one with the lowest id.
    auto st = db->prepare("SELECT id, path, cmdline, data FROM rts_process WHERE path = ?1 ORDER BY id LIMIT 1");
    if (!st || !st->bind_text(1, std::string_view(path))) return std::nullopt;
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    RtsRow out{.id = st->column_int64(0)};
    auto p = st->column_text(1), c = st->column_text(2), d = st->column_text(3);
    if (!p || !c || !d) return std::nullopt;
    out.path = *p;
    out.cmdline = *c;
    // With exceptions off, broken JSON gives a discarded value instead of a throw; the test's
    // is_object() check reports it later.
    out.data = json::parse(*d, nullptr, false);
    return out;
}

// Plays the host while the service runs: once the monitored reply has been
// read (the next heartbeat arrived, its reply held), starts the probe, waits
// for its row, then lets the held reply with the scan job go.
struct ProbeRun {
    fs::path program;
    std::vector<std::string> argv;
    // Kept as a member so that the test can still compare the probe's pid after play() has
    // returned.
    std::unique_ptr<Child> child;
    std::optional<RtsRow> row;
    std::string problem;

    // Runs on a thread of its own while start() blocks the test. It makes no assertions but leaves
    // a text in problem, which the test reads after the join. An empty problem means that row is
    // set.
    void play(const ServiceScene& s) {
        // Each wait gets a fresh 30 s, so both together take about 60 s at most and fit in the
        // run's 120 s timeout.
        const auto bound = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(30); };
        auto deadline = bound();
        while (requests_so_far(s, HEARTBEAT) < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Counts again, because the loop also ends at the deadline. The probe may start only after
        // the second heartbeat; before it, nothing shows that the agent has read the monitored
        // reply.
        if (requests_so_far(s, HEARTBEAT) < 2) {
            problem = "no second heartbeat within 30 s";
        } else {
            child = std::make_unique<Child>(program.native(), argv);
            deadline = bound();
            // The row is assigned inside the condition, so the loop ends as soon as one is found.
            // A probe that failed to start skips the wait.
            while (child->started() && !(row = rts_row_of(s, program.native())) &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!child->started()) problem = "the probe did not start";
            else if (!row) problem = "no rts_process row for the probe within 30 s";
        }
        // Released on every path, also after a problem; otherwise the agent would go on waiting
        // for the held reply.
        s.scene.server->release(RTS_JOB_HOLD);
    }
};

TEST(AgentMonitoring, AProgramStartedWhileMonitoredIsRecordedAndSentByAnIncrementalScan) {
    if (!is_root()) GTEST_SKIP() << SERVICE_SKIP_TEXT;
    if (support::testing::agent_emulated()) GTEST_SKIP() << EMULATED_NO_EXEC_LISTENER;
    ServiceScene s(json::array());
    s.seed_database(true);
    const json rts_job = {{"type", "rts"}, {"id", "rts-e2e-1"}, {"scanId", RTS_SCAN_ID}, {"authenticator", "auth-rts"}};
    // The first reply switches monitoring on; the second, held until the
    // probe's row is there, carries the scan job; every later one keeps the
    // host monitored.
    json with_job = reply(200, heartbeat_body(json::array({rts_job})));
    // The name links this reply to the release() call in ProbeRun::play.
    with_job["hold"] = RTS_JOB_HOLD;
    // The first list is used up in order, one reply for each heartbeat; the second holds what the
    // server answers after that.
    s.serve(json::array({reply(200, heartbeat_body(json::array())), with_job}),
            scan_defaults(json::array({reply(200, heartbeat_body(json::array()))})));

    // A copy of sleep under a name of its own, with a distinctive command line.
    ProbeRun probe{.program = s.scene.folder.scratch() / "rts-e2e-probe",
                   .argv = {"rts-e2e-probe", "600", "0.017"}};
    // The copy has a path no other process uses, so the query by path can't match some other sleep
    // on the host. GNU sleep adds up its arguments, here 600.017 s, so the probe outlives the 120
    // s run.
    fs::copy_file("/bin/sleep", probe.program);
    ::chmod(probe.program.c_str(), 0755);
    const std::string command_line = "rts-e2e-probe 600 0.017";

    std::thread host([&] { probe.play(s); });
    const auto o = start(s.scene, {.args = {"--service", "--verbose"},
                                   .timeout = std::chrono::seconds(120),
                                   .stop_at_log = RTS_FINISHED_LOG,
                                   .linger = std::chrono::milliseconds(1000)});
    // The join stands before every return below: the thread uses s and probe by reference, and its
    // results may be read only once it has ended.
    host.join();
    if (!o) GTEST_SKIP() << SERVICE_SKIP_TEXT;
    const std::string logs = s.scene.logs();
    // Comes before the assertions, since without the exec listener the probe gets no row and the
    // rest would fail for a reason that lies in the environment.
    if (const auto failed = lines_with(logs, "Cannot start the exec listener"); !failed.empty())
        GTEST_SKIP() << "no exec events here: " << failed.front();
    ASSERT_TRUE(o->run.stopped) << logs;

    // ---- The monitored reply reached the process thread.
    const auto switched = lines_with(logs, "Setting RTS status to enabled");
    ASSERT_FALSE(switched.empty()) << logs;
    EXPECT_THAT(switched.front(), HasSubstr("agent::rts::process"));

    // ---- The probe's row.
    ASSERT_EQ(probe.problem, "") << logs;
    // The check above makes this dereference valid, because play() leaves problem empty only when
    // it has found a row.
    const RtsRow& row = *probe.row;
    EXPECT_EQ(row.path, probe.program.native());
    EXPECT_EQ(row.cmdline, command_line);
    ASSERT_TRUE(row.data.is_object()) << row.data;
    EXPECT_EQ(row.data.value("realTime", false), true) << row.data;
    EXPECT_EQ(row.data.value("path", ""), probe.program.native());
    EXPECT_EQ(row.data.value("commandLine", ""), command_line);
    // The default of -1 matches no real pid, so a missing field fails here.
    EXPECT_EQ(row.data.value("pid", -1L), probe.child->pid());

    // ---- The scan job sent it: its process part, then the manifest.
    const auto requests = s.scene.server->requests();
    const Delivered sent = delivered(requests);
    EXPECT_THAT(sent.parts, Contains("process-0.ndjson.gz")) << logs;
    std::vector<json> probe_lines;
    // The process part can list other programs too, so the lines are narrowed to the probe's path.
    // Exactly one may remain: a second would mean that the same start was sent twice.
    for (auto& line : sent.lines("process"))
        if (line.value("path", "") == probe.program.native()) probe_lines.push_back(line);
    ASSERT_EQ(probe_lines.size(), 1u) << logs;
    EXPECT_EQ(probe_lines[0].value("realTime", false), true) << probe_lines[0];
    EXPECT_EQ(probe_lines[0].value("commandLine", ""), command_line);
    EXPECT_EQ(probe_lines[0].value("pid", -1L), probe.child->pid());

    ASSERT_TRUE(sent.manifest) << "no manifest\n" << logs;
    const json manifest = json::parse(*sent.manifest, nullptr, false);
    ASSERT_TRUE(manifest.is_object()) << *sent.manifest;
    EXPECT_EQ(manifest["surveyInfo"]["scanId"], RTS_SCAN_ID);
    EXPECT_THAT(manifest.value("files", std::vector<std::string>()), Contains("process-0.ndjson.gz"));
    std::optional<std::size_t> part_at, manifest_at;
    // part_at keeps the first upload of the part, manifest_at the last upload of the manifest.
    // With a part at request 5 and the manifest at 9, the check below compares 5 with 9.
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const std::string target = requests[i]["target"];
        if (!part_at && target.starts_with("/storage/process-0.ndjson.gz/")) part_at = i;
        if (target.starts_with("/storage/manifest.json.gz/")) manifest_at = i;
    }
    ASSERT_TRUE(part_at && manifest_at);
    EXPECT_LT(*part_at, *manifest_at) << "the manifest went before the part";

    // ---- The job finished, and only then the starting point moved past the row.
    const auto sent_log = logs.find("Results sent, scan is complete");
    ASSERT_NE(sent_log, std::string::npos) << logs;
    // The search starts at the position of the sent line, so an earlier completion line would not
    // count.
    EXPECT_NE(logs.find(RTS_FINISHED_LOG, sent_log), std::string::npos) << logs;
    EXPECT_THAT(logs, Not(HasSubstr("An error occurred and inspection ended")));
    // Opened after the service has stopped, so the state read here is the one it left behind.
    auto db = agent::db::open_database(
        agent::db::DatabaseOptions{.database_path = s.scene.path("data.db"), .log_directory = s.scene.path("logs")});
    ASSERT_TRUE(db.has_value()) << db.error().display();
    const auto state = agent_types::db::client::load_state(db->handle());
    ASSERT_TRUE(state.has_value()) << state.error().display();
    // At least, not equal: programs recorded after the probe can have higher ids. With the probe
    // in row 12 and a last id of 15 the check holds; with 11, or with no id stored and 0 in its
    // place, it fails.
    EXPECT_GE(state->last_rts_process_id.value_or(0), row.id);
}

}  // namespace
