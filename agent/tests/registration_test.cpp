// The registration at start-up: the request the server receives, and what a
// copy of the agent started beside the running service removes of itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/config/exe_path.hpp"
#include "agent/registration.hpp"
#include "agent/tests/api_test_util.hpp"
#include "agent_types/host_info.hpp"
#include "agent_web/tests/rig.hpp"
#include "platforms/linux/tests/install_fixture.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/testing/test_support.hpp"
#include "support/text.hpp"

namespace agent::registration {
namespace {

namespace fs = std::filesystem;
using install_testing::FakeCommand;
using support::log::Level;
using support::testing::CaptureLog;
using support::testing::IsOkAnd;
using testing::ElementsAre;
using testing::Pair;

// These are paths as the fake host sees them. RegistrationHost::path work goes through
// host.path(), which places them below the fixture's root, so the real /opt and /home stay
// untouched.
constexpr const char* SERVICE_EXE = "/opt/quelnor/agent/agent.exe";
constexpr const char* SERVICE_DB = "/opt/quelnor/agent/data.db";
constexpr const char* COPY_EXE = "/home/user/copy/agent.exe";
constexpr const char* COPY_DB = "/home/user/copy/data.db";
// The ExecStart line names SERVICE_EXE, which lies in another folder than COPY_EXE. Tests that
// swap this unit for one without that difference expect the copy's files to stay.
constexpr const char* SERVICE_UNIT = "[Unit]\nDescription=ZORV Agent\n\n[Service]\n"
                                     "ExecStart=/opt/quelnor/agent/agent.exe --service\n";
// The "Active: active (running)" line is what turns the copy into a duplicate. INACTIVE below lets
// the same host register as an ordinary agent.
constexpr const char* ACTIVE_RUNNING = "\xe2\x97\x8f ZORVAgent.service - ZORV Agent\n"
                                       "     Active: active (running) since Sun 2026-12-13 10:00:00 UTC\n";
constexpr const char* INACTIVE = "     Active: inactive (dead)\n";
// The same text is expected in the log and in the "error" member of the request, so both are
// compared with this one constant.
constexpr const char* DUPLICATE_TEXT = "DIZ Oruzi already installed and running";

// A host with systemd, the installed service in /opt/quelnor/agent and a copy
// of the agent (the running program) with its database in /home/user/copy.
// Host name domain, operating system and route are fakes, so the request's
// host description is fixed but for the machine's own host name.
class RegistrationHost {
public:
    // By default the service runs, so a test that passes no status gets the duplicate case. Tests
    // of the ordinary registration pass INACTIVE instead.
    explicit RegistrationHost(const std::string& systemctl_status = ACTIVE_RUNNING) {
        host.init_systems({"systemctl"});
        systemctl(systemctl_status);
        host.command("hostname", {0, "", "box.corp.example\n"});
        host.command("uname", {0, "", "x86_64\n"});
        host.command("ip", {0, "", "local 127.0.0.1 dev lo table local src 127.0.0.1 uid 0\n    cache <local>\n"});
        write("/etc/os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
        // Each file holds its own path as text. Only its presence matters to the tests, which look
        // at it through files_left().
        for (const char* file : {SERVICE_EXE, SERVICE_DB, COPY_EXE, COPY_DB}) write(file, std::string("file ") + file);
        write("/etc/systemd/system/ZORVAgent.service", SERVICE_UNIT);
        // The running program is given by its path on the host, without the fixture's root in
        // front. The root goes separately into register_at_start, and the log messages name the
        // path in this form.
        config::override_current_exe(fs::path(COPY_EXE));
    }
    // The override lives outside this object, so it has to be taken back here. Otherwise a later
    // test in the same process would still pass for the program in /home/user/copy.
    ~RegistrationHost() { config::override_current_exe(std::nullopt); }
    // There is one override for the whole process, and the destructor clears it. A copied host
    // would clear it at its own end while the first one is still in use.
    RegistrationHost(const RegistrationHost&) = delete;
    RegistrationHost& operator=(const RegistrationHost&) = delete;

    // Only the status query for ZORVAgent gets the given output with exit status 0; other
    // arguments get the fallback with status 1. The constructor calls this first, and a test may
    // call it again to set another status.
    void systemctl(const std::string& status_output) {
        host.command_by_args("systemctl", {{"status ZORVAgent", {0, "", status_output}}}, {1, "unexpected", ""});
    }
    // Takes an absolute host path and creates the missing folders on the way, so a test can place
    // a file such as /etc/systemd/system/ZORVAgent.service without preparing its parents.
    void write(const std::string& host_path, const std::string& text) {
        const fs::path p = host.path(host_path);
        fs::create_directories(p.parent_path());
        // The temporary folder's write() is given a path relative to that folder, so the full path
        // from host.path() is cut back first.
        host.tmp().write(fs::relative(p, host.tmp().path()), text);
    }
    bool exists(const std::string& host_path) const {
        std::error_code ec;
        // The link itself is looked at, not its target, so a dangling link still counts as
        // present. A lookup that fails for a reason other than a missing file also counts as
        // present, so an error cannot pass for a removal.
        return fs::symlink_status(host.path(host_path), ec).type() != fs::file_type::not_found;
    }
    // Which of the four agent files are still there.
    std::vector<bool> files_left() const {
        // The order is service program, service database, copy program, copy database.
        // ALL_FILES_LEFT and COPY_GONE are compared by position and must keep it.
        return {exists(SERVICE_EXE), exists(SERVICE_DB), exists(COPY_EXE), exists(COPY_DB)};
    }

    install_testing::FakeHost host;
};

const std::vector<bool> ALL_FILES_LEFT = {true, true, true, true};
const std::vector<bool> COPY_GONE = {true, true, false, false};

// The values a request is built from: agent_id comes back as "token" and auth as "authenticator"
// in the body. fake_service is on, which by itself makes the request say isInstalled, so the test
// of that member overwrites it.
config::AgentConfig registration_config(std::string api_url) {
    config::AgentConfig c;
    c.agent_id = "5e1f0c2a-77d4-4b8e-9a31-0c6f2d1e8b40";
    c.options.api_url = std::move(api_url);
    c.options.auth = "A";
    c.options.server_key = "K";
    c.options.friendly = "F";
    c.options.no_install = true;
    c.options.fake_service = true;
    return c;
}

// No server is started on the port that free_port() picks, so a request to this URL fails while
// connecting and gets no reply.
std::string refused_url() { return "http://127.0.0.1:" + std::to_string(rig::free_port()); }

// The records of the "agent" target, as (level, message).
std::vector<std::pair<Level, std::string>> agent_records(const CaptureLog& log) {
    // The target must match exactly, so records of targets such as "agent::extensions" are left
    // out. The order of logging is kept, and the tests rely on it.
    std::vector<std::pair<Level, std::string>> out;
    for (const auto& r : log.records())
        if (r.target == "agent") out.emplace_back(r.level, r.message);
    return out;
}

// Unlike agent_records, this looks at every target and puts the target in front of the message. An
// empty result therefore means that no part of the program logged an error.
std::vector<std::string> errors_of(const CaptureLog& log) {
    std::vector<std::string> out;
    for (const auto& r : log.records())
        if (r.level == Level::Error) out.push_back(r.target + ": " + r.message);
    return out;
}

// Names are lower-cased because HTTP header names ignore case, while values stay as sent. A list
// of pairs keeps the order and any repeated header, which a map would lose.
std::vector<std::pair<std::string, std::string>> wire_headers(const nlohmann::json& request) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& h : request["headers"]) out.emplace_back(support::to_lower(h[0].get<std::string>()), h[1]);
    return out;
}

nlohmann::json body_json(const nlohmann::json& request) {
    return nlohmann::json::parse(api::test_util::body_of(request));
}

// The golden file holds a marker where the machine's own host name belongs, since that name is the
// one part the fixture cannot fix. Without a host name the marker becomes an empty string. The
// marker must be in the file: otherwise find() returns npos and replace() throws.
std::string expected_duplicate_body() {
    std::string body = install_testing::golden("registration/duplicate_request.json");
    const auto name = agent_types::system_host_name();
    const std::string host_name = name ? support::to_lower(*name) : std::string();
    const std::string marker = "@HOSTNAME@";
    body.replace(body.find(marker), marker.size(), host_name);
    return body;
}

TEST(StartRegistration, ACopyBesideTheRunningServiceTellsTheServerAndRemovesItself) {
    rig::Server server;
    RegistrationHost reg;
    CaptureLog log;
    EXPECT_THAT(register_at_start(registration_config(server.url("")), reg.host.root()),
                IsOkAnd(StartRegistration::DuplicateRemoved));

    const auto requests = server.requests();
    // An assertion that ends the test, because the lines below index requests[0].
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "POST");
    EXPECT_EQ(requests[0]["target"], "/api/agents/register");
    const std::string body = api::test_util::body_of(requests[0]);
    // The whole list is compared, so an extra header, a missing one or a changed order fails. The
    // content length is worked out from the body that arrived, which ties the header to the bytes
    // really sent.
    EXPECT_EQ(wire_headers(requests[0]),
              (std::vector<std::pair<std::string, std::string>>{
                  {"host", "127.0.0.1:" + std::to_string(server.port())},
                  {"content-type", "application/json"},
                  {"version", "2.2.1"},
                  {"ignoreversioning", "false"},
                  {"content-length", std::to_string(body.size())},
              }));
    // Compared as text and not as parsed JSON, so the order of the members and the spacing count
    // too.
    EXPECT_EQ(body, expected_duplicate_body());

    EXPECT_EQ(reg.files_left(), COPY_GONE);
    // The attempt is logged before the duplicate is reported. Successful removal adds no record of
    // its own under this target.
    EXPECT_THAT(agent_records(log), ElementsAre(Pair(Level::Info, "Attempting to register with API"),
                                                Pair(Level::Error, DUPLICATE_TEXT)));
    EXPECT_THAT(errors_of(log), ElementsAre(std::string("agent: ") + DUPLICATE_TEXT));
}

// The service is running in each case, but its unit does not show that its files are apart from
// the copy's. The result is still DuplicateRemoved, so that value alone does not tell whether
// files are gone.
TEST(StartRegistration, TheServiceOwnFilesAreNeverRemoved) {
    struct Case {
        const char* what;
        std::optional<std::string> unit;  // nothing: the unit path is a folder, unreadable as text
        std::optional<std::string> link;  // a folder link to the copy's folder
    };
    const std::vector<Case> cases = {
        {"no ExecStart", "[Service]\nType=simple\n", {}},
        {"ExecStart=/agent.exe", "[Service]\nExecStart=/agent.exe --service\n", {}},
        {"ExecStart naming the copy", "[Service]\nExecStart=/home/user/copy/agent.exe --service\n", {}},
        {"ExecStart through a link to the copy", "[Service]\nExecStart=/opt/linked/agent.exe --service\n",
         "/opt/linked"},
        {"an unreadable unit", std::nullopt, {}},
    };
    rig::Server server;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RegistrationHost reg;
        const fs::path unit = reg.host.path("/etc/systemd/system/ZORVAgent.service");
        // The constructor has already written a unit file. It goes first so that the last case can
        // put a folder at the same path.
        fs::remove(unit);
        if (c.unit)
            reg.write("/etc/systemd/system/ZORVAgent.service", *c.unit);
        else
            fs::create_directory(unit);
        // The target is relative to the link's own folder: from /opt, "../home/user/copy" leads to
        // the copy's folder inside the fixture. An absolute target would point out of the fixture
        // into the real file system. The path /opt/linked/agent.exe thus differs from COPY_EXE as
        // text but names the same file.
        if (c.link) fs::create_directory_symlink("../home/user/copy", reg.host.path(*c.link));
        CaptureLog log;
        EXPECT_THAT(register_at_start(registration_config(server.url("")), reg.host.root()),
                    IsOkAnd(StartRegistration::DuplicateRemoved));
        EXPECT_EQ(reg.files_left(), ALL_FILES_LEFT);
        // One refusal is logged for each of the two files, program first, after the usual pair of
        // records.
        EXPECT_THAT(agent_records(log),
                    ElementsAre(Pair(Level::Info, "Attempting to register with API"),
                                Pair(Level::Error, DUPLICATE_TEXT),
                                Pair(Level::Error, "Not removing /home/user/copy/agent.exe: it belongs to the "
                                                   "running service"),
                                Pair(Level::Error, "Not removing /home/user/copy/data.db: it belongs to the "
                                                   "running service")));
        // The server is shared by all cases, so the latest request is this case's own. It is told
        // about the duplicate even though no file is removed.
        EXPECT_EQ(body_json(server.requests().back())["error"], DUPLICATE_TEXT);
    }
}

TEST(StartRegistration, OnlyAServiceThatSystemdRunsMakesTheCopyADuplicate) {
    // The filler repeats "(running)" and the service's path but has no "Active:" line, so a search
    // for the bare word would wrongly find a running service. The loop stops at the first whole
    // line that reaches 1048576 bytes.
    std::string megabyte;
    while (megabyte.size() < (1u << 20)) megabyte += "    Process: 4242 ExecStart=/opt/quelnor/agent/agent.exe (running)\n";
    struct Case {
        const char* what;
        std::optional<std::string> status;  // nothing: no systemctl on the host
        bool duplicate;
    };
    const std::vector<Case> cases = {
        {"invalid bytes around the Active line",
         "\xff\xfe ZORVAgent.service\n   Active: active (running) since Sun 2026-12-13 \xc3\x28 10:00:00 UTC\n\xff",
         true},
        {"no Active line", "Unit ZORVAgent.service could not be found.\n", false},
        {"activating", "     Active: activating (auto-restart) since Sun 2026-12-13\n", false},
        {"a megabyte without an Active line", megabyte, false},
        {"no systemctl", std::nullopt, false},
    };
    rig::Server server;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RegistrationHost reg;
        // A given status replaces the one from the constructor. Without one, the host is set up
        // again with an empty list, which takes systemctl away.
        if (c.status)
            reg.systemctl(*c.status);
        else
            reg.host.init_systems({});
        CaptureLog log;
        EXPECT_THAT(register_at_start(registration_config(server.url("")), reg.host.root()),
                    IsOkAnd(c.duplicate ? StartRegistration::DuplicateRemoved : StartRegistration::Continue));
        EXPECT_EQ(reg.files_left(), c.duplicate ? COPY_GONE : ALL_FILES_LEFT);
        // A request is sent in either outcome; the "error" member is what tells a duplicate from
        // an ordinary registration.
        const auto body = body_json(server.requests().back());
        EXPECT_EQ(body.contains("error"), c.duplicate) << body.dump();
        if (!c.duplicate) {
            // An unknown unit or a missing systemctl is an ordinary condition at start-up and must
            // not appear as an error under any target.
            EXPECT_THAT(errors_of(log), testing::IsEmpty());
        }
    }
}

TEST(StartRegistration, IsInstalledFollowsTheServiceOptions) {
    struct Case {
        bool service;
        bool fake_service;
        bool installed;
    };
    rig::Server server;
    RegistrationHost reg(INACTIVE);
    // Either option alone is enough for isInstalled, and with neither the member is false.
    for (const Case& c : {Case{false, false, false}, Case{true, false, true}, Case{false, true, true}}) {
        SCOPED_TRACE(testing::Message() << "--service " << c.service << ", --fake-service " << c.fake_service);
        auto config = registration_config(server.url(""));
        // Both options are set for each case because registration_config turns fake_service on,
        // which would hide the effect of the service option.
        config.options.service = c.service;
        config.options.fake_service = c.fake_service;
        EXPECT_THAT(register_at_start(config, reg.host.root()), IsOkAnd(StartRegistration::Continue));
        const auto body = body_json(server.requests().back());
        EXPECT_EQ(body["isInstalled"], c.installed);
        EXPECT_FALSE(body.contains("error"));
        EXPECT_EQ(body["authenticator"], "A");
    }
    EXPECT_EQ(reg.files_left(), ALL_FILES_LEFT);
}

// One reply has an error status, the other a success status with a body that is not JSON. Both
// leave just the attempt in the log, so a reply counts as registered whatever it says.
TEST(StartRegistration, AnyReplyOfTheServerLetsTheStartGoOn) {
    const nlohmann::json script = nlohmann::json::array({
        {{"method", "POST"}, {"path", "/api/agents/register"}, {"status", 500}, {"body", "{\"error\":\"boom\"}"}},
        {{"method", "POST"}, {"path", "/api/agents/register"}, {"status", 200}, {"body", "<html>not json"}},
    });
    rig::Server server({.script = script});
    RegistrationHost reg(INACTIVE);
    for (int i = 0; i < 2; ++i) {
        CaptureLog log;
        EXPECT_THAT(register_at_start(registration_config(server.url("")), reg.host.root()),
                    IsOkAnd(StartRegistration::Continue));
        EXPECT_THAT(agent_records(log), ElementsAre(Pair(Level::Info, "Attempting to register with API")));
        EXPECT_THAT(errors_of(log), testing::IsEmpty());
    }
    // One request for each round shows that the status 500 did not lead to a second try.
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST(StartRegistration, AFailedRequestIsLoggedAndTheStartGoesOn) {
    const nlohmann::json script = nlohmann::json::array({
        {{"method", "POST"}, {"path", "/api/agents/register"}, {"action", "garbage"}},
        {{"method", "POST"}, {"path", "/api/agents/register"}, {"action", "drop"}},
    });
    rig::Server server({.script = script});
    RegistrationHost reg(INACTIVE);
    // The server's URL comes twice, once for each entry of its script, and the third URL has no
    // server behind it. The three rounds cover an unreadable answer, a closed connection and a
    // refused one.
    for (const std::string& url : {server.url(""), server.url(""), refused_url()}) {
        SCOPED_TRACE(url);
        CaptureLog log;
        EXPECT_THAT(register_at_start(registration_config(url), reg.host.root()),
                    IsOkAnd(StartRegistration::Continue));
        const auto records = agent_records(log);
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[1].first, Level::Error);
        // Only the fixed start is compared, since the rest of the text depends on how the
        // connection failed.
        EXPECT_TRUE(records[1].second.starts_with("Unable to register with the API: Error communicating with API: "))
            << records[1].second;
    }
    EXPECT_EQ(reg.files_left(), ALL_FILES_LEFT);
}

// Removal does not wait for the server's consent: the failed report is logged between the attempt
// and the duplicate text, and the copy's files still go.
TEST(StartRegistration, ADuplicateThatCannotReachTheServerStillRemovesItself) {
    RegistrationHost reg;
    CaptureLog log;
    EXPECT_THAT(register_at_start(registration_config(refused_url()), reg.host.root()),
                IsOkAnd(StartRegistration::DuplicateRemoved));
    const auto records = agent_records(log);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1].first, Level::Error);
    EXPECT_TRUE(records[1].second.starts_with(
        "Unable to inform API an DIZ oruzi is already installed and running: Error communicating with API: "))
        << records[1].second;
    EXPECT_EQ(records[2], std::make_pair(Level::Error, std::string(DUPLICATE_TEXT)));
    EXPECT_EQ(reg.files_left(), COPY_GONE);
}

TEST(StartRegistration, RegistersOverTls) {
    rig::Server server({.cert = rig::pki("leaf-chain.pem"), .key = rig::pki("leaf.key")});
    RegistrationHost reg(INACTIVE);
    CaptureLog log;
    EXPECT_THAT(register_at_start(registration_config(server.url("")), reg.host.root()),
                IsOkAnd(StartRegistration::Continue));
    EXPECT_THAT(errors_of(log), testing::IsEmpty());
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The negotiated protocol is pinned as HTTP/1.1, so an offer of HTTP/2 that the server took up
    // would show here.
    EXPECT_EQ(requests[0]["alpn"], "http/1.1");
    EXPECT_EQ(requests[0]["target"], "/api/agents/register");
    EXPECT_EQ(body_json(requests[0])["token"], "5e1f0c2a-77d4-4b8e-9a31-0c6f2d1e8b40");
}

TEST(StartRegistration, AnApiClientThatCannotBeBuiltStopsTheProgram) {
    // In this style the child process starts the test program anew and runs this test up to the
    // statement, instead of going on from a bare fork. That keeps threads of the parent from
    // mattering. GoogleTest puts the flag back after the test.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    RegistrationHost reg(INACTIVE);
    auto config = registration_config(refused_url());
    config.options.proxy = "[::1]:3128";  // parses, but the web client cannot take it
    // The call must end the process itself with status 70; returning would fail the test. The
    // pattern is anchored at both ends, so the message has to be all that the child writes to
    // stderr.
    EXPECT_EXIT((void)register_at_start(config, reg.host.root()), testing::ExitedWithCode(70),
                "^Cannot create API client: Unable to setup proxy\n$");
}

}  // namespace
}  // namespace agent::registration
