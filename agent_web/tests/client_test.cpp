/*
 * Drives WebClient against local rig servers and, for the proxied route, a local tinyproxy, and
 * checks both ends: the reply or error the client gives and the requests the server recorded.
 * Those records are JSON, with headers as name and value pairs and bodies in base64, which the
 * helpers below unpack. The trust and proxy tests set environment variables around their transfers
 * and remove them afterwards; these belong to the whole process, so such tests must not run beside
 * others in the same process.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>

#include "agent_web/modern.hpp"
#include "agent_web/trust_data.hpp"
#include "support/base64.hpp"
#include "support/command.hpp"
#include "support/testing/expected_matchers.hpp"
#include "rig.hpp"

using agent_web::WebError;
using agent_web::modern::Limits;
using agent_web::modern::Method;
using agent_web::modern::Request;
using agent_web::modern::WebClient;
using nlohmann::json;
using support::testing::IsErrWith;
using support::testing::IsOk;
using ::testing::Eq;

namespace {

// Keeps the recorded order, letter case and duplicates, so comparing the result with a list also
// fails on an extra, missing or reordered header.
std::vector<std::pair<std::string, std::string>> headers_of(const json& request) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& h : request["headers"]) out.emplace_back(h[0], h[1]);
    return out;
}

std::vector<std::string> header_names(const json& request) {
    std::vector<std::string> out;
    for (const auto& h : request["headers"]) out.push_back(h[0]);
    return out;
}

// Recorded in base64 because a JSON string cannot hold arbitrary bytes, and some tests send NUL
// and 0xff.
std::string body_of(const json& request) { return support::base64_decode(request["body"].get<std::string>()).value(); }

}  // namespace

TEST(WebClient, AnyStatusIsAReplyAndRedirectsAreNotFollowed) {
    rig::Server server({.script = json::array({
                            {{"path", "/a"}, {"status", 500}, {"body", "boom"}},
                            {{"path", "/b"}, {"status", 404}, {"body", ""}},
                            {{"path", "/c"}, {"status", 302}, {"headers", {{"Location", "/a"}}}, {"body", "moved"}},
                        })});
    WebClient client;
    auto a = client.get(server.url("/a"));
    ASSERT_THAT(a, IsOk());
    EXPECT_EQ(a->status, 500);
    EXPECT_EQ(a->body, "boom");
    EXPECT_EQ(client.get(server.url("/b"))->status, 404);
    auto c = client.get(server.url("/c"));
    ASSERT_THAT(c, IsOk());
    EXPECT_EQ(c->status, 302);
    EXPECT_EQ(c->body, "moved");
    // Following the 302 to /a would have made a fourth request.
    EXPECT_EQ(server.requests().size(), 3u);
}

TEST(WebClient, PendingHeadersGoWithTheNextRequestOnly) {
    rig::Server server;
    WebClient client;
    ASSERT_THAT(client.add_header("Authorization", "agent 1234"), IsOk());
    ASSERT_THAT(client.add_header("Content-Type", "application/json"), IsOk());
    ASSERT_THAT(client.add_header("job", "42"), IsOk());
    ASSERT_THAT(client.add_header("version", "2.2.1"), IsOk());
    // The same name in another case: the later value replaces the earlier one, and a single
    // "version" goes out.
    ASSERT_THAT(client.add_header("VERSION", "2.2.1.230"), IsOk());
    // libcurl drops a custom header written as "name:" with nothing behind it and needs "name;" to
    // send it empty, so an empty value is easily lost on the way.
    ASSERT_THAT(client.add_header("empty", ""), IsOk());
    auto r = client.post(server.url("/api/agents/completejob"), R"({"message":"job complete"})");
    ASSERT_THAT(r, IsOk());
    EXPECT_TRUE(client.pending_headers().empty());
    ASSERT_THAT(client.get(server.url("/next")), IsOk());
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto first = headers_of(requests[0]);
    // Host comes first, then the pending headers in lower case in the order they were added, then
    // the length of the body: the JSON text has 26 bytes.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Host", "127.0.0.1:" + std::to_string(server.port())},
        {"authorization", "agent 1234"},
        {"content-type", "application/json"},
        {"job", "42"},
        {"version", "2.2.1.230"},
        {"empty", ""},
        {"Content-Length", "26"},
    };
    EXPECT_EQ(first, expected);
    EXPECT_EQ(body_of(requests[0]), R"({"message":"job complete"})");
    // Nothing of the first request is left over, and libcurl's default Accept header does not go
    // out either.
    EXPECT_EQ(header_names(requests[1]), std::vector<std::string>{"Host"});
}

TEST(WebClient, InvalidHeaderLeavesTheMapUnchanged) {
    WebClient client;
    ASSERT_THAT(client.add_header("version", "2.2.1"), IsOk());
    // One case per reason to refuse: CR LF in a value, which would start a new header line, and
    // DEL; a space in a name, an empty name and a non-ASCII name; a non-ASCII value.
    for (auto [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"job", "4\r\n2"}, {"job", "x\x7f"}, {"bad name", "v"}, {"", "v"}, {"j\xc3\xa9", "v"}, {"job", "\xc3\xa9"}}) {
        auto r = client.add_header(name, value);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().display(), "Unable to add header");
    }
    // Count and value are both checked: a refused header is neither added nor allowed to disturb
    // the one already pending.
    ASSERT_EQ(client.pending_headers().size(), 1u);
    EXPECT_EQ(client.pending_headers()[0].second, "2.2.1");
}

TEST(WebClient, TransportFailuresAreGetForEveryMethodAndEmptyThePendingHeaders) {
    // Nothing is expected to listen on this port, so the failure comes from connecting, after the
    // client has accepted the URL and the headers.
    const std::string url = "http://127.0.0.1:" + std::to_string(rig::free_port()) + "/";
    WebClient client;
    // `Get` is the kind of a transfer failure whatever the method. The header is added anew in
    // each round because the failed send has used it up.
    for (Method m : {Method::Get, Method::Put, Method::Post}) {
        ASSERT_THAT(client.add_header("version", "2.2.1"), IsOk());
        auto r = client.send(Request{m, url, {}, std::string("x")});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), WebError::Kind::Get);
        EXPECT_TRUE(r.error().display().starts_with("Unable to get data: ")) << r.error().display();
        EXPECT_NE(r.error().display().find("127.0.0.1"), std::string::npos) << r.error().display();
        EXPECT_TRUE(client.pending_headers().empty());
    }
}

TEST(WebClient, OnlyHttpAndHttpsTargetsAreSentAndTheHeadersThenStay) {
    support::testing::TempDir dir;
    // libcurl can write local files when it uploads to a file: URL. The untouched text at the end
    // therefore shows that nothing was transferred, not just that an error came back.
    const auto victim = dir.write("victim", "original");
    WebClient client;
    ASSERT_THAT(client.add_header("version", "2.2.1"), IsOk());
    for (const std::string& url : {"file://" + victim.string(), std::string("ftp://127.0.0.1/x"),
                                  std::string("not a url"), std::string("dict://127.0.0.1/")}) {
        auto r = client.put(url, "overwritten");
        ASSERT_FALSE(r) << url;
        EXPECT_EQ(r.error().kind(), WebError::Kind::Get);
    }
    EXPECT_EQ(support::testing::slurp(victim), "original");
    // A refused URL is caught before the pending headers are taken, unlike the failed connections
    // in the test above, which empty them.
    EXPECT_EQ(client.pending_headers().size(), 1u);
}

TEST(WebClient, FileBodyIsStreamedInChunksOf1024) {
    rig::Server server;
    support::testing::TempDir dir;
    std::string data(2500, '\0');
    // 7 and 256 share no factor, so each run of 256 bytes holds every byte value once, NUL, CR and
    // LF included.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    const auto path = dir.write("upload.bin", data);
    auto file = support::open_host_file(path);
    ASSERT_THAT(file, IsOk());
    WebClient client;
    auto r = client.send(Request{Method::Put, server.url("/up"), {}, WebClient::file_body(std::move(*file))});
    ASSERT_THAT(r, IsOk());
    const auto req = server.requests().at(0);
    // 2500 = 1024 + 1024 + 452: each read of the file becomes one chunk. Gathering several reads
    // into a larger buffer before sending would show other sizes here.
    EXPECT_EQ(req["chunks"], json::array({1024, 1024, 452}));
    EXPECT_EQ(body_of(req), data);
}

TEST(WebClient, StreamedBodyWithALengthIsSentOnceWithoutChunks) {
    rig::Server server;
    support::testing::TempDir dir;
    auto file = support::open_host_file(dir.write("b", std::string(3000, 'z')));
    ASSERT_THAT(file, IsOk());
    WebClient client;
    // For a streamed body the pending length is what switches the request from chunked to a fixed
    // length, so here it is obeyed. A body in memory ignores it, as the next test shows.
    ASSERT_THAT(client.add_header("Content-Length", "3000"), IsOk());
    auto r = client.send(Request{Method::Put, server.url("/up"), {}, WebClient::file_body(std::move(*file))});
    ASSERT_THAT(r, IsOk());
    const auto req = server.requests().at(0);
    EXPECT_EQ(req["chunks"], json::array());
    EXPECT_EQ(body_of(req).size(), 3000u);

    // The file ends after 10 of the 3000 bytes announced. The server never gets a whole request,
    // so the call has to fail instead of waiting for a reply.
    auto short_file = support::open_host_file(dir.write("s", std::string(10, 'z')));
    ASSERT_THAT(client.add_header("Content-Length", "3000"), IsOk());
    auto bad = client.send(Request{Method::Put, server.url("/up"), {}, WebClient::file_body(std::move(*short_file))});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), WebError::Kind::Get);
}

TEST(WebClient, BufferBodyIsSentWithItsOwnLength) {
    rig::Server server;
    WebClient client;
    // Too long, too short and right in turn. If the pending value were sent, 999 would leave the
    // server waiting for 996 more bytes and 1 would cut the body to "a".
    for (const char* pending : {"999", "1", "3"}) {
        ASSERT_THAT(client.add_header("Content-Length", pending), IsOk());
        ASSERT_THAT(client.add_header("version", "2.2.1"), IsOk());
        auto r = client.post(server.url("/p"), "abc");
        ASSERT_THAT(r, IsOk()) << pending;
    }
    for (const auto& req : server.requests()) {
        // One length only, in libcurl's spelling and after the other headers: the lower-case
        // pending one was dropped, not corrected.
        const std::vector<std::pair<std::string, std::string>> expected = {
            {"Host", "127.0.0.1:" + std::to_string(server.port())},
            {"version", "2.2.1"},
            {"Content-Length", "3"},
        };
        EXPECT_EQ(headers_of(req), expected);
        EXPECT_EQ(req["chunks"], json::array());
        EXPECT_EQ(body_of(req), "abc");
    }
    EXPECT_EQ(server.requests().size(), 3u);
}

// Gives `good` bytes, then a read error.
class BrokenBody final : public agent_web::modern::BodySource {
public:
    explicit BrokenBody(std::size_t good) : left_(good) {}
    // Only `read` is overridden. For a body of known length the base class's `read_bulk` forwards
    // to it, so both framings meet the same error after the same number of bytes.
    std::expected<std::size_t, support::IoError> read(std::span<char> buffer) override {
        // An error and not 0: 0 means the normal end, and a chunked request would then be closed
        // as complete with part of its data missing.
        if (left_ == 0) return std::unexpected(support::IoError::custom(support::IoErrorKind::Other, "disk gone"));
        const std::size_t n = std::min(left_, buffer.size());
        std::fill_n(buffer.data(), n, 'b');
        left_ -= n;
        return n;
    }

private:
    // Bytes still to give before the error. With 1024-byte buffers, 1500 goes out as 1024, then
    // 476, and the third read fails.
    std::size_t left_;
};

TEST(WebClient, BodyReadErrorAbortsTheRequest) {
    // A truncated upload must never be reported as a reply.
    for (bool with_length : {false, true}) {
        rig::Server server;
        WebClient client;
        if (with_length) {
            ASSERT_THAT(client.add_header("Content-Length", "5000"), IsOk());
        }
        auto r = client.send(Request{Method::Put, server.url("/up"), {}, std::make_shared<BrokenBody>(1500)});
        ASSERT_FALSE(r) << with_length;
        EXPECT_EQ(r.error().kind(), WebError::Kind::Get);
        EXPECT_TRUE(r.error().display().starts_with("Unable to get data: ")) << r.error().display();
        // libcurl itself knows only that a callback aborted the transfer, so the source's own
        // error text has to be carried into the reason separately.
        EXPECT_NE(r.error().display().find("disk gone"), std::string::npos) << r.error().display();
        EXPECT_TRUE(client.pending_headers().empty());
    }
}

TEST(WebClient, HostileRepliesFailWithinTheLimits) {
    struct Case {
        const char* action;
        const char* reason;  // part of the reason, or empty
    };
    // 1048576 bytes are 1 MiB, the cap that `short_limits` has to set for these two reasons to
    // match. The other cases leave the wording open.
    const Case cases[] = {
        {"stall_before", ""},
        {"stall_after", ""},
        {"endless", "reply body larger than 1048576 bytes"},
        {"huge_length", "reply body larger than 1048576 bytes"},
        {"garbage", ""},
        {"big_headers", ""},
        {"drop", ""},
    };
    for (const auto& c : cases) {
        rig::Server server({.script = json::array({{{"action", c.action}}})});
        WebClient client;
        // The defaults allow 300 seconds of silence and a body of 256 MiB, so with them the
        // stalling cases would run far past the 15 seconds checked below.
        client.set_limits(rig::short_limits());
        const auto start = std::chrono::steady_clock::now();
        auto r = client.get(server.url("/x"));
        ASSERT_FALSE(r) << c.action;
        EXPECT_EQ(r.error().kind(), WebError::Kind::Get) << c.action;
        // Searching for an empty string finds it at position 0, so a case without a reason passes
        // here whatever the text says.
        EXPECT_NE(r.error().display().find(c.reason), std::string::npos) << c.action << ": " << r.error().display();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15)) << c.action;
    }
}

TEST(WebClient, DirectRouteOffersAlpnAndFallsBackToHttp11) {
    // The server offers only http/1.1: the direct route negotiates it by ALPN.
    rig::Server server({.cert = rig::pki("leaf-chain.pem"), .key = rig::pki("leaf.key")});
    WebClient client;
    client.set_limits(rig::short_limits());
    auto r = client.get(server.url("/alpn"));
    ASSERT_THAT(r, IsOk());
    const auto req = server.requests().at(0);
    // The client offers "h2" first, so this also shows that it accepts the server's choice of its
    // second offer.
    EXPECT_EQ(req["alpn"], "http/1.1");
    EXPECT_EQ(req["version"], "HTTP/1.1");
}

TEST(WebClient, DirectRouteTrustsOnlyTheBuiltInRoots) {
    struct Case {
        const char* leaf;
        bool accepted;
    };
    // leaf2 is a sound chain under another CA: the proxied route accepts it below once ca2.pem is
    // trusted. Its refusal here is thus about the root alone.
    const Case cases[] = {
        {"leaf", true}, {"leaf2", false}, {"wrongname", false}, {"expired", false}, {"selfsigned", false},
    };
    for (const auto& c : cases) {
        rig::Server server({.cert = rig::pki(std::string(c.leaf) + "-chain.pem"),
                            .key = rig::pki(std::string(c.leaf) + ".key")});
        WebClient client;
        client.set_limits(rig::short_limits());
        auto r = client.get(server.url("/t"));
        EXPECT_EQ(r.has_value(), c.accepted) << c.leaf << ": " << (r ? "" : r.error().display());
    }
}

TEST(WebClient, HostStoreVariablesAddNoTrustToTheDirectRoute) {
    rig::Server server({.cert = rig::pki("leaf2-chain.pem"), .key = rig::pki("leaf2.key")});
    // Either file would make leaf2 acceptable if the direct route took the variable into account.
    // The client is made after the variable is set, so reading it at construction would be noticed
    // too.
    for (const char* var : {"SSL_CERT_FILE", "CURL_CA_BUNDLE"}) {
        ::setenv(var, rig::pki("ca2.pem").c_str(), 1);
        WebClient client;
        client.set_limits(rig::short_limits());
        EXPECT_FALSE(client.get(server.url("/t"))) << var;
        ::unsetenv(var);
    }
    // Control: the proxied route does take SSL_CERT_FILE.
    rig::Tinyproxy proxy;
    ::setenv("SSL_CERT_FILE", rig::pki("ca2.pem").c_str(), 1);
    WebClient proxied;
    proxied.set_limits(rig::short_limits());
    // The fields are user, password, host and port in that order; this proxy asks for no
    // credentials.
    ASSERT_THAT(proxied.set_proxy({std::nullopt, std::nullopt, "127.0.0.1", static_cast<uint16_t>(proxy.port())}),
                IsOk());
    auto r = proxied.get(server.url("/t"));
    ::unsetenv("SSL_CERT_FILE");
    // Proves that ca2.pem does verify leaf2, so the refusals above come from the direct route and
    // not from an unusable file.
    EXPECT_THAT(r, IsOk());
}

TEST(WebClient, CertificateDirectoryTrustsOnlyTheProxiedRoute) {
    rig::Server second({.cert = rig::pki("leaf2-chain.pem"), .key = rig::pki("leaf2.key")});
    rig::Server first({.cert = rig::pki("leaf-chain.pem"), .key = rig::pki("leaf.key")});
    rig::Tinyproxy proxy;
    support::testing::TempDir dir;
    std::filesystem::copy_file(rig::pki("ca2.pem"), dir / "ca2.pem");
    // OpenSSL finds a CA in a directory only under a file name derived from the hash of its
    // subject. `rehash` creates those names; a plain copy of ca2.pem would not be found.
    auto rehash = support::run_command({"openssl", "rehash", dir.path().string()});
    ASSERT_THAT(rehash, IsOk());
    ASSERT_EQ(rehash->exit_code(), 0) << rehash->err;

    ::setenv("SSL_CERT_DIR", dir.path().c_str(), 1);
    WebClient direct;
    direct.set_limits(rig::short_limits());
    // Kept and judged only after the variable is removed: a failed ASSERT returns from the test at
    // once and would leave it set for later ones.
    auto refused = direct.get(second.url("/t"));
    WebClient proxied;
    proxied.set_limits(rig::short_limits());
    ASSERT_THAT(proxied.set_proxy({std::nullopt, std::nullopt, "127.0.0.1", static_cast<uint16_t>(proxy.port())}),
                IsOk());
    auto accepted = proxied.get(second.url("/t"));
    ::unsetenv("SSL_CERT_DIR");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), WebError::Kind::Get);
    EXPECT_THAT(accepted, IsOk());

    // The proxied route trusts the host store only: the built-in test CA's leaf is refused there.
    ::setenv("SSL_CERT_FILE", rig::pki("ca2.pem").c_str(), 1);
    auto built_in = proxied.get(first.url("/t"));
    ::unsetenv("SSL_CERT_FILE");
    ASSERT_FALSE(built_in);
    EXPECT_EQ(built_in.error().kind(), WebError::Kind::Get);
    // No request arrived, so the refusal came during the TLS handshake, before any header was
    // sent.
    EXPECT_TRUE(first.requests().empty());
}

TEST(WebClient, ProxiedRouteTunnelsWithBasicCredentials) {
    rig::Server server({.cert = rig::pki("leaf-chain.pem"), .key = rig::pki("leaf.key")});
    rig::Tinyproxy proxy(std::make_pair(std::string("alice"), std::string("secret")));
    ::setenv("SSL_CERT_FILE", rig::pki("ca.pem").c_str(), 1);
    WebClient client;
    client.set_limits(rig::short_limits());
    ASSERT_THAT(client.set_proxy({"alice", "secret", "127.0.0.1", static_cast<uint16_t>(proxy.port())}), IsOk());
    ASSERT_THAT(client.add_header("version", "2.2.1"), IsOk());
    auto r = client.get(server.url("/through"));
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->status, 200);
    const auto req = server.requests().at(0);
    // null: no protocol was negotiated by ALPN inside the tunnel, while the direct route gets
    // "http/1.1" from a server set up the same way.
    EXPECT_EQ(req["alpn"], nullptr);
    EXPECT_EQ(req["version"], "HTTP/1.1");
    // The server's own record cannot tell who connected to it; the CONNECT line with its port
    // shows that the proxy carried this request.
    EXPECT_NE(proxy.log().find("CONNECT 127.0.0.1:" + std::to_string(server.port())), std::string::npos);

    // SSL_CERT_FILE is still set, so trust is as for the client above and the wrong password is
    // what has to fail.
    WebClient wrong;
    wrong.set_limits(rig::short_limits());
    ASSERT_THAT(wrong.set_proxy({"alice", "wrong", "127.0.0.1", static_cast<uint16_t>(proxy.port())}), IsOk());
    auto denied = wrong.get(server.url("/denied"));
    ::unsetenv("SSL_CERT_FILE");
    ASSERT_FALSE(denied);
    EXPECT_TRUE(denied.error().display().starts_with("Unable to get data: "));
    // Still the first client's request only: after the proxy's refusal the client does not turn to
    // the direct route.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(WebClient, ProxyWithoutCredentialsOrNotListeningIsGet) {
    rig::Server server({.cert = rig::pki("leaf-chain.pem"), .key = rig::pki("leaf.key")});
    rig::Tinyproxy proxy(std::make_pair(std::string("alice"), std::string("secret")));
    // First the running proxy, which wants credentials this client does not give, then a port
    // where nothing is expected to listen.
    const std::vector<std::uint16_t> ports = {static_cast<std::uint16_t>(proxy.port()),
                                              static_cast<std::uint16_t>(rig::free_port())};
    for (const auto port : ports) {
        WebClient client;
        client.set_limits(rig::short_limits());
        ASSERT_THAT(client.set_proxy({std::nullopt, std::nullopt, "127.0.0.1", port}), IsOk());
        auto r = client.get(server.url("/never"));
        ASSERT_FALSE(r) << port;
        EXPECT_EQ(r.error().kind(), WebError::Kind::Get);
        EXPECT_TRUE(r.error().display().starts_with("Unable to get data: ")) << r.error().display();
        // The prefix alone is not enough; some reason has to follow it.
        EXPECT_GT(r.error().display().size(), std::string("Unable to get data: ").size());
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST(WebClient, ProxyVariablesAreIgnored) {
    rig::Server plain;
    rig::Server tls({.cert = rig::pki("leaf-chain.pem"), .key = rig::pki("leaf.key")});
    // A request that obeyed one of the variables would go to a port without a listener and fail,
    // so success means that the direct route was used.
    const std::string dead = "http://127.0.0.1:" + std::to_string(rig::free_port());
    // Covers both schemes and the catch-all. HTTP_PROXY in capitals is left out because libcurl
    // ignores that spelling by design: CGI servers fill it from a request header.
    const char* vars[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
    for (const char* var : vars) ::setenv(var, dead.c_str(), 1);
    WebClient client;
    auto r = client.get(plain.url("/direct"));
    auto s = client.get(tls.url("/direct"));
    for (const char* var : vars) ::unsetenv(var);
    EXPECT_THAT(r, IsOk());
    EXPECT_THAT(s, IsOk());
}

TEST(WebClient, UnusableProxyTextsFailWithProxyAndKeepTheRoute) {
    WebClient client;
    // Both texts parse, since `parse` judges no host. "" gives an empty host; "[::1]:3128" is cut
    // at its first colon, which leaves the host "[" and no port. The refusal is thus up to
    // `set_proxy`.
    for (const char* text : {"", "[::1]:3128"}) {
        const auto info = agent_web::proxy_info::ProxyInfo::parse(text);
        ASSERT_THAT(info, IsOk());
        auto r = client.set_proxy(*info);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().display(), "Unable to setup proxy");
    }
    EXPECT_EQ(client.kind(), agent_web::modern::ClientKind::Direct);
}

TEST(TrustStore, CarriesEveryPackagedRootAndVerifiedLogs) {
    EXPECT_EQ(agent_web::trust_data::root_certificates().size(), static_cast<std::size_t>(ZORV_ROOT_CERT_COUNT));
    // A fixed number, to be changed together with the list of logs.
    EXPECT_EQ(agent_web::trust_data::ct_logs().size(), 48u);
}

TEST(WebClient, RequestHeadersAreCheckedLikePendingOnesAndABadOneSendsNothing) {
    rig::Server server;
    WebClient client;
    ASSERT_THAT(client.add_header("version", "2.2.1"), IsOk());
    // Strings with a NUL get an explicit length, as a plain literal would end at the NUL and test
    // only "4". The literal "4\0" "2" is split so that \02 is not read as one escape.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"x-job", "4\r\nInjected: yes"}, {"x-job", "4\n2"},       {"x-job", std::string("4\0" "2", 3)},
        {"x-job\r\nInjected", "v"},      {std::string("x\0j", 3), "v"}, {"bad name", "v"},
        {"", "v"},                       {"x-job", "\x7f"},
    };
    for (const auto& [name, value] : bad) {
        for (Method m : {Method::Get, Method::Put, Method::Post}) {
            // The valid "x-ok" stands before the bad header, so the whole list has to be checked
            // before anything is sent or the pending headers are taken.
            auto r = client.send(Request{m, server.url("/h"), {{"x-ok", "1"}, {name, value}}, std::string("b")});
            ASSERT_FALSE(r) << name << ": " << value;
            EXPECT_EQ(r.error().kind(), WebError::Kind::Header);
            EXPECT_EQ(r.error().display(), "Unable to add header");
        }
    }
    EXPECT_TRUE(server.requests().empty());
    // Nothing was sent, so what is pending stays for the next request.
    ASSERT_EQ(client.pending_headers().size(), 1u);
    ASSERT_THAT(client.send(Request{Method::Get, server.url("/ok"), {{"X-Ok", "1"}}, std::monostate{}}), IsOk());
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // "X-Ok" goes out in lower case and after the pending header, so a request's own headers are
    // treated like pending ones and follow them.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Host", "127.0.0.1:" + std::to_string(server.port())},
        {"version", "2.2.1"},
        {"x-ok", "1"},
    };
    EXPECT_EQ(headers_of(requests[0]), expected);
}

TEST(WebClient, UrlHoldingANulByteIsRefusedBeforeTheHeadersAreTaken) {
    rig::Server server;
    WebClient client;
    ASSERT_THAT(client.add_header("version", "2.2.1"), IsOk());
    // Built by count, because the literal "\0" would convert to an empty string.
    const std::string nul(1, '\0');
    // The NUL sits inside the path, at the end, before the scheme and inside the authority.
    // libcurl takes a URL as a C string, so without the check the first one would be fetched as
    // "/a".
    for (const std::string& url : {server.url("/a") + nul + "b", server.url("/a") + nul, nul + server.url("/a"),
                                   "http://127.0.0.1" + nul + ":" + std::to_string(server.port()) + "/"}) {
        for (Method m : {Method::Get, Method::Put, Method::Post}) {
            auto r = client.send(Request{m, url, {}, std::string("body")});
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), WebError::Kind::Get);
            EXPECT_EQ(r.error().reason(), "URL holds a NUL byte");
            EXPECT_EQ(r.error().display(), "Unable to get data: URL holds a NUL byte");
        }
        auto got = client.get(url);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().display(), "Unable to get data: URL holds a NUL byte");
    }
    EXPECT_TRUE(server.requests().empty());
    // Still pending after 16 refused calls, four for each of the four URLs.
    ASSERT_EQ(client.pending_headers().size(), 1u);
    EXPECT_EQ(client.pending_headers()[0].first, "version");
}

TEST(WebClient, UserinfoHoldingAnAtSignNamesTheLastHostAndKeepsThePassword) {
    rig::Server server;
    WebClient client;
    client.set_limits(rig::short_limits());
    const std::string port = std::to_string(server.port());
    auto r = client.get("http://u:p@ss@127.0.0.1:" + port + "/who");
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->status, 200);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["target"], "/who");
    // The credentials leave the URL and travel as a Basic header, which keeps libcurl's capitals
    // because it was not added through the client.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Host", "127.0.0.1:" + port},
        {"Authorization", "Basic " + support::base64_encode("u:p@ss")},
    };
    EXPECT_EQ(headers_of(requests[0]), expected);
}

TEST(WebClient, ProxyPartHoldingANulByteIsProxyAndKeepsTheRoute) {
    // An ordinary server in the proxy's place: its empty record at the end shows that no request
    // reached it.
    rig::Server proxy;
    const auto port = static_cast<std::uint16_t>(proxy.port());
    const std::string nul(1, '\0');
    const std::vector<agent_web::proxy_info::ProxyInfo> infos = {
        {"al" + nul + "ice", "secret", "127.0.0.1", port},
        {"alice", "sec" + nul + "ret", "127.0.0.1", port},
        {std::nullopt, std::nullopt, "127.0.0.1" + nul + "evil", port},
    };
    WebClient client;
    for (const auto& info : infos) {
        auto r = client.set_proxy(info);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), WebError::Kind::Proxy);
        EXPECT_EQ(r.error().display(), "Unable to setup proxy");
    }
    // The same from a proxy setting text.
    const auto parsed = agent_web::proxy_info::ProxyInfo::parse("alice:sec" + nul + "ret@127.0.0.1:" +
                                                                 std::to_string(port));
    // `parse` keeps the NUL and succeeds, so this text reaches `set_proxy` just like the settings
    // built by hand.
    ASSERT_THAT(parsed, IsOk());
    auto r = client.set_proxy(*parsed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), WebError::Kind::Proxy);
    EXPECT_EQ(client.kind(), agent_web::modern::ClientKind::Direct);
    EXPECT_EQ(client.proxy(), std::nullopt);
    EXPECT_TRUE(proxy.requests().empty());
}

TEST(WebClient, ReplyBodyOfExactlyTheCapIsAcceptedAndOneByteMoreFails) {
    constexpr std::uint64_t CAP = 100000;
    Limits limits = rig::short_limits();
    limits.max_reply_body = CAP;
    // With a length the size is known before the body arrives; with chunks it can only be counted.
    // Both have to draw the line at the same byte.
    for (const bool chunked : {false, true}) {
        for (const std::uint64_t size : {CAP, CAP + 1}) {
            std::string payload(size, '\0');
            for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 31);
            json reply = {{"path", "/body"}, {"body_b64", support::base64_encode(payload)}};
            // 14 chunks of 7000 bytes make 98000, so the last one holds 2000 bytes for the
            // accepted size and 2001 for the refused one.
            if (chunked) {
                reply["action"] = "chunked";
                reply["chunk"] = 7000;  // the cap falls inside a chunk
            }
            rig::Server server({.script = json::array({reply})});
            WebClient client;
            client.set_limits(limits);
            auto r = client.get(server.url("/body"));
            const std::string what = (chunked ? "chunked, " : "with a length, ") + std::to_string(size);
            if (size == CAP) {
                EXPECT_THAT(r, IsOk()) << what;
                // EXPECT lets the test go on after a failure, so the reply must not be read when
                // there is none.
                if (!r) continue;
                EXPECT_EQ(r->status, 200) << what;
                // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both binary bodies on a
                // mismatch.
                EXPECT_TRUE(r->body == payload) << what;
            } else {
                EXPECT_THAT(r, IsErrWith(Eq(std::string("Unable to get data: reply body larger than 100000 bytes")))) << what;
                if (r) continue;
                EXPECT_EQ(r.error().kind(), WebError::Kind::Get) << what;
            }
        }
    }
}

TEST(WebClient, BorrowedBodyIsSentFromTheCallersBytes) {
    rig::Server server;
    WebClient client;
    // The length is given because of the NUL: 3 + 1 + 3 + 1 = 8 bytes.
    const std::string data("bin\0ary\xff", 8);
    for (Method m : {Method::Put, Method::Post}) {
        ASSERT_THAT(client.add_header("Content-Length", "999"), IsOk());
        // Only a view is passed, so `data` has to stay alive until `send` returns; as a local
        // outside the loop it outlives both calls.
        auto r = client.send(Request{m, server.url("/b"), {}, agent_web::modern::BorrowedBody{data}});
        ASSERT_THAT(r, IsOk());
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& req : requests) {
        // The pending 999 gives way to the real size, as for an owned body. Measuring the bytes as
        // a C string would stop at the NUL and give 3.
        const std::vector<std::pair<std::string, std::string>> expected = {
            {"Host", "127.0.0.1:" + std::to_string(server.port())},
            {"Content-Length", "8"},
        };
        EXPECT_EQ(headers_of(req), expected);
        EXPECT_EQ(req["chunks"], json::array());
        EXPECT_EQ(body_of(req), data);
    }
    EXPECT_EQ(requests[0]["method"], "PUT");
    EXPECT_EQ(requests[1]["method"], "POST");
}
