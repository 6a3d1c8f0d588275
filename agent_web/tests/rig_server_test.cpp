// The loopback server of the rig: default replies, arrival times and
// closing replies, as the end-to-end tests rely on them.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agent_web/modern.hpp"
#include "support/testing/expected_matchers.hpp"
#include "rig.hpp"

using agent_web::modern::WebClient;
using nlohmann::json;
using support::testing::IsOk;

namespace {

// Status and body of a GET (or POST when `post`), or (-1, error) when it failed.
std::pair<int, std::string> fetch(WebClient& client, const std::string& url, bool post = false) {
    auto r = post ? client.post(url, "{}") : client.get(url);
    if (!r) return {-1, r.error().display()};
    return {r->status, r->body};
}

}  // namespace

TEST(RigServer, DefaultRepliesAnswerOnceTheScriptIsUsedUp) {
    rig::Server server({.script = json::array({{{"path", "/a"}, {"status", 500}, {"body", "scripted"}}}),
                        .defaults = json::array({
                            {{"method", "POST"}, {"path", "/a"}, {"status", 201}, {"body", "post default"}},
                            {{"path", "/a"}, {"status", 202}, {"body", "default"}},
                            {{"path", "/a"}, {"status", 203}, {"body", "shadowed"}},
                        })});
    WebClient client;
    using Reply = std::pair<int, std::string>;
    EXPECT_EQ(fetch(client, server.url("/a")), Reply(500, "scripted"));
    EXPECT_EQ(fetch(client, server.url("/a")), Reply(202, "default"));
    EXPECT_EQ(fetch(client, server.url("/a")), Reply(202, "default")) << "a default is never used up";
    EXPECT_EQ(fetch(client, server.url("/a"), true), Reply(201, "post default")) << "matched by method too";
    EXPECT_EQ(fetch(client, server.url("/other")), Reply(200, "ok")) << "no default for the path";
}

TEST(RigServer, EachRequestCarriesItsArrivalOnTheMonotonicClock) {
    rig::Server server;
    WebClient client;
    const auto seconds = [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
    const double before = seconds();
    ASSERT_THAT(client.get(server.url("/1")), IsOk());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_THAT(client.get(server.url("/2")), IsOk());
    const double after = seconds();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const double first = requests[0]["time"], second = requests[1]["time"];
    EXPECT_LE(before, first);
    EXPECT_LE(second, after);
    EXPECT_GE(second - first, 0.3);
}

// libcurl keeps a connection for the next request unless the reply closes it.
TEST(RigServer, AReplyWithConnectionCloseEndsItsConnection) {
    rig::Server server({.script = json::array({
                            {{"path", "/kept"}},
                            {{"path", "/closing"}, {"headers", {{"Connection", "close"}}}},
                        })});
    WebClient client;
    for (const char* path : {"/kept", "/after-kept", "/closing", "/after-closing"})
        ASSERT_THAT(client.get(server.url(path)), IsOk()) << path;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0]["conn"], requests[1]["conn"]);
    EXPECT_EQ(requests[1]["conn"], requests[2]["conn"]);
    EXPECT_NE(requests[2]["conn"], requests[3]["conn"]);
}
