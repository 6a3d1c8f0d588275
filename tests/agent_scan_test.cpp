// The built agent as a service running scan jobs and response jobs from the
// loopback server: the survey of the real host (with children of known
// shape), the upload through generated storage addresses, the memory image,
// the manifest, the local rows written only after delivery, failures and a
// kill that cost a re-send, a stop during the survey, and the completion body
// of a response job.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_types/db/connection.hpp"
#include "compressor/compressor.hpp"
#include "multi_hasher/multi_hasher.hpp"
#include "support/base64.hpp"
#include "support/testing/test_support.hpp"
#include "tests/rig/service_scene.hpp"
#include "tests/rig/storage_delivery.hpp"
#include "tests/rig/survey_parts.hpp"

namespace {

using namespace e2e;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using support::testing::Child;
using support::testing::ChildOptions;

constexpr const char* SCAN_ID = "scan-e2e-1";
constexpr const char* SCAN_AUTHENTICATOR = "auth-e2e";
constexpr std::size_t SCAN_PART_LIMIT = 1048576;
constexpr const char* FINISHED_LOG = "Survey inspection complete";
// Notices the scan rig can hold one by one; a scan sends far fewer.
constexpr int HELD_NOTICES = 400;

json scan_job(const std::string& id) {
    return {{"type", "scan"},
            {"id", id},
            {"scanId", SCAN_ID},
            {"authenticator", SCAN_AUTHENTICATOR},
            {"differential", true},
            {"options", {{"process", true}, {"module", true}, {"account", true}, {"network", true}, {"memory", true}}}};
}

// Every progress reply carries one extension (only the started report's is read).
std::string progress_with_extension() {
    const json body = {{"extensions",
                        json::array({{{"id", "ext-e2e"},
                                      {"name", "probe"},
                                      {"body", support::base64_encode("zorv.out(\"probe ran\")\n")}}})}};
    return body.dump();
}

// The children the survey is to find: two `sleep 600` whose command lines
// are about 700 KB each, the memory helper with one injected 64 KiB region,
// and a loopback pair.
struct ScanHost {
    static std::vector<std::string> sleep_argv() {
        std::vector<std::string> argv = {"sleep", "600"};
        for (int i = 0; i < 7; ++i) argv.push_back(std::string(100000, '0'));
        return argv;
    }
    // Held before the children start: no flood of injected regions from a test beside this one.
    support::testing::HostTestLock memory_lock{"host-memory", support::testing::HostTestLock::Mode::shared};
    Child first{"/bin/sleep", sleep_argv()};
    Child second{"/bin/sleep", sleep_argv()};
    Child helper{ZORV_MEMORY_HELPER, {"memory_helper", "65536:rwx:elf"}, ChildOptions{{}, true}};
    rig::LoopbackPair pair;
    std::string address;  // the injected region's address as the helper prints it

    // Empty when all is in place; otherwise why not.
    std::string ready() {
        if (!first.started() || !second.started() || !helper.started()) return "a child did not start";
        if (!pair.ready()) return "no loopback pair";
        address = helper.next_line(std::chrono::steady_clock::now() + std::chrono::seconds(20)).value_or("no line");
        if (!address.starts_with("0x")) return "the helper could not map its region: " + address;
        return {};
    }
};

// A count from the agent's database, read beside the running agent; -1 when it cannot be read.
std::int64_t count_rows(const ServiceScene& s, const std::string& sql) {
    auto db = agent_types::db::Connection::open(s.scene.path("data.db"));
    if (!db) return -1;
    auto n = db->query_int64(sql);
    return n ? *n : -1;
}

// (pid, started, sha256) of a process or memory finding line.
std::string finding_key(const json& line) {
    return line.value("pid", json()).dump() + " " + line.value("started", json()).dump() + " " +
           line.value("sha256", json()).dump();
}

std::set<long> pids_of(const std::vector<json>& lines) {
    std::set<long> out;
    for (auto& l : lines)
        if (l.contains("pid") && l["pid"].is_number()) out.insert(l["pid"].get<long>());
    return out;
}

// pid -> start time (clock ticks after boot) of every process now.
std::map<long, std::string> process_starts() {
    std::map<long, std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        const std::string stat = slurp(it->path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string field;
        for (int i = 3; i <= 22 && rest >> field; ++i) {
        }
        out[std::stol(name)] = field;
    }
    return out;
}

// One service run without the real-time threads, stopped `linger` after `stop_at` is logged.
std::optional<Outcome> run_service_until(ServiceScene& s, const std::string& stop_at, std::chrono::milliseconds linger,
                                         std::chrono::seconds timeout) {
    return start(s.scene, {.args = {"--service", "--no-rts", "--verbose"},
                           .timeout = timeout,
                           .stop_at_log = stop_at,
                           .linger = linger});
}

// One service run of a scan job against a fresh server.
struct ScanRun {
    std::optional<Outcome> outcome;
    std::string logs;            // what this run logged
    std::vector<json> requests;  // what the server saw
    Delivered sent;
    std::optional<std::int64_t> rows_at_manifest;  // `process` rows while the manifest's notice was held
};

struct ScanRunOptions {
    json storage_defaults = json::array();  // server entries before the generated ones
    std::string stop_at = FINISHED_LOG;
    std::chrono::milliseconds linger{500};
    // Holds each upload notice, the manifest's until the `process` rows were counted.
    bool hold_manifest_notice = false;
};

ScanRun run_scan(ServiceScene& s, const std::string& job_id, const ScanRunOptions& options) {
    json script = json::array({jobs_reply(json::array({scan_job(job_id)}), own_version())});
    if (options.hold_manifest_notice)
        for (int k = 1; k <= HELD_NOTICES; ++k)
            script.push_back({{"method", "POST"}, {"path", UPLOAD_DONE}, {"hold", "notice-" + std::to_string(k)}});
    s.serve(script, scan_defaults(options.storage_defaults), progress_with_extension());
    const std::size_t logged_before = s.scene.logs().size();

    ScanRun run;
    std::atomic<bool> done{false};
    // The k-th notice of the run meets the k-th held entry: each is let go
    // once it arrived, the manifest's only after the rows were counted.
    std::thread watcher([&] {
        if (!options.hold_manifest_notice) return;
        std::size_t released = 0;
        while (!done) {
            std::vector<json> notices;
            try {
                for (auto& r : s.scene.server->requests())
                    if (r["target"] == UPLOAD_DONE) notices.push_back(std::move(r));
            } catch (const std::exception&) {
                notices.clear();  // a request line half written: read again next time
            }
            for (; released < notices.size(); ++released) {
                if (header(notices[released], "filename") == "manifest.json.gz" && !run.rows_at_manifest)
                    run.rows_at_manifest = count_rows(s, "SELECT COUNT(*) FROM process");
                s.scene.server->release("notice-" + std::to_string(released + 1));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    run.outcome = run_service_until(s, options.stop_at, options.linger, std::chrono::seconds(150));
    done = true;
    watcher.join();
    const std::string all = s.scene.logs();
    run.logs = all.size() > logged_before ? all.substr(logged_before) : std::string();
    run.requests = s.scene.server->requests();
    run.sent = delivered(run.requests);
    return run;
}

// A new scene for scans: the seeded database, last vacuumed now.
std::unique_ptr<ServiceScene> scan_scene() {
    auto s = std::make_unique<ServiceScene>(json::array());
    s->seed_database(true);
    return s;
}

// Part names in kind order, numbered from 0 within each kind; no memscanbinary part.
void expect_part_order(const std::vector<std::string>& parts) {
    std::size_t last_kind = 0;
    std::map<std::string, unsigned> next;
    for (auto& file : parts) {
        SCOPED_TRACE(file);
        const auto name = rig::part_name(file);
        ASSERT_TRUE(name) << "not a part name";
        const auto kind = static_cast<std::size_t>(
            std::find(rig::PART_KIND_ORDER.begin(), rig::PART_KIND_ORDER.end(), name->kind) - rig::PART_KIND_ORDER.begin());
        ASSERT_LT(kind, rig::PART_KIND_ORDER.size()) << "no such kind (memscanbinary goes as images)";
        EXPECT_GE(kind, last_kind) << "kinds out of order";
        last_kind = kind;
        EXPECT_EQ(name->number, next[name->kind]++) << "numbers not consecutive from 0";
    }
}

// The manifest of a finished scan against the parts it uploaded.
void expect_manifest(const ScanRun& run) {
    ASSERT_TRUE(run.sent.manifest) << "no manifest";
    auto manifest = nlohmann::ordered_json::parse(*run.sent.manifest, nullptr, false);
    ASSERT_TRUE(manifest.is_object()) << *run.sent.manifest;
    std::vector<std::string> keys;
    for (auto& [k, v] : manifest.items()) keys.push_back(k);
    EXPECT_THAT(keys, ElementsAre("surveyInfo", "hostInfo", "files"));
    auto& info = manifest["surveyInfo"];
    EXPECT_EQ(info["authenticator"], SCAN_AUTHENTICATOR);
    EXPECT_EQ(info["scanId"], SCAN_ID);
    EXPECT_EQ(info["surveyVersion"], "2.2.1");
    EXPECT_EQ(info["filesCreated"], run.sent.parts.size());
    EXPECT_EQ(info["filesUploaded"], run.sent.parts.size());
    std::vector<std::string> listed;
    for (auto& p : run.sent.parts)
        if (!p.starts_with("filerep") && !p.starts_with("script")) listed.push_back(p);
    EXPECT_EQ(manifest["files"], json(listed));
    EXPECT_EQ(manifest["hostInfo"]["agentId"], RIG_AGENT_ID);
}

// Protocol headers a PUT may carry besides the caller's.
bool protocol_header(const std::string& name) {
    return name == "host" || name == "accept" || name == "user-agent" || name == "content-length" ||
           name == "accept-encoding" || name == "expect" || name == "connection" || name == "transfer-encoding";
}

// Empty when the scan sent the helper's finding and its image byte for byte; otherwise what is wrong.
std::string helper_image_problem(const Delivered& sent, const ScanHost& host) {
    std::optional<std::string> sha;
    for (auto& line : sent.lines("memscan"))
        if (line.value("pid", -1L) == host.helper.pid() && line.value("address", "") == host.address)
            sha = line.value("sha256", "");
    if (!sha) return "no memscan line for the helper's region";
    const auto image = std::find_if(sent.images.begin(), sent.images.end(), [&](const json& r) {
        return r["target"] == "/storage/memscans/" + *sha + ".mem";
    });
    if (image == sent.images.end()) return "the helper's image was not sent";
    if (body_of(*image) != rig::injected_image(65536)) return "the image's bytes differ from the region";
    return {};
}

// The end of a run's log, for failure messages.
std::string log_tail(const std::string& logs) { return logs.substr(logs.size() > 6000 ? logs.size() - 6000 : 0); }

std::string skip_reason(const std::optional<Outcome>& o) { return o ? std::string() : SERVICE_SKIP_TEXT; }

// ---------------------------------------------------------------------------

// Two differential scans: the first sends everything, the second only what
// the first did not; rows are written after delivery, one per process line.
TEST(AgentScan, TwoDifferentialScansSendOnlyWhatIsNewAndRecordItAfterDelivery) {
    if (!is_root()) GTEST_SKIP() << SERVICE_SKIP_TEXT;
    ScanHost host;
    if (const auto why = host.ready(); !why.empty()) GTEST_SKIP() << why;
    auto s = scan_scene();

    const ScanRun one = run_scan(*s, "71", {.hold_manifest_notice = true});
    if (!one.outcome) GTEST_SKIP() << skip_reason(one.outcome);
    ASSERT_TRUE(one.outcome->run.stopped) << log_tail(one.logs);
    const std::int64_t rows_one = count_rows(*s, "SELECT COUNT(*) FROM process");

    const ScanRun two = run_scan(*s, "72", {.hold_manifest_notice = true});
    ASSERT_TRUE(two.outcome && two.outcome->run.stopped)
        << log_tail(two.logs);
    const std::int64_t rows_two = count_rows(*s, "SELECT COUNT(*) FROM process");

    // ---- Scan 1: every kind asked for, in order.
    {
        SCOPED_TRACE("scan 1");
        expect_part_order(one.sent.parts);
        for (const char* file : {"extension-0.ndjson.gz", "process-0.ndjson.gz", "process-1.ndjson.gz",
                                 "account-0.ndjson.gz", "memscan-0.ndjson.gz"})
            EXPECT_THAT(one.sent.parts, ::testing::Contains(file));
        // process-0 closes at the line that takes it past 1 MiB.
        if (one.sent.part_text.contains("process-0.ndjson.gz")) {
            const auto lines = split_lines(one.sent.part_text.at("process-0.ndjson.gz"));
            ASSERT_GE(lines.size(), 1u);
            std::size_t before_last = 0;
            for (std::size_t i = 0; i + 1 < lines.size(); ++i) before_last += lines[i].size() + 1;
            EXPECT_LE(before_last, SCAN_PART_LIMIT);
            EXPECT_GT(before_last + lines.back().size() + 1, SCAN_PART_LIMIT);
        }
        const auto pids = pids_of(one.sent.lines("process"));
        EXPECT_TRUE(pids.contains(host.first.pid()) && pids.contains(host.second.pid())) << "a sleeper is missing";
        expect_manifest(one);
        ASSERT_TRUE(one.rows_at_manifest) << "the manifest's notice was never held";
        EXPECT_EQ(*one.rows_at_manifest, 0) << "rows written before the manifest was delivered";
        EXPECT_EQ(rows_one, static_cast<std::int64_t>(one.sent.lines("process").size()));
    }

    // ---- The image: the helper's region, named by its SHA-256, with its MD5.
    {
        SCOPED_TRACE("images");
        ASSERT_FALSE(one.sent.images.empty()) << "no image PUT";
        for (auto& image : one.sent.images) {
            const std::string target = image["target"];
            const std::string bytes = body_of(image);
            const std::string sha = multi_hasher::sha256_hex(bytes);
            EXPECT_EQ(target, "/storage/memscans/" + sha + ".mem");
            const auto md5 = multi_hasher::md5_digest(bytes);
            const std::string md5_b64 =
                support::base64_encode(std::string_view(reinterpret_cast<const char*>(md5.data()), md5.size()));
            std::vector<std::string> own;
            for (auto& name : header_names(image))
                if (!protocol_header(name)) own.push_back(name);
            EXPECT_THAT(own, ElementsAre("content-md5")) << target;
            EXPECT_EQ(header(image, "content-md5"), md5_b64) << target;
        }
        EXPECT_EQ(helper_image_problem(one.sent, host), "");
    }

    // ---- Scan 2: only what is new.
    {
        SCOPED_TRACE("scan 2");
        expect_part_order(two.sent.parts);
        std::set<std::string> first_keys;
        for (auto& line : one.sent.lines("process")) first_keys.insert(finding_key(line));
        for (auto& line : two.sent.lines("process"))
            EXPECT_FALSE(first_keys.contains(finding_key(line))) << "sent again: " << finding_key(line);
        EXPECT_FALSE(two.sent.has_kind("account"));
        // No memory finding of scan 1 goes again. Tests running beside this
        // one may inject regions between the scans (the same bytes as the
        // helper's): only such newcomers may go, and without them no image
        // is asked for.
        std::set<std::string> first_findings;
        for (auto& line : one.sent.lines("memscan")) first_findings.insert(finding_key(line));
        const auto new_findings = two.sent.lines("memscan");
        for (auto& line : new_findings)
            EXPECT_FALSE(first_findings.contains(finding_key(line))) << "sent again: " << finding_key(line);
        ASSERT_EQ(two.sent.image_address_requests.size(), 1u);
        if (new_findings.empty()) {
            EXPECT_TRUE(two.sent.images.empty()) << "an image went again";
            EXPECT_EQ(body_of(two.sent.image_address_requests[0]), "[]");
        } else {
            EXPECT_LE(two.sent.images.size(), new_findings.size());
        }
        expect_manifest(two);
        ASSERT_TRUE(two.rows_at_manifest) << "the manifest's notice was never held";
        EXPECT_EQ(*two.rows_at_manifest, rows_one) << "rows written before the manifest was delivered";
        EXPECT_EQ(rows_two - rows_one, static_cast<std::int64_t>(two.sent.lines("process").size()));
    }
}

// A required part that storage refuses ends the scan with nothing recorded;
// a kill while storage stalls records nothing either. Each time the next
// scan sends the same findings again.
TEST(AgentScan, AFailedRequiredPartOrAKillRecordsNothingAndTheNextScanSendsAgain) {
    if (!is_root()) GTEST_SKIP() << SERVICE_SKIP_TEXT;
    ScanHost host;
    if (const auto why = host.ready(); !why.empty()) GTEST_SKIP() << why;
    auto s = scan_scene();
    const auto starts_before = process_starts();

    // ---- Storage answers 500 for process-0 at every address.
    const ScanRun refused = run_scan(
        *s, "81",
        {.storage_defaults = json::array(
             {{{"method", "PUT"}, {"path_prefix", "/storage/process-0.ndjson.gz/"}, {"status", 500}}})});
    if (!refused.outcome) GTEST_SKIP() << skip_reason(refused.outcome);
    {
        SCOPED_TRACE("storage 500 for process-0");
        ASSERT_TRUE(refused.outcome->run.stopped) << log_tail(refused.logs);
        const auto unable = refused.logs.find("Unable to send process-0.ndjson.gz: Exhausted all upload URL options");
        const auto required =
            refused.logs.find(std::string("process-0.ndjson.gz is a required file, aborting scan: ") + SCAN_ID);
        ASSERT_NE(unable, std::string::npos) << refused.logs;
        ASSERT_NE(required, std::string::npos) << refused.logs;
        EXPECT_LT(unable, required);
        EXPECT_THAT(refused.logs,
                    HasSubstr("An error occurred and inspection ended: Unable to upload scan results: Could not upload "
                              "required file process-0.ndjson.gz: Exhausted all upload URL options"));
        EXPECT_FALSE(refused.sent.manifest) << "a manifest went out";
        EXPECT_TRUE(refused.sent.images.empty());
        EXPECT_THAT(refused.sent.parts, Not(::testing::Contains("process-1.ndjson.gz")));
        EXPECT_EQ(count_rows(*s, "SELECT COUNT(*) FROM process"), 0);
        EXPECT_EQ(count_rows(*s, "SELECT COUNT(*) FROM module"), 0);
    }

    // ---- Storage stalls on module-0; the agent is killed there.
    const ScanRun killed = run_scan(
        *s, "82",
        {.storage_defaults = json::array(
             {{{"method", "PUT"}, {"path_prefix", "/storage/module-0.ndjson.gz/"}, {"hold", "never"}}}),
         .stop_at = "Attempting to upload module-0.ndjson.gz",
         .linger = std::chrono::milliseconds(2000)});
    {
        SCOPED_TRACE("killed while storage stalls on module-0");
        ASSERT_TRUE(killed.outcome && killed.outcome->run.stopped)
            << log_tail(killed.logs);
        EXPECT_TRUE(killed.sent.part_text.contains("module-0.ndjson.gz")) << "module-0 never reached storage";
        EXPECT_THAT(killed.logs, Not(HasSubstr("Successfully uploaded module-0")));
        EXPECT_FALSE(killed.sent.manifest);
        // The processes storage refused went again.
        const auto starts_after = process_starts();
        std::set<std::string> sent_again;
        for (auto& line : killed.sent.lines("process")) sent_again.insert(finding_key(line));
        for (auto& line : split_lines(refused.sent.part_text.count("process-0.ndjson.gz")
                                          ? refused.sent.part_text.at("process-0.ndjson.gz")
                                          : std::string())) {
            const json value = json::parse(line, nullptr, false);
            const long pid = value.value("pid", -1L);
            const auto before = starts_before.find(pid), after = starts_after.find(pid);
            if (before == starts_before.end() || after == starts_after.end() || before->second != after->second)
                continue;  // not the same process all along
            EXPECT_TRUE(sent_again.contains(finding_key(value))) << "not sent again: " << finding_key(value);
        }
        EXPECT_EQ(count_rows(*s, "SELECT COUNT(*) FROM process"), 0) << "a row of the killed scan";
        EXPECT_EQ(count_rows(*s, "SELECT COUNT(*) FROM module"), 0) << "a row of the killed scan";
        EXPECT_GT(count_rows(*s, "SELECT COUNT(*) FROM memscan_temp WHERE pid = " + std::to_string(host.helper.pid())),
                  0)
            << "the helper's finding left memscan_temp";
    }

    // ---- After a restart: both sleepers, the injected finding and its image.
    const ScanRun next = run_scan(*s, "83", {});
    {
        SCOPED_TRACE("the scan after the restart");
        ASSERT_TRUE(next.outcome && next.outcome->run.stopped)
            << log_tail(next.logs);
        const auto pids = pids_of(next.sent.lines("process"));
        EXPECT_TRUE(pids.contains(host.first.pid())) << "the first sleeper was not sent";
        EXPECT_TRUE(pids.contains(host.second.pid())) << "the second sleeper was not sent";
        EXPECT_EQ(helper_image_problem(next.sent, host), "");
        EXPECT_TRUE(next.sent.manifest);
    }
}

// A Stop during the survey (a 409 to the scan's first report): the hand-shake
// still announces the results, reads the Stop and ends the scan.
TEST(AgentScan, AStopDuringTheSurveyEndsTheScanWithoutUploadOrRows) {
    if (!is_root()) GTEST_SKIP() << SERVICE_SKIP_TEXT;
    auto s = scan_scene();
    json script = json::array({jobs_reply(json::array({scan_job("91")}), own_version()),
                               {{"method", "POST"}, {"path", PROGRESS}, {"status", 409}, {"body", progress_with_extension()}}});
    s->serve(script, scan_defaults(), progress_with_extension());
    const auto o = run_service_until(*s, "Cannot wait for upload authorization", std::chrono::milliseconds(2500),
                                     std::chrono::seconds(90));
    if (!o) GTEST_SKIP() << SERVICE_SKIP_TEXT;
    const std::string logs = s->scene.logs();
    ASSERT_TRUE(o->run.stopped) << logs;
    const auto stopped = logs.find("Signal received to stop in-progress inspection");
    ASSERT_NE(stopped, std::string::npos) << logs;
    EXPECT_THAT(lines_with(logs, "Signal received to stop in-progress inspection").front(), HasSubstr("ERROR"));
    EXPECT_EQ(lines_with(logs, "Received signal from inspection worker: ReadyToUpload").size(), 1u) << logs;
    EXPECT_EQ(lines_with(logs, "Received signal from inspection worker: Finished").size(), 1u) << logs;
    const auto ready = logs.find("Received signal from inspection worker: ReadyToUpload");
    const auto finished = logs.find("Received signal from inspection worker: Finished");
    EXPECT_LT(stopped, ready);
    EXPECT_LT(ready, finished);
    EXPECT_THAT(logs, HasSubstr("Received the stop signal, aborting scan"));
    for (auto& r : s->scene.server->requests()) {
        const std::string target = r["target"];
        EXPECT_FALSE(target.starts_with("/storage/") || target == UPLOAD_URL || target == IMAGE_URLS ||
                     target == UPLOAD_DONE)
            << "an upload request: " << target;
    }
    EXPECT_EQ(count_rows(*s, "SELECT COUNT(*) FROM process"), 0);
}

// The response job's completion body with the times masked.
std::string mask_times(std::string body) {
    for (const std::string key : {"\"timestamp\":\"", "\"startedOn\":\"", "\"endedOn\":\"", "\"eventTime\":\""}) {
        for (auto at = body.find(key); at != std::string::npos; at = body.find(key, at + 1)) {
            const auto from = at + key.size();
            const auto to = body.find('"', from);
            if (to == std::string::npos) break;
            body.replace(from, to - from, "@TIME@");
        }
    }
    return body;
}

std::string scan_fixture(const std::string& name) { return slurp(fs::path(ZORV_E2E_DATA_DIR) / "scan" / name); }

json response_job(const std::string& id, const std::string& script) {
    return {{"type", "response"}, {"id", id}, {"extensionVersion", {{"body", support::base64_encode(script)}}}};
}

// Two response jobs: one posts its result, one whose script raises an error
// posts its failure the same way (never as a failed job).
TEST(AgentResponse, TheRunsResultIsPostedAsTheJobsCompletion) {
    if (!is_root()) GTEST_SKIP() << SERVICE_SKIP_TEXT;
    const std::string script = scan_fixture("response.lua");
    const std::string failing = "zorv.out(\"before\")\nerror(\"boom\")\n";
    auto s = scan_scene();
    s->serve(json::array({jobs_reply(json::array({response_job("r-1", script)}), own_version()),
                          jobs_reply(json::array({response_job("r-2", failing)}), own_version())}));
    const auto o = run_service_until(*s, "Completed response job r-2", std::chrono::milliseconds(1500),
                                     std::chrono::seconds(60));
    if (!o) GTEST_SKIP() << SERVICE_SKIP_TEXT;
    const std::string logs = s->scene.logs();
    ASSERT_TRUE(o->run.stopped) << logs;

    std::map<std::string, json> completions;
    for (auto& r : s->requests(COMPLETE_JOB)) {
        const auto job = header(r, "job").value_or("<none>");
        EXPECT_FALSE(completions.contains(job)) << "job " << job << " completed twice";
        completions[job] = r;
    }
    ASSERT_TRUE(completions.contains("r-1")) << logs;
    ASSERT_TRUE(completions.contains("r-2")) << logs;
    EXPECT_TRUE(s->requests(FAIL_JOB).empty());

    const json& done = completions["r-1"];
    EXPECT_EQ(own_headers(done),
              (std::vector<std::string>{"authorization: agent " + std::string(RIG_AGENT_ID),
                                        "content-type: application/json", "job: r-1", "version: 2.2.1"}));
    std::string golden = scan_fixture("response_complete.json");
    if (!golden.empty() && golden.back() == '\n') golden.pop_back();
    EXPECT_EQ(mask_times(body_of(done)), golden);
    // The golden's digest is the fixture's, as sha256sum gives it.
    const auto sum = support::run_command({"sha256sum", (fs::path(ZORV_E2E_DATA_DIR) / "scan" / "response.lua").native()});
    ASSERT_TRUE(sum && sum->out.size() >= 64);
    EXPECT_THAT(golden, HasSubstr("\"hash\":\"" + sum->out.substr(0, 64) + "\""));

    const json failed = json::parse(body_of(completions["r-2"]), nullptr, false);
    ASSERT_TRUE(failed.is_object()) << body_of(completions["r-2"]);
    EXPECT_EQ(failed["success"], false);
    ASSERT_TRUE(failed["output"].is_array() && !failed["output"].empty());
    EXPECT_THAT(failed["output"].back().value("entry", ""), HasSubstr("boom"));
    EXPECT_EQ(failed["body"], support::base64_encode(failing));

    EXPECT_EQ(lines_with(logs, "Response action complete").size(), 2u) << logs;
}

}  // namespace
