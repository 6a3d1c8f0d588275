/*
 * Checks what a proxied client puts on the wire, by letting the rig's HTTP server play the proxy
 * and comparing its logged request with an exact header list. An https URL shows up there as a
 * CONNECT, a plain http URL as an ordinary request with an absolute target. The key log pair works
 * differently: one test starts this same executable again with a changed environment, and the
 * child makes real TLS requests, direct and through tinyproxy.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "agent_web/modern.hpp"
#include "agent_web/proxy_info.hpp"
#include "rig.hpp"
#include "support/command.hpp"
#include "support/testing/expected_matchers.hpp"

using agent_web::modern::WebClient;
using nlohmann::json;
using support::testing::IsOk;

namespace {
// Keeps order and repeats, so comparing the result with a list also fails on a reordered, doubled
// or additional header.
std::vector<std::pair<std::string, std::string>> headers_of(const json& request) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& h : request["headers"]) out.emplace_back(h[0], h[1]);
    return out;
}
}  // namespace

TEST(ProxyWire, TunnelRequestIsExactlyConnectHostAndCredentials) {
    // The rig server stands in for the proxy and records the CONNECT request.
    rig::Server proxy;
    WebClient client;
    ASSERT_THAT(client.set_proxy({"alice", std::nullopt, "127.0.0.1", static_cast<uint16_t>(proxy.port())}), IsOk());
    // Pending for the request inside the tunnel; the expected list below shows that the proxy must
    // not see it.
    ASSERT_THAT(client.add_header("version", "2.2.1"), IsOk());
    auto r = client.get("https://127.0.0.1:8443/api/status");
    ASSERT_FALSE(r);  // the stand-in refuses the tunnel
    const auto req = proxy.requests().at(0);
    EXPECT_EQ(req["method"], "CONNECT");
    EXPECT_EQ(req["target"], "127.0.0.1:8443");
    EXPECT_EQ(req["version"], "HTTP/1.1");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Host", "127.0.0.1:8443"},
        {"Proxy-Authorization", "Basic YWxpY2U6"},  // "alice:"
    };
    EXPECT_EQ(headers_of(req), expected);
}

TEST(ProxyWire, PlainHttpGoesToTheProxyInAbsoluteForm) {
    rig::Server proxy;
    WebClient client;
    ASSERT_THAT(client.set_proxy({"u", "p", "127.0.0.1", static_cast<uint16_t>(proxy.port())}), IsOk());
    ASSERT_THAT(client.add_header("version", "2.2.1"), IsOk());
    auto r = client.post("http://127.0.0.1:9/api/x", "{}");
    ASSERT_THAT(r, IsOk());
    const auto req = proxy.requests().at(0);
    EXPECT_EQ(req["target"], "http://127.0.0.1:9/api/x");
    // Without a tunnel the proxy receives the request itself, so the pending header and the length
    // of "{}" stand beside the credentials.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Host", "127.0.0.1:9"},
        {"Proxy-Authorization", "Basic dTpw"},  // "u:p"
        {"version", "2.2.1"},
        {"Content-Length", "2"},
    };
    EXPECT_EQ(headers_of(req), expected);
}

// Runs in a child test process started with SSLKEYLOGFILE set (see below).
TEST(KeyLog, ChildRequests) {
    // The parent sets this variable, so an ordinary run of the whole suite skips here.
    const char* url = std::getenv("ZORV_KEYLOG_URL");
    if (url == nullptr) GTEST_SKIP() << "only runs as the child of KeyLog.NoSecretsAreWritten";
    WebClient direct;
    ASSERT_THAT(direct.get(url), IsOk());
    WebClient proxied;
    ASSERT_THAT(proxied.set_proxy({std::nullopt, std::nullopt, "127.0.0.1",
                                   static_cast<uint16_t>(std::atoi(std::getenv("ZORV_KEYLOG_PROXY")))}), IsOk());
    ASSERT_THAT(proxied.get(url), IsOk());
}

TEST(KeyLog, NoSecretsAreWritten) {
    rig::Server server({.cert = rig::pki("leaf-chain.pem"), .key = rig::pki("leaf.key")});
    rig::Tinyproxy proxy;
    support::testing::TempDir dir;
    const auto keylog = dir / "keys.log";
    // The link resolves to the running test executable, which lets the child run a test from the
    // same build.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    // env changes the variables for the child only; this process keeps its own environment.
    auto r = support::run_command({"/usr/bin/env", "SSLKEYLOGFILE=" + keylog.string(),
                                   "SSL_CERT_FILE=" + rig::pki("ca.pem"), "ZORV_KEYLOG_URL=" + server.url("/k"),
                                   "ZORV_KEYLOG_PROXY=" + std::to_string(proxy.port()), self,
                                   "--gtest_filter=KeyLog.ChildRequests"});
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->exit_code(), 0) << r->out;
    // A skipped test or a filter that matches nothing also exits with 0, so only this line proves
    // that the child made its requests.
    EXPECT_NE(r->out.find("[  PASSED  ] 1 test"), std::string::npos) << r->out;
    // The file must not even be created, so an empty one fails too.
    EXPECT_FALSE(std::filesystem::exists(keylog));
}

TEST(ProxyWire, EmptyUserThatIsPresentStillSendsBasicCredentials) {
    // "@host:port" names an empty user: the credentials are ":" and go with the tunnel request.
    rig::Server proxy;
    // The user is present but empty here, unlike std::nullopt, which stands for no user at all.
    auto parsed = agent_web::proxy_info::ProxyInfo::parse("@127.0.0.1:" + std::to_string(proxy.port()));
    ASSERT_THAT(parsed, IsOk());
    WebClient client;
    ASSERT_THAT(client.set_proxy(*parsed), IsOk());
    auto r = client.get("https://127.0.0.1:8443/api/status");
    ASSERT_FALSE(r);
    const auto req = proxy.requests().at(0);
    EXPECT_EQ(req["method"], "CONNECT");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Host", "127.0.0.1:8443"},
        {"Proxy-Authorization", "Basic Og=="},  // ":"
    };
    EXPECT_EQ(headers_of(req), expected);
}

TEST(ProxyWire, SecondProxyReplacesTheFirstAndAFailedOneKeepsTheRoute) {
    rig::Server first;
    rig::Server second;
    WebClient client;
    ASSERT_THAT(client.set_proxy({std::nullopt, std::nullopt, "127.0.0.1", static_cast<uint16_t>(first.port())}),
                IsOk());
    ASSERT_THAT(client.add_header("version", "2.2.1"), IsOk());
    ASSERT_THAT(client.set_proxy({"u", "p", "127.0.0.1", static_cast<uint16_t>(second.port())}), IsOk());
    // The empty host makes this call fail, and the route to the second proxy must survive it.
    auto failed = client.set_proxy({std::nullopt, std::nullopt, "", std::nullopt});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), agent_web::WebError::Kind::Proxy);
    EXPECT_EQ(client.kind(), agent_web::modern::ClientKind::Proxied);
    // Setting the route keeps what is pending.
    ASSERT_EQ(client.pending_headers().size(), 1u);

    auto r = client.get("http://127.0.0.1:9/x");
    ASSERT_THAT(r, IsOk());
    // The first proxy was replaced before any request went out, so its log stays empty.
    EXPECT_TRUE(first.requests().empty());
    const auto req = second.requests().at(0);
    EXPECT_EQ(req["target"], "http://127.0.0.1:9/x");
    // The credentials are those given with the second proxy, "u:p"; a GET without a body adds no
    // Content-Length.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Host", "127.0.0.1:9"},
        {"Proxy-Authorization", "Basic dTpw"},
        {"version", "2.2.1"},
    };
    EXPECT_EQ(headers_of(req), expected);
}
