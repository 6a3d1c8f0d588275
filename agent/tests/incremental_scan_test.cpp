// The incremental scan over a real store, a real link playing the service
// loop and a real client against the loopback server: what goes up, when the
// stored starting points move, the temp tables it leaves, and the rows and
// replies that must not stop it.
#include "agent/jobs/incremental_scan.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/flow/agent_flow.hpp"
#include "agent/flow/nodes.hpp"
#include "agent/jobs/full_scans.hpp"
#include "agent/tests/api_test_util.hpp"
#include "agent/tests/db_test_util.hpp"
#include "agent/tests/job_signals.hpp"
#include "agent/tests/log_lines.hpp"
#include "agent_types/db/client.hpp"
#include "agent_types/signals.hpp"
#include "agent_types/survey/temp_rows.hpp"
#include "agent_web/tests/rig.hpp"
#include "compressor/compressor.hpp"
#include "multi_hasher/multi_hasher.hpp"
#include "support/base64.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/testing/test_support.hpp"
#include "support/text.hpp"

namespace incremental_scan_test {
namespace {

namespace client = agent_types::db::client;
namespace incremental = agent::jobs::incremental_scan;
using agent::flow::NodeHub;
using agent::flow::NodeLink;
using agent::test_util::closing_signals;
using agent_types::signals::WorkerSignal;
using agent_types::survey::process::SurveyProcess;
using nlohmann::json;
using support::log::Level;
using support::testing::CaptureLog;
using support::testing::IsOk;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;

// Log target of the scan. The tests expect a captured line as the target, a colon and a space,
// then the message, so this constant is the part in front of the colon.
constexpr std::string_view kTarget = "agent::jobs::incremental_scan";

// Starts from the bash process fixture and replaces the fields the scan's output depends on. An
// empty command line falls back to the path. The name is what follows the last slash, so
// "/usr/bin/ls" gives "ls"; a path without a slash is its own name, because npos + 1 wraps to 0.
std::string process_data(const std::string& path, const std::string& owner, const std::string& uid,
                         const std::string& command_line = "") {
    auto p = dbtest::bash_process();
    p.process.path = path;
    p.process.owner = owner;
    p.process.uid = uid;
    p.process.commandLine = command_line.empty() ? path : command_line;
    p.process.name = path.substr(path.rfind('/') + 1);
    return p.write_json().value();
}

// The sha256 is taken over the raw image, not over its base64 text, so it equals the
// sha256_hex(image) that the tests put in the row's column and look for in the ".mem" names. The
// md5 is just text made from the pid, "md5-11" for 11.
std::string memscan_data(std::uint32_t pid, const std::string& image) {
    auto m = dbtest::memscan_finding(pid, support::base64_encode(image));
    m.hashes.sha256 = multi_hasher::sha256_hex(image);
    m.hashes.md5 = "md5-" + std::to_string(pid);
    return m.write_json().value();
}

// Plays the service loop: records what the scan sends, and answers its
// ReadyToUploadRTS (after `on_ready`) with PerformUpload, Stop or nothing.
class MainLoop {
public:
    enum class Answer { Upload, Stop, Nothing };
    MainLoop(const NodeHub& hub, Answer answer, std::function<void()> on_ready = {})
        : hub_(hub), thread_([this, answer, on_ready = std::move(on_ready)] {
              // Local to the loop thread. The first ReadyToUploadRTS gets the callback and the
              // answer; a later one is recorded and otherwise ignored, so on_ready runs at most
              // once per MainLoop.
              bool answered = false;
              while (!done_) {
                  for (auto& s : closing_signals(hub_)) {
                      // Compared before the push below, which moves the text out of `s`.
                      const bool ready = s == "ReadyToUploadRTS";
                      {
                          // The lock covers the push alone. The callback and the broadcast further
                          // down run without it, so a slow on_ready does not hold the mutex.
                          std::lock_guard lock(mutex_);
                          seen_.push_back(std::move(s));
                      }
                      if (!ready || answered) continue;
                      answered = true;
                      // Runs before the answer is broadcast, so whatever the callback changes in
                      // the store or the link is in place while the scan still waits for its
                      // approval. Several tests use this to play a second writer in the middle of
                      // a run.
                      if (on_ready) on_ready();
                      if (answer == Answer::Upload) broadcast_signal(hub_, WorkerSignal::perform_upload());
                      if (answer == Answer::Stop) broadcast_signal(hub_, WorkerSignal::stop());
                  }
                  std::this_thread::sleep_for(2ms);
              }
          }) {}
    // Joins when a test leaves the scope without calling finish(); destroying a std::thread that
    // is still joinable would end the whole test program.
    ~MainLoop() { finish(); }
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;

    // Everything sent until now (the thread stops listening).
    std::vector<std::string> finish() {
        // After the join no other thread touches seen_, so the last drain and the return need no
        // lock. That drain picks up what was sent after the loop's final poll, typically
        // "Finished"; a ReadyToUploadRTS found there is recorded but gets no answer. A second call
        // finds the thread joined and returns the same list.
        if (thread_.joinable()) {
            done_ = true;
            thread_.join();
            for (auto& s : closing_signals(hub_)) seen_.push_back(std::move(s));
        }
        return seen_;
    }

private:
    const NodeHub& hub_;
    std::mutex mutex_;
    std::vector<std::string> seen_;
    std::atomic<bool> done_{false};
    // Must stay the last member. Members are built in the order they are declared, and the thread
    // starts reading hub_, mutex_, seen_ and done_ at once, so each of them has to exist before
    // it.
    std::thread thread_;
};

// Each test gets its own store, host directory and signal hub. `raw` is a separate SQL connection
// used to plant and inspect rows, while the scan works through `handle`. A test calls serve(),
// adds rows, calls run_with() and then reads back the requests, the signals and the stored ids.
class IncrementalScan : public dbtest::StoreFixture {
protected:
    dbtest::Raw raw{path};
    agent::api::test_util::FakeHostCommands host_commands;
    support::testing::TempDir host;
    NodeHub hub;
    // Declared after `hub`, whose registry it needs. It is optional so that a test can put a new
    // link in its place once thread_main has taken the old one.
    std::optional<NodeLink> link = agent::flow::new_link(hub.registry(), 7);
    std::unique_ptr<rig::Server> server;
    std::shared_ptr<agent::flow::SharedApi> api;
    incremental::RunSeams seams;

    void SetUp() override {
        host.write("etc/passwd", "root:x:0:0::/root:/bin/bash\nalice:x:1000:1000::/home/alice:/bin/bash\n");
        host.write("etc/group", "wheel:x:10:root\n");
        // Points the scan at the passwd and group files written above instead of those of the
        // machine running the tests, so names and privileges are the same everywhere.
        seams.root = support::HostRoot{.prefix = host.path()};
        seams.look_ahead = agent::jobs::LookAhead{.workers = 1};
        // Both starting points at zero, so the first run of a test sees every row it adds.
        set_ids(0, 0);
    }

    // `replies` first, then generated upload addresses.
    void serve(json replies = json::array()) {
        rig::ServerOptions options;
        options.script = std::move(replies);
        options.defaults = json::array({
            {{"method", "GET"}, {"path", "/api/agents/uploadUrl"}, {"generate", "upload_url"}},
            {{"method", "POST"}, {"path", "/api/agents/uploadUrls"}, {"generate", "upload_urls"}},
        });
        // A second call replaces the server together with its recorded requests. stored(),
        // lines_of() and offers() therefore show what was sent since the latest serve(). The
        // client is rebuilt right after, because the new server's address is needed for its
        // configuration.
        server = std::make_unique<rig::Server>(options);
        api = std::make_shared<agent::flow::SharedApi>(
            agent::api::test_util::make_client(agent::api::test_util::config_for(server->url(""))));
    }

    // Changes the two ids inside the State's JSON and leaves its other fields alone. An update
    // that matches no row is not an SQL error, hence the check that exactly one row changed. A
    // failed ASSERT leaves only this helper; the calling test carries on.
    void set_ids(std::int64_t process, std::int64_t memscan) {
        ASSERT_EQ(raw.exec("update state set data = json_set(data, '$.lastRtsProcessId', " + std::to_string(process) +
                           ", '$.lastRtsMemscanId', " + std::to_string(memscan) + ") where key = '_state'"),
                  "");
        ASSERT_EQ(raw.one("select changes()"), "1");
    }
    // Both ids in one text, process first: "3/2" means process rows up to 3 and memory rows up to
    // 2 are done.
    std::string stored_ids() {
        return raw.one("select json_extract(data, '$.lastRtsProcessId') || '/' || "
                       "json_extract(data, '$.lastRtsMemscanId') from state where key = '_state'");
    }

    // Inserts a row with its values bound as given (nothing: NULL); returns its id.
    std::int64_t insert(const std::string& sql, const std::vector<std::optional<std::string>>& values) {
        sqlite3_stmt* st = nullptr;
        // EXPECT rather than ASSERT, since a fatal assertion can only be used in a function
        // returning void and this one returns the row id.
        EXPECT_EQ(sqlite3_prepare_v2(raw.get(), sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
        for (std::size_t i = 0; i < values.size(); ++i) {
            // SQLite counts parameters from 1, the vector from 0.
            const int index = static_cast<int>(i) + 1;
            if (values[i]) {
                // SQLITE_TRANSIENT makes SQLite take its own copy of the text at the time of the
                // call, so the binding does not depend on how long the caller's string lives.
                sqlite3_bind_text(st, index, values[i]->c_str(), static_cast<int>(values[i]->size()), SQLITE_TRANSIENT);
            } else {
                sqlite3_bind_null(st, index);
            }
        }
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(raw.get());
        sqlite3_finalize(st);
        return sqlite3_last_insert_rowid(raw.get());
    }
    // The timestamp is pasted into the statement as an SQL expression, so a fixed time has to
    // bring its own quotes: "'2999-01-01 00:00:00'". The data is bound instead, and may be NULL or
    // broken JSON.
    std::int64_t add_process(std::optional<std::string> data, const std::string& timestamp = "datetime('now')") {
        return insert("insert into rts_process (timestamp, sha256, data) values (" + timestamp + ", 'aa', ?1)",
                      {std::move(data)});
    }
    // The sha256 column and the sha256 inside the JSON are set separately and may differ. The pid,
    // start time and address columns are the same for each row added here.
    std::int64_t add_memscan(const std::string& sha256, std::optional<std::string> data) {
        return insert("insert into rts_memscan (timestamp, sha256, pid, starttime, address, data) values "
                      "(datetime('now'), ?1, 7, '2022-01-03 17:55:10.25+00:00', '0x1000', ?2)",
                      {sha256, std::move(data)});
    }

    // The loop has to be listening before run() starts, because run() waits on this thread for the
    // answer to its ReadyToUploadRTS. finish() comes after it so that the closing signals are
    // collected too. `signals` is overwritten by each call.
    std::expected<void, support::BoxedError> run_with(MainLoop::Answer answer, std::function<void()> on_ready = {}) {
        MainLoop loop(hub, answer, std::move(on_ready));
        auto ran = incremental::run(server->url(""), "auth-1", "scan-9", link, *api, handle, seams);
        signals = loop.finish();
        return ran;
    }

    // The stored objects' bodies by file name (parts decompressed).
    std::map<std::string, std::string> stored() const {
        // The key is the file name alone: "/storage/memscans/ab.mem" becomes "ab.mem", and
        // "/storage/process-0.ndjson.gz/x" becomes "process-0.ndjson.gz". The map is built from
        // the requests and ignores how the server replied, so a refused PUT is listed as well. Two
        // PUTs of the same name leave the later body.
        std::map<std::string, std::string> out;
        for (const auto& r : server->requests()) {
            std::string target = r["target"];
            if (r["method"] != "PUT" || !target.starts_with("/storage/")) continue;
            target = target.substr(std::string("/storage/").size());
            const std::string body = agent::api::test_util::body_of(r);
            if (target.starts_with("memscans/")) {
                out[target.substr(std::string("memscans/").size())] = body;
            } else {
                out[target.substr(0, target.find('/'))] = compressor::decompress(body).value_or("<not gzip>");
            }
        }
        return out;
    }
    // Follows the map's order, so the names come out sorted whatever the order of the uploads.
    std::vector<std::string> stored_names() const {
        std::vector<std::string> out;
        for (const auto& [name, body] : stored()) out.push_back(name);
        return out;
    }
    std::vector<json> lines_of(const std::string& file) const {
        std::vector<json> out;
        // The map needs a name of its own: `rest` below is a view into one of its strings and
        // would dangle if stored() were used as a temporary.
        const auto all = stored();
        const auto it = all.find(file);
        if (it == all.end()) return out;
        std::string_view rest = it->second;
        while (!rest.empty()) {
            // The last line may lack its line break: end is then npos, substr takes the remainder
            // and the loop stops. A trailing break adds no entry, so "a\nb" and "a\nb\n" both give
            // two lines.
            const auto end = rest.find('\n');
            out.push_back(json::parse(rest.substr(0, end)));
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        }
        return out;
    }
    // The sha256 texts offered in the image address requests.
    std::vector<std::vector<std::string>> offers() const {
        // One inner list per request. ElementsAre(ElementsAre(a, b)) therefore also states that
        // the images were offered in a single request, in that order.
        std::vector<std::vector<std::string>> out;
        for (const auto& r : server->requests()) {
            if (r["method"] != "POST" || r["target"] != "/api/agents/uploadUrls") continue;
            std::vector<std::string> shas;
            for (const auto& entry : json::parse(agent::api::test_util::body_of(r))) shas.push_back(entry["sha256"]);
            out.push_back(shas);
        }
        return out;
    }
    std::string count(const std::string& table) { return raw.one("select count(*) from " + table); }

    // What the latest run sent to the service loop, in the order of arrival.
    std::vector<std::string> signals;
};

const std::string kImageA = std::string(3000, 'A') + "first";
const std::string kImageB = std::string(3000, 'B') + "second";

// Process rows get the ids 1 to 3 and memory rows 1 and 2. Row 2 has no path and is not sent, but
// the kept row 3 lies behind it, so the stored ids end at "3/2".
TEST_F(IncrementalScan, SendsWhatIsNewThenAdvancesOnlyTheTwoIdsAndAgainOffersEveryImage) {
    serve();
    add_process(process_data("/usr/bin/ls", "alice", "1000"));
    add_process(R"({"path":null,"pid":5,"ppid":1,"realTime":true})");
    // The program text given on the command line has to come back as an entry of the script part.
    add_process(process_data("/usr/bin/perl", "alice", "1000", "perl -e \"print(1)\""));
    add_memscan(multi_hasher::sha256_hex(kImageA), memscan_data(11, kImageA));
    const auto second = add_memscan(multi_hasher::sha256_hex(kImageB), memscan_data(12, kImageB));
    const auto vacuumed = support::UtcTime::from_unix(1767225600, 0);

    CaptureLog log;
    // The State saved here is newer than anything the scan read before the hand-shake. The
    // last_vacuum check further down fails if the scan writes back its older copy instead of
    // changing just its two ids.
    ASSERT_THAT(run_with(MainLoop::Answer::Upload,
                         [&] {
                             // Another holder saves the State while the scan waits.
                             EXPECT_THAT(client::update_state(handle, [&](auto& s) { s.last_vacuum = vacuumed; }),
                                         IsOk());
                         }),
                IsOk());

    EXPECT_THAT(signals, ElementsAre("ReadyToUploadRTS", "Finished"));
    const auto processes = lines_of("process-0.ndjson.gz");
    ASSERT_EQ(processes.size(), 2u);
    EXPECT_EQ(processes[0]["path"], "/usr/bin/ls");
    EXPECT_EQ(processes[1]["path"], "/usr/bin/perl");
    // The row id steers the starting point and must not leak into the uploaded line.
    EXPECT_FALSE(processes[0].contains("id"));
    const auto accounts = lines_of("account-0.ndjson.gz");
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts[0]["name"], "alice");
    EXPECT_EQ(accounts[0]["uid"], "1000");
    // alice is in passwd but not in wheel, and this host has no sudoers file, which leaves her
    // with privilege 1.
    EXPECT_EQ(accounts[0]["priv"], 1);
    EXPECT_TRUE(accounts[0]["domain"].is_null());
    const auto findings = lines_of("memscan-0.ndjson.gz");
    ASSERT_EQ(findings.size(), 2u);
    // The image itself travels as a separate ".mem" object, so its bytes must be gone from the
    // finding's line.
    for (const auto& f : findings) EXPECT_FALSE(f.contains("bytes")) << f;
    const auto scripts = lines_of("script-0.ndjson.gz");
    ASSERT_EQ(scripts.size(), 1u) << ::testing::PrintToString(stored_names());
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_THAT(scripts[0].dump(), HasSubstr("print(1)"));
    EXPECT_THAT(offers(), ElementsAre(ElementsAre(multi_hasher::sha256_hex(kImageA), multi_hasher::sha256_hex(kImageB))));
    const auto all = stored();
    EXPECT_EQ(all.at(multi_hasher::sha256_hex(kImageA) + ".mem"), kImageA);
    EXPECT_EQ(all.at(multi_hasher::sha256_hex(kImageB) + ".mem"), kImageB);
    for (const auto& r : server->requests()) {
        if (r["method"] == "PUT" && r["target"].get<std::string>().starts_with("/storage/memscans/")) {
            // Lower-cased first, because header names may arrive in either case.
            EXPECT_THAT(support::to_lower(r["headers"].dump()), HasSubstr("\"content-md5\"")) << r["target"];
        }
    }
    const auto manifest = json::parse(all.at("manifest.json.gz"));
    EXPECT_EQ(manifest["surveyInfo"]["surveyVersion"], "2.2.1");
    EXPECT_EQ(manifest["surveyInfo"]["authenticator"], "auth-1");
    EXPECT_EQ(manifest["surveyInfo"]["scanId"], "scan-9");

    EXPECT_EQ(stored_ids(), "3/" + std::to_string(second));
    const auto state = client::load_state(handle);
    ASSERT_THAT(state, IsOk());
    EXPECT_EQ(state->last_vacuum, vacuumed);
    EXPECT_TRUE(log.contains(Level::Debug, "Found 1 new users via process execution"));
    EXPECT_TRUE(log.contains(Level::Debug, "Found 2 new processes, 2 new injects, 1 new users"));
    EXPECT_TRUE(log.contains(Level::Info, "Results sent, scan is complete"));
    // The account found by the run has moved from the temporary table into the lasting one.
    EXPECT_EQ(count("user"), "1");

    // Nothing new: no part; the same two images are offered, the server wants
    // neither, and both ids stay.
    serve(json::array({{{"method", "POST"}, {"path", "/api/agents/uploadUrls"}, {"body", R"({"urls":[]})"}}}));
    // Both starting points are now at the newest rows, so neither a process nor a memory part is
    // due. The image offer does not follow the starting points and is repeated in full.
    ASSERT_THAT(run_with(MainLoop::Answer::Upload), IsOk());
    EXPECT_THAT(signals, ElementsAre("ReadyToUploadRTS", "Finished"));
    EXPECT_THAT(stored_names(), ElementsAre("manifest.json.gz"));
    EXPECT_THAT(offers(), ElementsAre(ElementsAre(multi_hasher::sha256_hex(kImageA), multi_hasher::sha256_hex(kImageB))));
    EXPECT_EQ(stored_ids(), "3/" + std::to_string(second));
}

// thread_main() is called on the test's own thread, so it has returned before the signals are
// collected. The server refuses the upload address with a 500, which fails the run after the
// approval was given.
TEST_F(IncrementalScan, AFailedUploadSignalsErrorTwiceKeepsTheIdsAndTheNextRunSendsTheSameRows) {
    serve(json::array({{{"method", "GET"}, {"path", "/api/agents/uploadUrl"}, {"status", 500}}}));
    add_process(process_data("/usr/bin/ls", "alice", "1000"));
    add_memscan(multi_hasher::sha256_hex(kImageA), memscan_data(11, kImageA));
    CaptureLog log;
    {
        MainLoop loop(hub, MainLoop::Answer::Upload);
        // The task takes the link over. The fixture's optional keeps a moved-from link, which is
        // why a new one is made before the next run.
        incremental::thread_main(incremental::IncrementalTask{.id = "j1",
                                                               .api_url = server->url(""),
                                                               .authenticator = "auth-1",
                                                               .scan_id = "scan-9",
                                                               .link = std::move(*link),
                                                               .api = api,
                                                               .db = handle},
                                 seams);
        signals = loop.finish();
    }
    ASSERT_EQ(signals.size(), 3u) << ::testing::PrintToString(signals);
    EXPECT_EQ(signals[0], "ReadyToUploadRTS");
    // The upload reports its own failure first, then the scan as a whole reports that it could not
    // finish. Only the beginnings are compared.
    EXPECT_THAT(signals[1], ::testing::StartsWith("Error: Unable to upload scan results: "));
    EXPECT_THAT(signals[2], ::testing::StartsWith("Error: Could not collect and send RTS data: "));
    const auto errors = agent::test_util::log_lines(log, Level::Error);
    // The second signal and the log line carry the same message behind different prefixes: "Error:
    // " is cut off and the log target is put in its place.
    EXPECT_THAT(errors, Contains(std::string(kTarget) + ": " + signals[2].substr(std::string("Error: ").size())));
    // Neither id moved, so the second run below reads the same two rows again and ends at "1/1".
    EXPECT_EQ(stored_ids(), "0/0");
    EXPECT_THAT(stored_names(), IsEmpty());

    link = agent::flow::new_link(hub.registry(), 8);
    serve();
    ASSERT_THAT(run_with(MainLoop::Answer::Upload), IsOk());
    EXPECT_EQ(lines_of("process-0.ndjson.gz").size(), 1u);
    EXPECT_EQ(lines_of("memscan-0.ndjson.gz").size(), 1u);
    EXPECT_EQ(stored_ids(), "1/1");
}

TEST_F(IncrementalScan, DropsOnlyItsOwnTempTablesAndLeavesThemAllToARunningFullScan) {
    serve();
    ASSERT_THAT(client::create_temp_tables(handle), IsOk());
    // Stands for data some other job left behind; the row has to survive both runs of this test.
    ASSERT_EQ(raw.exec("insert into memscan_temp (sha256, pid) values ('left', 3)"), "");
    add_process(process_data("/usr/bin/ls", "alice", "1000"));
    {
        // Counts as a running full scan for as long as this object lives, which is until the end
        // of the block.
        const agent::jobs::FullScanRunning full_scan;
        CaptureLog log;
        ASSERT_THAT(run_with(MainLoop::Answer::Upload), IsOk());
        EXPECT_TRUE(log.contains(Level::Debug, "A full scan is running; temporary tables left to it"));
        EXPECT_FALSE(log.contains(Level::Debug, "Pruning temporary data"));
        EXPECT_FALSE(log.contains(Level::Debug, "Merging temporary data"));
        // The new user stays in the temporary table and is not merged, yet the process id advances
        // below. Otherwise the same process would be sent again next time.
        EXPECT_EQ(raw.one("select name from user_temp"), "alice");
        EXPECT_EQ(count("user"), "0");
        EXPECT_EQ(count("event_temp"), "0");
        EXPECT_EQ(stored_ids(), "1/0");
    }
    add_process(process_data("/usr/bin/cat", "root", "0"));
    ASSERT_THAT(run_with(MainLoop::Answer::Upload), IsOk());
    // The full scan has ended, so this run merges what it finds: root from its own row and alice,
    // who was left in user_temp by the run before.
    EXPECT_EQ(raw.one("select group_concat(name) from (select name from user order by name)"), "alice,root");
    EXPECT_EQ(raw.one("select pid from memscan_temp"), "3");
    // The two tables the scan uses itself are dropped, while memscan_temp above keeps its row.
    EXPECT_EQ(raw.rows("select name from sqlite_master where name in ('user_temp', 'event_temp')"),
              std::vector<std::string>{});
}

// The good rows have the ids 1 and 8 and unreadable ones fill 2 to 7 and 9. The stored id becomes
// 8: rows skipped before a kept row are passed over for good, while row 9 stays ahead of the
// starting point.
TEST_F(IncrementalScan, UnreadableProcessRowsAreSkippedAndTheLastKeptOneSetsTheId) {
    serve();
    add_process(process_data("/usr/bin/ls", "alice", "1000"));
    for (const std::optional<std::string>& bad :
         {std::optional<std::string>(), std::optional<std::string>("{"), std::optional<std::string>("[1]"),
          std::optional<std::string>(R"({"path":null,"pid":1,"ppid":0,"realTime":true})"),
          std::optional<std::string>(R"({"path":"/bin/x","ppid":0,"realTime":true})")}) {
        add_process(bad);
    }
    // Written as plain SQL because insert() can bind text or NULL but not a number.
    ASSERT_EQ(raw.exec("insert into rts_process (timestamp, sha256, data) values (datetime('now'), 'aa', 42)"), "");
    const auto last_good = add_process(process_data("/usr/bin/cat", "alice", "1000"));
    add_process("\"text\"");
    CaptureLog log;
    ASSERT_THAT(run_with(MainLoop::Answer::Upload), IsOk());

    const auto processes = lines_of("process-0.ndjson.gz");
    ASSERT_EQ(processes.size(), 2u);
    EXPECT_EQ(processes[1]["path"], "/usr/bin/cat");
    EXPECT_EQ(stored_ids(), std::to_string(last_good) + "/0");
    // Skipped without a word.
    for (const auto& r : log.records()) {
        if (r.level <= Level::Warn) { EXPECT_THAT(r.target, Not(HasSubstr("agent::jobs"))) << r.message; }
    }
}

TEST_F(IncrementalScan, KeptRowsStopAtTheDataLimitAndTheRestGoNextTime) {
    serve();
    const auto first = process_data("/usr/bin/one", "alice", "1000");
    // The three paths are equally long and so are their rows. With S bytes each, two rows take 2S
    // and fit into 2S + 10, and a third would make 3S. The skipped row of 3S + 2 bytes would break
    // the limit by itself if it were counted.
    seams.max_process_data_bytes = first.size() * 2 + 10;
    add_process(first);
    // A skipped row counts for nothing, however large.
    add_process("[" + std::string(first.size() * 3, '1') + "]");
    add_process(process_data("/usr/bin/two", "alice", "1000"));
    add_process(process_data("/usr/bin/six", "alice", "1000"));
    CaptureLog log;
    ASSERT_THAT(run_with(MainLoop::Answer::Upload), IsOk());
    EXPECT_EQ(lines_of("process-0.ndjson.gz").size(), 2u);
    // Row 3 is the second kept one. Row 4 did not fit and remains for the next run.
    EXPECT_EQ(stored_ids(), "3/0");
    EXPECT_TRUE(log.contains(Level::Debug, "RTS process data over " + std::to_string(seams.max_process_data_bytes) +
                                               " bytes; the rest is left for the next run"));

    // One row over the limit on its own still goes.
    seams.max_process_data_bytes = 10;
    serve();
    ASSERT_THAT(run_with(MainLoop::Answer::Upload), IsOk());
    const auto rest = lines_of("process-0.ndjson.gz");
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0]["path"], "/usr/bin/six");
    EXPECT_EQ(stored_ids(), "4/0");
}

// Row 1 has a far later time than row 2. Both are sent and the id ends at 2, so progress has to be
// measured by row id; a starting point kept as a time would jump ahead and lose the later row.
TEST_F(IncrementalScan, ARowStoredBeforeTheClockWentBackIsStillSent) {
    serve();
    add_process(process_data("/usr/bin/early", "alice", "1000"), "'2999-01-01 00:00:00'");
    add_process(process_data("/usr/bin/late", "alice", "1000"));
    ASSERT_THAT(run_with(MainLoop::Answer::Upload), IsOk());
    EXPECT_EQ(lines_of("process-0.ndjson.gz").size(), 2u);
    EXPECT_EQ(stored_ids(), "2/0");
}

TEST_F(IncrementalScan, IdsThatAnotherRunRaisedMeanwhileAreNotLowered) {
    serve();
    add_process(process_data("/usr/bin/ls", "alice", "1000"));
    add_memscan(multi_hasher::sha256_hex(kImageA), memscan_data(11, kImageA));
    // Without the raise this run would store "1/1". The callback sets higher ids while the scan
    // waits, and saving has to keep the larger value of each.
    ASSERT_THAT(run_with(MainLoop::Answer::Upload, [&] { set_ids(100, 200); }), IsOk());
    EXPECT_EQ(lines_of("process-0.ndjson.gz").size(), 1u);
    EXPECT_EQ(stored_ids(), "100/200");
}

// A missing State counts as starting from zero. It is no error, and the run must not create the
// row when it comes to save its ids.
TEST_F(IncrementalScan, WithoutAStateRowEveryRowGoesAndNothingIsSaved) {
    serve();
    ASSERT_EQ(raw.exec("delete from state"), "");
    add_process(process_data("/usr/bin/ls", "alice", "1000"));
    add_memscan(multi_hasher::sha256_hex(kImageA), memscan_data(11, kImageA));
    ASSERT_THAT(run_with(MainLoop::Answer::Upload), IsOk());
    EXPECT_EQ(lines_of("process-0.ndjson.gz").size(), 1u);
    EXPECT_EQ(lines_of("memscan-0.ndjson.gz").size(), 1u);
    EXPECT_THAT(signals, ElementsAre("ReadyToUploadRTS", "Finished"));
    EXPECT_EQ(count("state"), "0");
}

TEST_F(IncrementalScan, HostileMemoryRowsAndImageRepliesCostOnlyTheirOwnImage) {
    const std::string good_a = multi_hasher::sha256_hex(kImageA);
    const std::string good_b = multi_hasher::sha256_hex(kImageB);
    // Sets the bytes and the sha256 independently, so a finding can be valid JSON and still carry
    // an image that cannot be decoded or no image at all.
    auto with_bytes = [](std::uint32_t pid, std::optional<std::string> bytes, const std::string& sha) {
        auto m = dbtest::memscan_finding(pid, std::move(bytes));
        m.hashes.sha256 = sha;
        return m.write_json().value();
    };
    add_memscan(good_a, memscan_data(11, kImageA));
    add_memscan("null-data", std::nullopt);
    add_memscan("not-json", "{\"pid\":");
    add_memscan("bad-base64", with_bytes(14, "!!not base64!!", "bad-base64"));
    add_memscan("no-bytes", with_bytes(15, std::nullopt, "no-bytes"));
    // Sixth row, so each case below ends at "0/6". The process id stays 0 because no process row
    // was added.
    const auto last = add_memscan(good_b, memscan_data(16, kImageB));

    struct Case {
        const char* label;
        json replies;
        std::vector<std::string> images;  // PUT
        std::vector<std::string> errors;  // ERROR lines naming an image
    };
    // With the default replies each of the four offered images gets an address, and the two
    // without usable bytes fail on their own. A reply lacking "urls" means no image is sent and
    // none is reported. In the last case the refused image is still expected among the PUTs, since
    // stored() lists requests and not outcomes.
    const std::vector<Case> cases = {
        {"images wanted",
         json::array(),
         {good_a + ".mem", good_b + ".mem"},
         {"Unable to upload binary file bad-base64.mem: ", "Unable to upload binary file no-bytes.mem: "}},
        {"reply without urls",
         json::array({{{"method", "POST"}, {"path", "/api/agents/uploadUrls"}, {"body", R"({"other":[]})"}}}),
         {},
         {}},
        {"one image refused",
         json::array({{{"method", "PUT"}, {"path", "/storage/memscans/" + good_a + ".mem"}, {"status", 403}}}),
         {good_a + ".mem", good_b + ".mem"},
         {"Unable to upload binary file " + good_a + ".mem: 403", "Unable to upload binary file bad-base64.mem: ",
          "Unable to upload binary file no-bytes.mem: "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The case before left the memory id at 6; without the reset no finding would be new and
        // the memscan part would be absent.
        set_ids(0, 0);
        serve(c.replies);
        CaptureLog log;
        ASSERT_THAT(run_with(MainLoop::Answer::Upload), IsOk());
        EXPECT_THAT(signals, ElementsAre("ReadyToUploadRTS", "Finished"));
        // The rows that are not JSON are left out of the lines and the offer.
        EXPECT_EQ(lines_of("memscan-0.ndjson.gz").size(), 4u);
        EXPECT_THAT(offers(), ElementsAre(ElementsAre(good_a, "bad-base64", "no-bytes", good_b)));
        std::vector<std::string> images;
        for (const auto& name : stored_names())
            if (name.ends_with(".mem")) images.push_back(name);
        std::sort(images.begin(), images.end());
        auto expected = c.images;
        // The expected names are listed in row order, but hash names sort in an order that cannot
        // be read off the table, so both sides are sorted.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(images, expected);
        std::vector<std::string> image_errors;
        for (const auto& line : agent::test_util::log_lines(log, Level::Error))
            if (line.find("Unable to upload binary file") != std::string::npos) image_errors.push_back(line);
        // Fatal, because the loop below indexes image_errors by the positions of the expected
        // list. The errors come in row order, which the comparison one by one relies on.
        ASSERT_EQ(image_errors.size(), c.errors.size()) << ::testing::PrintToString(image_errors);
        for (std::size_t i = 0; i < c.errors.size(); ++i) EXPECT_THAT(image_errors[i], HasSubstr(c.errors[i]));
        EXPECT_TRUE(stored().contains("manifest.json.gz"));
        EXPECT_EQ(stored_ids(), "0/" + std::to_string(last));
    }
}

TEST_F(IncrementalScan, AHandShakeWithoutApprovalSavesNothing) {
    serve();
    add_process(process_data("/usr/bin/ls", "alice", "1000"));
    {
        // Stop: the hand-shake's own Finished, no upload.
        CaptureLog log;
        // Being stopped is a regular outcome: run() succeeds, although the lack of approval is
        // logged as an error.
        ASSERT_THAT(run_with(MainLoop::Answer::Stop), IsOk());
        EXPECT_THAT(signals, ElementsAre("ReadyToUploadRTS", "Finished"));
        EXPECT_TRUE(log.contains(Level::Error, "Cannot wait for upload authorization"));
    }
    {
        // The loop lets the link go during the hand-shake: three failed receives.
        CaptureLog log;
        ASSERT_THAT(run_with(MainLoop::Answer::Nothing,
                             [&] { EXPECT_TRUE(agent::flow::disconnect_for_testing(*hub.registry(), *link)); }),
                    IsOk());
        // No "Finished" here, as the link it would travel on is gone.
        EXPECT_THAT(signals, ElementsAre("ReadyToUploadRTS"));
        // The first failed receive leaves 2 retries and the second leaves 1. The third logs the
        // error checked below instead of another warning.
        EXPECT_THAT(agent::test_util::log_lines(log, Level::Warn),
                    ElementsAre("agent::jobs: Could not read signal from main thread, 2 retries remain",
                                "agent::jobs: Could not read signal from main thread, 1 retries remain"));
        EXPECT_THAT(agent::test_util::log_lines(log, Level::Error),
                    ElementsAre("agent::jobs: Max number of retries reached while trying to read signal",
                                std::string(kTarget) + ": Cannot wait for upload authorization"));
    }
    // Covers both blocks: without the approval the scan makes no request at all, not even for an
    // upload address.
    EXPECT_THAT(server->requests(), IsEmpty());
    EXPECT_EQ(stored_ids(), "0/0");
}

// ---- accounts of the new processes -------------------------------------------

SurveyProcess owned_by(std::optional<std::string> owner, std::optional<std::string> uid) {
    auto p = dbtest::bash_process();
    p.process.owner = std::move(owner);
    p.process.uid = std::move(uid);
    return p;
}

// The two alice processes give one user, and a process lacking an owner or a uid gives none. The
// owner text splits at the backslashes: "bob\CORP" is name bob in domain CORP, and a third piece
// as in "dave\CORP\x" is dropped. alice gets privilege 2 through the wheel group that sudoers
// names; bob and dave are named nowhere and get 1.
TEST(IncrementalScanUsers, OnePerOwnerInUidOrderWithNameDomainAndPrivilege) {
    support::testing::TempDir host;
    host.write("etc/passwd", "root:x:0:0::/root:/bin/bash\nalice:x:1000:1000::/home/alice:/bin/bash\n");
    host.write("etc/group", "wheel:x:10:alice\n");
    host.write("etc/sudoers", "root ALL=(ALL) ALL\n%wheel ALL=(ALL) ALL\n");
    const support::HostRoot root{.prefix = host.path()};
    const std::vector<SurveyProcess> processes = {
        owned_by("alice", "1000"), owned_by("root", "0"),        owned_by("alice", "1000"),
        owned_by(std::nullopt, "5"), owned_by("nobody", std::nullopt), owned_by("bob\\CORP", "2000"),
        owned_by("dave\\CORP\\x", "3000")};
    const auto users = incremental::users_of(processes, "web01", root);
    std::vector<std::string> seen;
    for (const auto& u : users) {
        seen.push_back(*u.uid + " " + u.name + " " + u.domain.value_or("<none>") + " " + std::to_string(u.priv));
        EXPECT_TRUE(u.accountId && u.itemId && u.instanceId) << u.name;
    }
    EXPECT_THAT(seen, ElementsAre("0 root <none> 2", "1000 alice <none> 2", "2000 bob CORP 1", "3000 dave CORP 1"));
}

TEST(IncrementalScanUsers, AFailedAdministratorTestIsRetriedWithTheHostNameThenGivesZero) {
    support::testing::TempDir host;
    host.write("etc/passwd", "root:x:0:0::/root:/bin/bash\n");
    host.write("etc/group", "");
    // A directory in the place of the sudoers file exists but cannot be read as a file, which
    // makes the administrator test fail rather than answer no. The result is 0, distinct from the
    // 1 of a user who was tested and is no administrator.
    std::filesystem::create_directories(host / "etc/sudoers");
    const auto users = incremental::users_of({owned_by("root", "0")}, std::nullopt,
                                             support::HostRoot{.prefix = host.path()});
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0].priv, 0u);
}

TEST(IncrementalScanRows, OnlyObjectsWithAPathReadAsProcessesAndCarryTheRowId) {
    const auto good = process_data("/usr/bin/ls", "alice", "1000");
    const auto read = incremental::read_process_row(41, good);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->id, 41);
    EXPECT_EQ(read->process.path, "/usr/bin/ls");
    // Covers text that is no JSON, JSON that is no object, objects without a path or a pid, and a
    // path that is not valid UTF-8. Each gives an empty result rather than an exception, which
    // lets the scan step over such a row.
    for (const char* bad : {"", "{", "42", "[1]", "\"x\"", "null", R"({"path":null,"pid":1,"ppid":0,"realTime":true})",
                            R"({"path":"/bin/x","ppid":0,"realTime":true})", "{\"path\":\"\xff\"}"}) {
        EXPECT_FALSE(incremental::read_process_row(1, bad).has_value()) << bad;
    }
}

}  // namespace
}  // namespace incremental_scan_test
