// The scan after its approved hand-shake, on a real database, a real link and
// a real client against the loopback server: the closing signals, what is
// recorded after a good, a partly failed and a failed upload, and the scan
// without a database.
#include <algorithm>
#include <memory>
#include <optional>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/flow/agent_flow.hpp"
#include "agent/flow/nodes.hpp"
#include "agent/jobs/scan_upload.hpp"
#include "agent/survey/context.hpp"
#include "agent/tests/api_test_util.hpp"
#include "agent/tests/db_test_util.hpp"
#include "agent/tests/job_signals.hpp"
#include "agent_types/db/client.hpp"
#include "agent_types/options.hpp"
#include "agent_types/signals.hpp"
#include "agent_types/survey/temp_rows.hpp"
#include "agent_web/tests/rig.hpp"
#include "compressor/compressor.hpp"
#include "multi_hasher/multi_hasher.hpp"
#include "support/base64.hpp"
#include "support/testing/expected_matchers.hpp"
#include "agent/tests/log_lines.hpp"
#include "support/testing/test_support.hpp"

namespace scan_thread_test {
namespace {

using agent::flow::NodeHub;
using agent::flow::NodeLink;
using agent::jobs::scan::upload_and_record;
using agent::test_util::closing_signals;
using agent::jobs::scan::UploadJob;
using agent_types::db::Statement;
using agent_types::db::StoreResult;
using agent_types::signals::InspectionEvent;
using agent_types::signals::WorkerSignal;
using support::log::Level;
using support::testing::CaptureLog;
using support::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace survey_types = agent_types::survey;
namespace client = agent_types::db::client;

// Tests compare this text exactly, once behind "Error: " in the signal and once behind
// "agent::jobs::scan: " in the log, so it has to change together with the job's message.
constexpr const char* kNoDatabase = "Cannot save or upload survey results: no local database";

// Two memory images; the server is told to refuse one of them in some tests.
const std::string kImageA = std::string(4096, 'A') + "first region";
// The fill letter and the tail both differ from kImageA, so the two images have different SHA-256
// values and therefore different storage paths.
const std::string kImageB = std::string(4096, 'B') + "second region";

// Builds a memory finding whose bytes are base64 text while the hash is taken over the raw image.
// A test can thus work out the storage path, "/storage/memscans/<sha256>.mem", from the image
// constant alone.
survey_types::memscan::SurveyMemScan finding(std::uint32_t pid, const std::string& image) {
    survey_types::memscan::SurveyMemScan m;
    m.pid = pid;
    m.bytes = support::base64_encode(image);
    m.method = survey_types::MemscanMethod::BinaryHeader;
    m.started = support::UtcTime::from_unix(1700000000 + pid, 0);
    m.hashes.sha256 = multi_hasher::sha256_hex(image);
    return m;
}

// The start time and the hash are both derived from the pid, so rows are predictable: pid 101
// starts at 1700000101 and has a hash of 64 times '1'. Pids that share a last digit would share a
// hash.
survey_types::process::SurveyProcess process(std::uint32_t pid) {
    auto p = survey_types::process::SurveyProcess::create();
    p.process.pid = pid;
    p.process.path = "/usr/bin/proc" + std::to_string(pid);
    p.process.started = support::UtcTime::from_unix(1700000000 + pid, 0);
    p.hashes.sha256 = std::string(64, static_cast<char>('0' + pid % 10));
    return p;
}

// One library loaded by several processes. `pids` and `start_times` are filled together so that
// each pid has a start time, and the formula is the one process() uses, so both sides agree on
// when pid 101 started.
survey_types::module::SurveyModule library(const std::vector<std::uint32_t>& pids) {
    survey_types::module::SurveyModule m;
    m.entry.path = "/usr/lib/libshared.so";
    m.hashes.sha256 = std::string(64, 'c');
    for (auto pid : pids) {
        m.pids.insert(pid);
        m.start_times[pid] = support::UtcTime::from_unix(1700000000 + pid, 0);
    }
    return m;
}

// Fixture for running the upload step against a loopback server. A test calls serve() first, then
// passes surveyed() and job() to upload_and_record, and afterwards checks three places: the
// signals in `hub`, the rows seen through `raw`, and the requests the server logged.
class ScanUpload : public dbtest::StoreFixture {
protected:
    dbtest::Raw raw{path};
    agent::api::test_util::FakeHostCommands host_commands;
    NodeHub hub;
    // Declared after `hub` because members are initialised in order and the link is made from the
    // hub's registry. It is optional because the upload also accepts having no link.
    std::optional<NodeLink> link = agent::flow::new_link(hub.registry(), 5);
    // Null until serve() runs. job() and put_paths() dereference it, so serve() has to come first.
    std::unique_ptr<rig::Server> server;

    // Starts the server: `replies` first, then generated upload addresses.
    void serve(nlohmann::json replies = nlohmann::json::array()) {
        // The generated replies go behind the caller's, so a test's own entry for the same route,
        // such as the unusable uploadUrls body, stands ahead of the general one.
        replies.push_back({{"method", "GET"}, {"path", "/api/agents/uploadUrl"}, {"generate", "upload_url"}});
        replies.push_back({{"method", "POST"}, {"path", "/api/agents/uploadUrls"}, {"generate", "upload_urls"}});
        // A second call replaces the server and its request log. Jobs made earlier still carry the
        // old address, so make the job after this.
        server = std::make_unique<rig::Server>(rig::ServerOptions{.defaults = replies});
    }

    UploadJob job(bool differential = true) {
        auto api = std::make_shared<agent::flow::SharedApi>(
            agent::api::test_util::make_client(agent::api::test_util::config_for(server->url(""))));
        return UploadJob{.authenticator = "auth-1", .scan_id = "scan-9", .differential = differential, .api = api};
    }

    // A finished survey: two processes sharing a library, two accounts, one
    // event and two memory findings in the temp tables.
    agent::survey::SurveyContext surveyed() {
        // Needed on each call, because a completed scan drops the temp tables. The differential
        // test has already created them when it gets here, so a repeated call must succeed as
        // well.
        EXPECT_THAT(client::create_temp_tables(handle), IsOk());
        EXPECT_THAT(client::stream_in(handle, survey_types::user::insert_temp_sql(),
                                      [](Statement& st) -> StoreResult<void> {
                                          // Both rows go through the same statement, and the first
                                          // failed insert ends the stream with its error.
                                          for (const char* name : {"alice", "bob"}) {
                                              auto u = survey_types::user::UserItem::create();
                                              u.name = name;
                                              // The account id is what the differential test
                                              // matches on, since both accounts carry the same
                                              // uid.
                                              u.accountId = std::string("acc-") + name;
                                              u.uid = "1000";
                                              if (auto r = survey_types::user::insert_temp_user(u, st); !r) return r;
                                          }
                                          return {};
                                      }),
                    IsOk());
        EXPECT_THAT(client::stream_in(handle, survey_types::memscan::insert_temp_sql(),
                                      [](Statement& st) -> StoreResult<void> {
                                          // Pid 201 owns image A and pid 202 image B, so the pids
                                          // left in the memscan table tell which image was
                                          // recorded.
                                          for (const auto& m : {finding(201, kImageA), finding(202, kImageB)})
                                              if (auto r = survey_types::memscan::insert_temp_memscan(m, st); !r)
                                                  return r;
                                          return {};
                                      }),
                    IsOk());
        survey_types::event::EventItem event;
        event.accountId = "acc-alice";
        // 1700000500 is 2023-11-14 22:21:40 UTC, the same moment the insert below spells out as
        // text. Change both together.
        event.eventTime = support::UtcTime::from_unix(1700000500, 0);
        const std::string data = event.to_value().dump();
        // The JSON is pasted between single quotes, so the event must not contain one. An empty
        // string from exec means success.
        EXPECT_EQ(raw.exec("insert into event_temp (timestamp, accountid, eventtime, eventtype, data) values "
                           "(datetime('now'), 'acc-alice', '2023-11-14 22:21:40+00:00', 'Unknown', '" +
                           data + "')"),
                  "");

        agent::survey::SurveyContext context(agent::config::AgentConfig{}, handle, std::nullopt);
        // Processes and modules travel in the context itself, whereas accounts, events and memory
        // findings wait in the temp tables. The upload has to gather from both places.
        context.survey.processes = {process(101), process(102)};
        context.survey.modules = {library({101, 102})};
        return context;
    }

    // Returns the number as text, so expected counts are written as strings such as "2".
    std::string count(const std::string& table) { return raw.one("select count(*) from " + table); }
    // In LIKE a bare underscore matches any character, so it is escaped to match only names that
    // really end in "_temp".
    bool temp_tables_exist() { return raw.one("select count(*) from sqlite_master where name like '%\\_temp' escape '\\'") != "0"; }

    std::vector<std::string> put_paths() const {
        std::vector<std::string> out;
        for (const auto& r : server->requests())
            if (r["method"] == "PUT") out.push_back(r["target"].get<std::string>());
        return out;
    }
};

TEST_F(ScanUpload, AGoodUploadRecordsEverythingMergesAndEndsWithFinished) {
    serve();
    CaptureLog log;
    upload_and_record(surveyed(), job(), link);

    EXPECT_THAT(closing_signals(hub), ElementsAre("Finished"));
    // A superset match: these lines must be present, but other Info lines and a different order
    // are accepted.
    EXPECT_THAT(agent::test_util::log_lines(log, Level::Info),
                ::testing::IsSupersetOf({"agent::jobs::scan: Saving survey results",
                                         "agent::jobs::scan: Uploading survey", "agent::jobs: Sending results to server",
                                         "agent::jobs: Results sent, scan is complete"}));
    EXPECT_TRUE(log.contains(Level::Debug, "Merging temporary data"));
    EXPECT_THAT(agent::test_util::log_lines(log, Level::Error), IsEmpty());
    EXPECT_EQ(count("process"), "2");
    // The survey holds a single library, but a module row is kept per process: pids 101 and 102
    // give two rows.
    EXPECT_EQ(count("module"), "2");
    EXPECT_EQ(count("user"), "2");
    EXPECT_EQ(count("event"), "1");
    EXPECT_EQ(raw.rows("select pid from memscan order by pid"), (std::vector<std::string>{"201", "202"}));
    EXPECT_FALSE(temp_tables_exist());
}

// The process part is required, so losing it fails the whole scan: nothing is recorded, even for
// the parts that had no trouble of their own, and Finished still follows the error.
TEST_F(ScanUpload, AFailedRequiredPartSendsErrorThenFinishedAndRecordsNothing) {
    // Storage drops every try of process-0.
    serve({{{"method", "PUT"}, {"path_prefix", "/storage/process-0.ndjson.gz/"}, {"action", "drop"}}});
    CaptureLog log;
    upload_and_record(surveyed(), job(), link);

    const auto sent = closing_signals(hub);
    ASSERT_EQ(sent.size(), 2u);
    // Only the start is compared, because the text after the last colon depends on how the
    // connection failed.
    EXPECT_THAT(sent[0], ::testing::StartsWith(
                             "Error: Unable to upload scan results: Could not upload required file process-0.ndjson.gz: "));
    EXPECT_EQ(sent[1], "Finished");
    const auto errors = agent::test_util::log_lines(log, Level::Error);
    ASSERT_FALSE(errors.empty());
    // The log line carries the signal's text without its "Error: " prefix. Only the last error is
    // compared, which leaves room for earlier ones from the dropped tries.
    EXPECT_EQ(errors.back(), "agent::jobs::scan: " + sent[0].substr(std::string("Error: ").size()));
    EXPECT_FALSE(log.contains(Level::Debug, "Merging temporary data"));
    EXPECT_FALSE(log.contains(Level::Info, "Results sent, scan is complete"));
    for (const char* table : {"process", "module", "user", "event", "memscan"}) EXPECT_EQ(count(table), "0") << table;
    // The temp rows stay for the next scan.
    EXPECT_EQ(count("user_temp"), "2");
    EXPECT_EQ(count("event_temp"), "1");
    EXPECT_EQ(count("memscan_temp"), "2");
    // No image and no manifest went out.
    for (const auto& p : put_paths()) {
        EXPECT_THAT(p, ::testing::Not(HasSubstr(".mem")));
        EXPECT_THAT(p, ::testing::Not(HasSubstr("manifest")));
    }
}

// Losing one of these parts does not fail the scan. It still ends with Finished, and the loss
// shows only in the table that part feeds.
TEST_F(ScanUpload, OnlyWhatTheServerGotIsRecordedOrMerged) {
    const std::string sha_a = multi_hasher::sha256_hex(kImageA);
    struct Case {
        const char* label;
        nlohmann::json replies;
        // Rows after the scan.
        std::string processes, modules, users, events;
        std::vector<std::string> memscan_pids;
    };
    // A memory finding needs both its line in the memscan part and its stored image. Refusing
    // image A therefore leaves just pid 202, and unusable image addresses leave no finding at all,
    // although the memscan part itself is not blocked.
    const std::vector<Case> cases = {
        {"event part not stored",
         {{{"method", "PUT"}, {"path_prefix", "/storage/event-0.ndjson.gz/"}, {"action", "drop"}}},
         "2", "2", "2", "0", {"201", "202"}},
        {"module part not stored",
         {{{"method", "PUT"}, {"path_prefix", "/storage/module-0.ndjson.gz/"}, {"action", "drop"}}},
         "2", "0", "2", "1", {"201", "202"}},
        {"memscan part not stored",
         {{{"method", "PUT"}, {"path_prefix", "/storage/memscan-0.ndjson.gz/"}, {"action", "drop"}}},
         "2", "2", "2", "1", {}},
        {"one image refused",
         {{{"method", "PUT"}, {"path", "/storage/memscans/" + sha_a + ".mem"}, {"status", 500}}},
         "2", "2", "2", "1", {"202"}},
        {"image addresses unusable",
         {{{"method", "POST"}, {"path", "/api/agents/uploadUrls"}, {"status", 200}, {"body", "not json"}}},
         "2", "2", "2", "1", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // All cases share one database, so rows of the previous case would otherwise be added to
        // this one's counts.
        raw.exec("delete from process; delete from module; delete from user; delete from event; delete from memscan");
        serve(c.replies);
        CaptureLog log;
        // Not differential, so the full survey is sent and the counts depend only on the replies.
        upload_and_record(surveyed(), job(false), link);

        EXPECT_THAT(closing_signals(hub), ElementsAre("Finished"));
        EXPECT_TRUE(log.contains(Level::Info, "Results sent, scan is complete"));
        EXPECT_EQ(count("process"), c.processes);
        EXPECT_EQ(count("module"), c.modules);
        EXPECT_EQ(count("user"), c.users);
        EXPECT_EQ(count("event"), c.events);
        EXPECT_EQ(raw.rows("select pid from memscan order by pid"), c.memscan_pids);
        // The temp tables go even when an optional part was lost, unlike after a failed required
        // part, where their rows stay.
        EXPECT_FALSE(temp_tables_exist());
    }
}

TEST_F(ScanUpload, ADifferentialScanPrunesWhatIsKnownBeforeTheUpload) {
    serve();
    ASSERT_THAT(client::create_temp_tables(handle), IsOk());
    // Has the same account id as the surveyed alice, which makes her already known to the
    // differential scan.
    raw.exec("insert into user (timestamp, accountid, name, uid) values (datetime('now'), 'acc-alice', 'alice', '1000')");
    upload_and_record(surveyed(), job(true), link);

    EXPECT_THAT(closing_signals(hub), ElementsAre("Finished"));
    std::string accounts;
    for (const auto& r : server->requests()) {
        if (r["method"] == "PUT" && r["target"].get<std::string>().starts_with("/storage/account-0.ndjson.gz/")) {
            // A body that cannot be unpacked becomes an empty string. The check for acc-bob below
            // then fails, so the absence of acc-alice cannot pass by accident.
            accounts = compressor::decompress(agent::api::test_util::body_of(r)).value_or("");
        }
    }
    EXPECT_THAT(accounts, HasSubstr("acc-bob"));
    EXPECT_THAT(accounts, ::testing::Not(HasSubstr("acc-alice")));
    // Alice's earlier row plus the merged bob: pruning her from the upload neither removes nor
    // doubles her row.
    EXPECT_EQ(count("user"), "2");
}

TEST_F(ScanUpload, WithoutADatabaseTheScanFailsAndUploadsNothing) {
    serve();
    CaptureLog log;
    upload_and_record(agent::survey::SurveyContext(agent::config::AgentConfig{}, std::nullopt, std::nullopt), job(),
                      link);

    EXPECT_THAT(closing_signals(hub), ElementsAre(std::string("Error: ") + kNoDatabase, "Finished"));
    // An exact match, so a line about sending or completion would fail the test.
    EXPECT_THAT(agent::test_util::log_lines(log, Level::Info),
                ElementsAre("agent::jobs::scan: Saving survey results", "agent::jobs::scan: Uploading survey"));
    EXPECT_THAT(agent::test_util::log_lines(log, Level::Error), ElementsAre(std::string("agent::jobs::scan: ") + kNoDatabase));
    // Not even an upload address was requested.
    EXPECT_THAT(server->requests(), IsEmpty());
}

TEST_F(ScanUpload, AFailedSignalIsLoggedWithTheChannelsTextAndTheScanGoesOn) {
    serve();
    std::optional<NodeLink> orphan;
    {
        NodeHub gone;
        // The hub dies at the end of this block while the link lives on, so sending through the
        // link fails afterwards.
        orphan = agent::flow::new_link(gone.registry(), 5);
    }
    CaptureLog log;
    upload_and_record(agent::survey::SurveyContext(agent::config::AgentConfig{}, std::nullopt, std::nullopt), job(),
                      orphan);
    // Both the Error and the Finished were tried.
    EXPECT_THAT(agent::test_util::log_lines(log, Level::Error),
                ElementsAre(std::string("agent::jobs::scan: ") + kNoDatabase, "agent::jobs::scan: Unable to send to main",
                            "agent::jobs::scan: Unable to send to main"));
}

// A missing link silences the signals but does not stop the work: the upload still runs to
// completion.
TEST_F(ScanUpload, WithoutALinkNothingIsSignalled) {
    serve();
    CaptureLog log;
    upload_and_record(surveyed(), job(), std::nullopt);
    EXPECT_THAT(closing_signals(hub), IsEmpty());
    EXPECT_TRUE(log.contains(Level::Info, "Results sent, scan is complete"));
}

TEST_F(ScanUpload, TheThreadSurveysWaitsForApprovalThenUploadsAndEndsWithFinished) {
    serve();
    // This test does not use surveyed(), so it creates the temp tables itself before the thread
    // gets the database handle.
    ASSERT_THAT(client::create_temp_tables(handle), IsOk());
    agent::config::AgentConfig config;
    config.agent_id = "5ca11ed0-thread";
    // Only the extension step, which waits for the server's list.
    config.options.survey = agent_types::options::SurveyOptions{.only_extensions = true};
    // The fixture's link is moved into the task, so this test must not use `link` again. From
    // job() it takes just the client, as the identity fields are set here to be found again in the
    // manifest.
    agent::jobs::scan::ScanTask task{.config = config,
                                     .link = std::move(*link),
                                     .authenticator = "auth-7",
                                     .scan_id = "scan-7",
                                     .differential = false,
                                     .db = handle,
                                     .api = job().api};
    // The lambda refers to the local `task` and moves from it inside the thread, so `task` has to
    // outlive the join.
    std::thread scan([&] { agent::jobs::scan::thread_main(std::move(task)); });
    std::vector<std::string> seen;
    // Collects signals into `seen` up to and including the first one containing `text`, and leaves
    // later ones queued for the next call. It gives up after 30 seconds, so a stuck scan fails the
    // test instead of hanging it.
    auto until = [&](const std::string& text) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < give_up) {
            while (auto s = hub.try_receive()) {
                seen.push_back(s->debug());
                if (seen.back().find(text) != std::string::npos) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    };
    ASSERT_TRUE(until("UpdateTotalSteps")) << ::testing::PrintToString(seen);
    // An empty list is enough to let the waiting extension step finish.
    broadcast_signal(hub, WorkerSignal::loaded_extensions(R"({"extensions":[]})"));
    EXPECT_TRUE(until("ReadyToUpload"));
    // Nothing goes out before the approval.
    EXPECT_THAT(server->requests(), IsEmpty());
    broadcast_signal(hub, WorkerSignal::perform_upload());
    EXPECT_TRUE(until("Finished"));
    // Joined before the checks below, so the upload and the merge are over when the request log
    // and the database are read.
    scan.join();

    ASSERT_GE(seen.size(), 2u);
    // ReadyToUpload directly before Finished shows that no other signal, such as an error, came in
    // between.
    EXPECT_EQ(seen[seen.size() - 2], "InspectionSignal(ReadyToUpload)");
    EXPECT_EQ(seen.back(), "InspectionSignal(Finished)");
    // The job's identity reaches the manifest.
    std::string manifest;
    for (const auto& r : server->requests()) {
        const std::string target = r["target"];
        if (r["method"] != "PUT") continue;
        if (target.starts_with("/storage/manifest.json.gz/")) {
            manifest = compressor::decompress(agent::api::test_util::body_of(r)).value_or("");
        }
    }
    ASSERT_FALSE(manifest.empty());
    const auto info = nlohmann::json::parse(manifest)["surveyInfo"];
    EXPECT_EQ(info["authenticator"], "auth-7");
    EXPECT_EQ(info["scanId"], "scan-7");
    // Merged and removed.
    EXPECT_TRUE(raw.rows("select name from sqlite_master where name = 'user_temp'").empty());
}

}  // namespace
}  // namespace scan_thread_test
