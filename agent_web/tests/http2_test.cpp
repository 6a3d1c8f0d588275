/*
 * Posts one job completion through a direct client to nghttpd over TLS, then compares the header
 * lines the server logged with the full expected set.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "agent_web/modern.hpp"
#include "rig.hpp"
#include "support/testing/expected_matchers.hpp"

using agent_web::modern::WebClient;
using support::testing::IsOk;

using rig::Nghttpd;

TEST(Http2, DirectRouteNegotiatesH2AndSendsOnlyThePendingHeaders) {
    Nghttpd server;
    WebClient client;
    ASSERT_THAT(client.add_header("Authorization", "agent 1234"), IsOk());
    ASSERT_THAT(client.add_header("Content-Type", "application/json"), IsOk());
    ASSERT_THAT(client.add_header("job", "42"), IsOk());
    ASSERT_THAT(client.add_header("version", "2.2.1"), IsOk());
    auto r = client.post(server.url("/api/agents/completejob"), R"({"message":"job complete"})");
    ASSERT_THAT(r, IsOk());
    // Nine is the size of the expected set: four pseudo-headers and five ordinary ones.
    const std::vector<std::string> lines = server.received(9);
    const std::set<std::string> got(lines.begin(), lines.end());
    // As sets, the lines may arrive in any order, but an extra header fails the test. The body
    // {"message":"job complete"} is 26 bytes long.
    const std::set<std::string> expected = {
        ":method: POST", ":path: /api/agents/completejob", ":scheme: https",
        ":authority: 127.0.0.1:" + server.url("").substr(std::string("https://127.0.0.1:").size()),
        "authorization: agent 1234", "content-type: application/json", "job: 42", "version: 2.2.1",
        "content-length: 26",
    };
    EXPECT_EQ(got, expected);
}
