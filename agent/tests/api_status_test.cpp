/*
 * Runs the API status probe against a loopback server with scripted replies and checks which of
 * three results comes back: true, false or an error. probe_status supplies the fixed
 * configuration, the shared fake host and short time limits, so a test gives just the address and
 * perhaps a proxy. The server's request log then shows what was really sent. The last test puts
 * the same probe behind verify_api_url to see which addresses that function tries and what it
 * returns.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent/api/api_status.hpp"
#include "agent/config/verify_api_url.hpp"
#include "agent/tests/api_test_util.hpp"
#include "agent_web/tests/rig.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/text.hpp"

namespace agent::api {
namespace {

using nlohmann::json;
using support::testing::IsErr;
using support::testing::IsOkAnd;
using test_util::config_for;
using test_util::FakeHost;

// Built on first use and then shared by the tests, so the fake `hostname` script is written once
// and stays in place until the process ends.
const FakeHost& status_host() {
    static FakeHost host;
    return host;
}

std::expected<bool, support::BoxedError> probe_status(std::string_view candidate,
                                                      const std::optional<std::string>& proxy = std::nullopt) {
    return check_api_status(config_for(std::nullopt), candidate, proxy, status_host().root(), rig::short_limits());
}

// Takes its own copy of the fields and sets the method and path in it, replacing values a caller
// may have put there.
json status_reply(json fields) {
    fields["method"] = "GET";
    fields["path"] = "/api/status";
    return fields;
}

TEST(ApiStatus, RepliesTable) {
    struct Case {
        const char* name;
        json reply;
        std::optional<bool> expected;  // absent: a failure
    };
    // An answer is true for a 401, or for a 200 whose body parses as JSON. The 404 and 500 bodies
    // are valid JSON too, so these rows show that the body alone does not decide. The `action`
    // rows give no usable reply and must end as errors, not as false.
    const std::vector<Case> cases = {
        {"200 json", {{"status", 200}, {"body", R"({"status":"ok"})"}}, true},
        {"200 not json", {{"status", 200}, {"body", "not json"}}, false},
        {"200 empty", {{"status", 200}, {"body", ""}}, false},
        {"401", {{"status", 401}, {"body", "no"}}, true},
        {"404", {{"status", 404}, {"body", R"({"a":1})"}}, false},
        {"302", {{"status", 302}, {"headers", {{"Location", "/api/elsewhere"}}}, {"body", "{}"}}, false},
        {"500", {{"status", 500}, {"body", "{}"}}, false},
        {"stall", {{"action", "stall_before"}}, std::nullopt},
        {"endless", {{"action", "endless"}}, std::nullopt},
        {"drop", {{"action", "drop"}}, std::nullopt},
        {"garbage", {{"action", "garbage"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        rig::Server server({.script = json::array({status_reply(c.reply)})});
        const auto started = std::chrono::steady_clock::now();
        const auto answer = probe_status(server.url(""));
        // The stalled and endless replies would hold the probe open without its time limits. The
        // bound is generous so that a slow machine does not fail the test.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << c.name;
        if (c.expected) {
            EXPECT_THAT(answer, IsOkAnd(*c.expected)) << c.name;
        } else {
            EXPECT_THAT(answer, IsErr()) << c.name;
        }
        // Rows with an `action` carry no status and are left out of this count.
        if (c.reply.contains("status")) {
            // One request, redirects not followed.
            EXPECT_EQ(server.requests().size(), 1u) << c.name;
        }
    }
    // A port picked as free should have no listener, so the connection itself fails.
    EXPECT_THAT(probe_status("http://127.0.0.1:" + std::to_string(rig::free_port())), IsErr());
}

TEST(ApiStatus, SendsOneGetWithOnlyTheVersionHeader) {
    rig::Server server({.script = json::array({status_reply({{"status", 401}})})});
    ASSERT_THAT(probe_status(server.url("")), IsOkAnd(true));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "GET");
    EXPECT_EQ(requests[0]["target"], "/api/status");
    std::vector<std::pair<std::string, std::string>> headers;
    // Header names are case-insensitive, so they are lowered before comparing. Order is kept, and
    // because whole lists are compared, an added header such as user-agent fails the test.
    for (const auto& h : requests[0]["headers"]) headers.emplace_back(support::to_lower(h[0].get<std::string>()), h[1]);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"host", "127.0.0.1:" + std::to_string(server.port())}, {"version", "2.2.1"}};
    EXPECT_EQ(headers, expected);
}

TEST(ApiStatus, CandidateAndPathArePlainlyJoined) {
    rig::Server server;
    // The slash that ends the candidate and the one that starts the path both stay, giving
    // /base//api/status.
    ASSERT_THAT(probe_status(server.url("/base/")), IsOkAnd(false));  // 200 "ok" is no JSON
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["target"], "/base//api/status");
}

TEST(ApiStatus, GoesThroughTheGivenProxy) {
    rig::Server server({.script = json::array({status_reply({{"status", 401}})})});
    rig::Tinyproxy proxy;
    EXPECT_THAT(probe_status(server.url(""), "127.0.0.1:" + std::to_string(proxy.port())), IsOkAnd(true));
    // The server would give the same answer to a direct request, so the proxy's own log is what
    // proves the route taken.
    EXPECT_NE(proxy.log().find("/api/status"), std::string::npos);
}

// The real probe behind the seam: a stalled server costs the short stall
// bound, the https form fails against plain http, and the last form's port
// is no number, so no name is looked up.
TEST(ApiStatus, VerifyStopsAtTheLastProbesFailure) {
    rig::Server server({.script = json::array({status_reply({{"action", "stall_before"}})})});
    std::vector<std::string> probed;
    // Notes each candidate before running the real check, so failed attempts are counted as well.
    // It holds `probed` by reference and is used again for the second server below.
    const config::StatusProbe probe = [&](const config::AgentConfig& config, std::string_view candidate,
                                          const std::optional<std::string>& proxy) {
        probed.emplace_back(candidate);
        return check_api_status(config, candidate, proxy, status_host().root(), rig::short_limits());
    };
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THAT(config::verify_api_url(config_for(std::nullopt), server.url("/"), std::nullopt, probe), IsErr());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    ASSERT_EQ(probed.size(), 3u);
    // The slash that ended the address given is gone in the first candidate.
    EXPECT_EQ(probed[0], server.url(""));

    rig::Server answering({.script = json::array({status_reply({{"status", 200}, {"body", "{}"}})})});
    const std::string typed = " " + answering.url("/") + " ";
    // The accepted address comes back exactly as typed, with its spaces and final slash.
    EXPECT_THAT(config::verify_api_url(config_for(std::nullopt), typed, std::nullopt, probe), IsOkAnd(typed));
}

}  // namespace
}  // namespace agent::api
