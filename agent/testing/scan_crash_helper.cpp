// Scanner for the scan crash test: opens the database given on the command
// line as the service does (leftover account and event rows cleared), fills a
// fixed synthetic survey (processes, modules, drivers, autostarts, artifacts,
// connections, accounts in user_temp, memory findings with known images in
// memscan_temp) and runs the scan's save, upload, record and merge against
// the server at <api-url>, as a differential scan. Each step is reported on
// standard output, one line each:
//   ready               the store is open and the temp tables are ready
//   surveyed            the survey's findings are in place
//   log <message>       a line of the scan (info and above, and the upload
//                       and merge debug lines)
//   signal <signal>     a signal the scan sent the loop
//   done                the scan is over
//   scan_crash_helper <database> <api-url> <bin-dir>
// <bin-dir> holds the fake `hostname` the client and the host description run.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "agent/api/api_client.hpp"
#include "agent/db/database.hpp"
#include "agent/flow/agent_flow.hpp"
#include "agent/flow/nodes.hpp"
#include "agent/jobs/scan_upload.hpp"
#include "agent/survey/context.hpp"
#include "agent_types/db/client.hpp"
#include "agent_types/survey/temp_rows.hpp"
#include "multi_hasher/multi_hasher.hpp"
#include "support/base64.hpp"
#include "support/testing/test_support.hpp"

namespace {

namespace client = agent_types::db::client;
namespace survey = agent_types::survey;
using agent_types::db::Statement;
using agent_types::db::StoreResult;

// One line, out at once (the test reads each as it comes).
void report(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

[[noreturn]] void die(const std::string& what) {
    report("fail " + what);
    std::_Exit(1);
}

support::UtcTime started(std::uint32_t pid) { return support::UtcTime::from_unix(1'700'000'000 + pid, 0); }
std::string sha_of(const std::string& what) { return multi_hasher::sha256_hex(what); }

// The images of the memory findings: one per pid.
std::string image_of(std::uint32_t pid) { return std::string(8192, static_cast<char>('a' + pid % 26)) + std::to_string(pid); }

constexpr std::uint32_t kFirstPid = 1001;
constexpr std::uint32_t kProcesses = 8;

survey::results::SurveyOutput fill(survey::results::SurveyOutput out) {
    for (std::uint32_t pid = kFirstPid; pid < kFirstPid + kProcesses; ++pid) {
        auto p = survey::process::SurveyProcess::create();
        p.process.pid = pid;
        p.process.path = "/usr/bin/worker" + std::to_string(pid);
        p.process.started = started(pid);
        p.hashes.sha256 = sha_of("process " + std::to_string(pid));
        out.processes.push_back(std::move(p));
    }
    const std::vector<std::vector<std::uint32_t>> module_pids = {{1001, 1002, 1003}, {1004, 1005}, {1006}};
    for (std::size_t k = 0; k < module_pids.size(); ++k) {
        survey::module::SurveyModule m;
        m.entry.path = "/usr/lib/libcrash" + std::to_string(k) + ".so";
        m.hashes.sha256 = sha_of("module " + std::to_string(k));
        for (auto pid : module_pids[k]) {
            m.pids.insert(pid);
            m.start_times[pid] = started(pid);
        }
        out.modules.push_back(std::move(m));
    }
    for (int k = 0; k < 2; ++k) {
        const std::string n = std::to_string(k);
        survey::driver::SurveyDriver d;
        d.entry.path = "/lib/modules/crash" + n + ".ko";
        d.hashes.sha256 = sha_of("driver " + n);
        out.drivers.push_back(std::move(d));
        survey::autostart::SurveyAutoStart a;
        a.entry.path = "/etc/init.d/crash" + n;
        a.entry.kind = "initd";
        a.hashes.sha256 = sha_of("autostart " + n);
        out.autostarts.push_back(std::move(a));
        survey::artifact::SurveyArtifact f;
        f.entry.path = "/root/.bash_history" + n;
        f.entry.kind = "history";
        f.hashes.sha256 = sha_of("artifact " + n);
        out.artifacts.push_back(std::move(f));
        survey::connection::ConnectionItem c;
        c.localAddr = "10.0.0.5";
        c.localPort = 40000;
        c.remoteAddr = "192.0.2.7";
        c.remotePort = static_cast<std::uint16_t>(8000 + k);
        c.path = "/usr/bin/worker1001";
        out.connections.push_back(std::move(c));
    }
    return out;
}

StoreResult<void> fill_temp_tables(const agent_types::db::DbHandle& db) {
    if (auto made = client::create_temp_tables(db); !made) return made;
    if (auto users = client::stream_in(db, survey::user::insert_temp_sql(),
                                       [](Statement& st) -> StoreResult<void> {
                                           for (const char* name : {"alice", "bob", "carol"}) {
                                               auto u = survey::user::UserItem::create();
                                               u.name = name;
                                               u.accountId = std::string("crash-") + name;
                                               u.uid = std::string("uid-") + name;
                                               if (auto r = survey::user::insert_temp_user(u, st); !r) return r;
                                           }
                                           return {};
                                       });
        !users) {
        return users;
    }
    return client::stream_in(db, survey::memscan::insert_temp_sql(), [](Statement& st) -> StoreResult<void> {
        for (std::uint32_t pid : {1002u, 1007u}) {
            survey::memscan::SurveyMemScan m;
            m.pid = pid;
            m.bytes = support::base64_encode(image_of(pid));
            m.method = survey::MemscanMethod::BinaryHeader;
            m.started = started(pid);
            m.hashes.sha256 = multi_hasher::sha256_hex(image_of(pid));
            if (auto r = survey::memscan::insert_temp_memscan(m, st); !r) return r;
        }
        return {};
    });
}

bool reported_line(const support::testing::CapturedRecord& r) {
    if (r.level <= support::log::Level::Info) return true;
    return r.message.starts_with("Attempting to upload") || r.message == "Merging temporary data";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: scan_crash_helper <database> <api-url> <bin-dir>\n");
        return 2;
    }
    support::testing::CaptureLog log(
        [](const support::testing::CapturedRecord& r) {
            if (reported_line(r)) report("log " + r.message);
        },
        support::log::Level::Debug);

    agent::db::DatabaseOptions options;
    options.database_path = argv[1];
    options.log_directory = options.database_path.parent_path();
    auto db = agent::db::open_database(std::move(options));
    if (!db) die("open: " + db.error().display());
    // As the service starts.
    if (auto made = client::create_temp_tables(db->handle()); !made) die("temp tables: " + made.error().display());
    if (auto cleared = client::clear_leftover_temp_rows(db->handle()); !cleared) {
        die("clear: " + cleared.error().display());
    }
    report("ready");

    support::HostRoot root;
    root.search_path = argv[3];
    agent::config::AgentConfig config;
    config.agent_id = "5c1a55e5-crash";
    config.options.api_url = argv[2];
    auto api_client = agent::api::ApiClient::create(config, std::nullopt, root);
    if (!api_client) die("client: " + api_client.error().display());
    auto api = std::make_shared<agent::flow::SharedApi>(std::move(*api_client));

    if (auto filled = fill_temp_tables(db->handle()); !filled) die("survey: " + filled.error().display());
    agent::survey::SurveyContext context(config, db->handle(), std::nullopt, root);
    context.survey = fill(std::move(context.survey));
    report("surveyed");

    agent::flow::NodeHub hub;
    const std::optional<agent::flow::NodeLink> link = agent::flow::new_link(hub.registry(), 1);
    agent::jobs::scan::upload_and_record(
        std::move(context),
        agent::jobs::scan::UploadJob{.authenticator = "crash-auth", .scan_id = "crash-scan", .differential = true, .api = api},
        link);
    while (auto signal = hub.try_receive()) report("signal " + signal->debug());
    report("done");
    return 0;
}
