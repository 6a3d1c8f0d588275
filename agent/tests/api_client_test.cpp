/*
 * Runs ApiClient against local HTTP servers and proxies and checks the requests they recorded, the
 * errors handed back and the log records. Several tests rest on one piece of shared state: request
 * headers collect in the underlying web client until a request goes out, so an operation that
 * stops early leaves them for the next one. Uploads fetch a list of addresses, move those of the
 * remembered host to the front, PUT the data to one after another, and then optionally report
 * completion to the API. The servers keep their requests in order of arrival, so tests index them
 * by position.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "agent/api/api_client.hpp"
#include "agent/json_error.hpp"
#include "agent/tests/api_test_util.hpp"
#include "agent_web/tests/rig.hpp"
#include "support/base64.hpp"
#include "support/io_error.hpp"
#include "support/testing/test_support.hpp"

namespace agent::api {
namespace {

using agent_web::WebError;
using nlohmann::json;
using support::log::Level;
using support::testing::CaptureLog;
using support::testing::IsOk;
using support::testing::TempDir;
using test_util::body_of;
using test_util::config_for;
using test_util::FakeHost;
using test_util::make_client;

using test_util::job_post_headers;
using test_util::wire_headers;

// Keeps the order of wire_headers, so comparing the result with a vector checks order and
// completeness at once, and an extra header fails the test as well as a missing one.
std::vector<std::string> names_of(const json& request) {
    std::vector<std::string> out;
    for (const auto& h : wire_headers(request)) out.push_back(h.first);
    return out;
}

// Gives the value of the first header with exactly this name. An absent header is nullopt, which
// tests compare against to prove that something was not sent.
std::optional<std::string> header(const json& request, const std::string& name) {
    for (const auto& [k, v] : wire_headers(request)) {
        if (k == name) return v;
    }
    return std::nullopt;
}

std::string b64(std::string_view bytes) { return support::base64_encode(bytes); }

std::string api_of(const rig::Server& server) {
    std::string url = server.url("");
    return url;
}

// Null when the boxed error holds another type, so tests assert a non-null result before they ask
// for kind().
const ApiClientError* api_error(const support::BoxedError& e) { return e.downcast<ApiClientError>(); }

// ---------------------------------------------------------------------------

TEST(ApiClient, CompleteJobSendsExactlyItsHeadersAndTheDefaultBody) {
    rig::Server server;
    ApiClient client = make_client(config_for(api_of(server)));
    auto r = client.complete_job("42");
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->status, 200);
    // A plain GET through the same web client shows what the post left behind: it carries only
    // host, so the job headers were used up by the first request.
    ASSERT_THAT(client.web().get(server.url("/next")), IsOk());

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["method"], "POST");
    EXPECT_EQ(requests[0]["target"], "/api/agents/completejob");
    EXPECT_EQ(body_of(requests[0]), R"({"message":"job complete"})");
    // 26 is the length of the default body {"message":"job complete"}, which is also the
    // content-length expected on the wire.
    EXPECT_EQ(wire_headers(requests[0]), job_post_headers(server.port(), "42", 26));
    EXPECT_EQ(names_of(requests[1]), std::vector<std::string>{"host"});
}

TEST(ApiClient, CompleteJobOverHttp2AndThroughTheProxy) {
    {
        rig::Nghttpd server;
        ApiClient client = make_client(config_for(server.url("")));
        auto r = client.complete_job("42");
        ASSERT_THAT(r, IsOk());
        // Nine lines are the whole request: four pseudo-headers and five regular ones. The set
        // comparison ignores their order; the vector comparison further down checks the order of
        // the regular ones alone.
        const std::vector<std::string> lines = server.received(9);
        const std::set<std::string> got(lines.begin(), lines.end());
        const std::set<std::string> expected = {
            ":method: POST", ":path: /api/agents/completejob", ":scheme: https",
            ":authority: " + server.url("").substr(std::string("https://").size()),
            "authorization: agent 0f3a", "content-type: application/json", "job: 42", "version: 2.2.1",
            "content-length: 26",
        };
        EXPECT_EQ(got, expected);
        // The regular headers keep the order in which the operation inserted them.
        std::vector<std::string> regular;
        for (const auto& line : lines) {
            // HTTP/2 pseudo-header names start with a colon, which no regular header name does.
            if (!line.starts_with(":")) regular.push_back(line);
        }
        EXPECT_EQ(regular, (std::vector<std::string>{"authorization: agent 0f3a", "content-type: application/json",
                                                     "job: 42", "version: 2.2.1", "content-length: 26"}));
    }
    {
        rig::Server server({.cert = rig::pki("leaf-chain.pem"), .key = rig::pki("leaf.key")});
        rig::Tinyproxy proxy;
        ::setenv("SSL_CERT_FILE", rig::pki("ca.pem").c_str(), 1);
        // SSL_CERT_FILE is set before the client is created and unset only after the post, so the
        // test's own certificate authority is in place for both steps. It is unset before the
        // assertion, which could otherwise leave the test early with the variable still set for
        // later tests.
        ApiClient client = make_client(config_for(server.url(""), "127.0.0.1:" + std::to_string(proxy.port())));
        EXPECT_EQ(client.web().kind(), agent_web::modern::ClientKind::Proxied);
        auto r = client.complete_job("42");
        ::unsetenv("SSL_CERT_FILE");
        ASSERT_THAT(r, IsOk());
        const auto req = server.requests().at(0);
        EXPECT_EQ(req["alpn"], nullptr);
        EXPECT_EQ(req["version"], "HTTP/1.1");
        EXPECT_EQ(header(req, "job"), "42");
        // The CONNECT line in the proxy's log proves that the request went through a tunnel and
        // did not reach the server directly.
        EXPECT_NE(proxy.log().find("CONNECT 127.0.0.1:" + std::to_string(server.port())), std::string::npos);
    }
}

TEST(ApiClient, JobPostsTakeAnOrderKeepingBody) {
    rig::Server server;
    ApiClient client = make_client(config_for(api_of(server)));
    ASSERT_THAT(client.fail_job("7"), IsOk());
    // ordered_json keeps insertion order, and the keys are deliberately not alphabetical: a detour
    // through plain json would sort them to alpha, mid, zeta and fail the comparison with the
    // expected text.
    nlohmann::ordered_json body;
    body["zeta"] = "last letter";
    body["alpha"] = {1, 2.5, nullptr};
    body["mid"] = {{"y", true}, {"b", "\n"}};
    ASSERT_THAT(client.fail_job("8", body), IsOk());
    ASSERT_THAT(client.complete_job("9", body), IsOk());
    // The action word becomes part of the path: cancel gives /api/agents/canceljob.
    ASSERT_THAT(client.finish_job("cancel", "10"), IsOk());
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    const std::string ordered = R"({"zeta":"last letter","alpha":[1,2.5,null],"mid":{"y":true,"b":"\n"}})";
    EXPECT_EQ(requests[0]["target"], "/api/agents/failjob");
    // Without a body argument fail_job sends the same default message as complete_job.
    EXPECT_EQ(body_of(requests[0]), R"({"message":"job complete"})");
    EXPECT_EQ(requests[1]["target"], "/api/agents/failjob");
    EXPECT_EQ(body_of(requests[1]), ordered);
    EXPECT_EQ(requests[2]["target"], "/api/agents/completejob");
    EXPECT_EQ(body_of(requests[2]), ordered);
    EXPECT_EQ(requests[3]["target"], "/api/agents/canceljob");

    nlohmann::ordered_json bad;
    // The byte 0xff never occurs in valid UTF-8, so this value can be built but not written out as
    // JSON. The failure comes back as an ApiClientError of kind Json.
    bad["text"] = std::string("\xff");
    auto r = client.fail_job("11", bad);
    ASSERT_FALSE(r);
    ASSERT_NE(api_error(r.error()), nullptr);
    EXPECT_EQ(api_error(r.error())->kind(), ApiClientError::Kind::Json);
}

TEST(ApiClient, JobIdThatIsNoHeaderValueSendsNothing) {
    rig::Server server;
    ApiClient client = make_client(config_for(api_of(server)));
    // A line break inside a header value would start a new header line, and 0x7f is a control
    // character. Both ids must be refused when the job header is added.
    for (const char* id : {"4\r\n2", "4\x7f"}) {
        auto r = client.complete_job(id);
        ASSERT_FALSE(r);
        const auto* web = r.error().downcast<WebError>();
        ASSERT_NE(web, nullptr);
        EXPECT_EQ(web->kind(), WebError::Kind::Header);
        EXPECT_EQ(r.error().display(), "Unable to add header");
    }
    EXPECT_TRUE(server.requests().empty());
    // What was inserted before the failure goes with the next request.
    ASSERT_THAT(client.web().get(server.url("/next")), IsOk());
    // Index 0 is the /next request itself, because neither refused id sent anything.
    const auto next = server.requests().at(0);
    EXPECT_EQ(header(next, "authorization"), "agent 0f3a");
    EXPECT_EQ(header(next, "content-type"), "application/json");
}

TEST(ApiClient, NoApiAddressFailsBeforeSending) {
    ApiClient client = make_client(config_for(std::nullopt));
    // The calls return different result types, so each lambda reduces its result to an optional
    // error, where nullopt means success. One loop can then check them all.
    const std::vector<std::function<std::optional<support::BoxedError>()>> calls = {
        [&] { auto r = client.register_agent(ApiRequest{}); return r ? std::nullopt : std::optional(r.error()); },
        [&] { auto r = client.upload_via_upload_urls("x", {}, true); return r ? std::nullopt : std::optional(r.error()); },
        [&] { auto r = client.memscan_upload_urls({}); return r ? std::nullopt : std::optional(r.error()); },
        [&] { auto r = client.complete_job("1"); return r ? std::nullopt : std::optional(r.error()); },
    };
    for (const auto& call : calls) {
        auto e = call();
        ASSERT_TRUE(e);
        ASSERT_NE(api_error(*e), nullptr);
        EXPECT_EQ(api_error(*e)->kind(), ApiClientError::Kind::NoApi);
        EXPECT_EQ(e->display(), "No remote API configured");
    }
}

TEST(ApiClient, RegisterSendsItsHeadersInOrderWithoutAuthorization) {
    rig::Server server;
    // The trailing slash of the configured address is not trimmed: address/ followed by
    // /api/agents/register gives the target //api/agents/register expected below.
    auto config = config_for(api_of(server) + "/");
    config.options.ignore_versioning = true;
    ApiClient client = make_client(config, "d1d2");
    ApiRequest request;
    request.token = "tok";
    // A header name may not contain a space, so the second caller header is left out while the
    // registration still goes through.
    auto r = client.register_agent(request, {{"X-Caller", "c"}, {"bad name", "v"}});
    ASSERT_THAT(r, IsOk());
    const auto req = server.requests().at(0);
    EXPECT_EQ(req["method"], "POST");
    EXPECT_EQ(req["target"], "//api/agents/register");
    EXPECT_EQ(body_of(req), *request.serialize());
    // The full list also shows what is absent: no authorization header, and no trace of the
    // refused caller header. Caller headers follow the client's own.
    const std::vector<std::string> names = {"host", "content-type", "version", "dudizhash", "ignoreversioning",
                                            "x-caller", "content-length"};
    EXPECT_EQ(names_of(req), names);
    EXPECT_EQ(header(req, "dudizhash"), "d1d2");
    EXPECT_EQ(header(req, "ignoreversioning"), "true");

    ApiClient plain = make_client(config_for(api_of(server)));
    ASSERT_THAT(plain.register_agent(ApiRequest{}), IsOk());
    const auto second = server.requests().at(1);
    EXPECT_EQ(second["target"], "/api/agents/register");
    EXPECT_EQ(header(second, "ignoreversioning"), "false");
    // Without a hash given at creation the header is left out altogether, whereas ignoreversioning
    // is sent with either value.
    EXPECT_EQ(header(second, "dudizhash"), std::nullopt);

    // No server is started on this port, so the connection fails. Registration wraps that
    // transport error in kind Generic, and the display text joins both messages.
    const std::string refused = "http://127.0.0.1:" + std::to_string(rig::free_port());
    ApiClient dead = make_client(config_for(refused));
    auto failed = dead.register_agent(ApiRequest{});
    ASSERT_FALSE(failed);
    ASSERT_NE(api_error(failed.error()), nullptr);
    EXPECT_EQ(api_error(failed.error())->kind(), ApiClientError::Kind::Generic);
    EXPECT_TRUE(failed.error().display().starts_with("Error communicating with API: Unable to get data: "))
        << failed.error().display();
}

TEST(ApiClient, RegisterBodyThatCannotBeWrittenSendsNothingAndLeavesItsHeadersPending) {
    rig::Server server;
    ApiClient client = make_client(config_for(api_of(server)));
    ApiRequest request;
    // The string inside metrics is not valid UTF-8, so writing the body fails. Here the error is a
    // JsonError itself, unlike the job posts, which report such a body as ApiClientError of kind
    // Json.
    request.metrics = nlohmann::json{{"logDir", std::string("/var/\xff")}};
    auto r = client.register_agent(request, {{"X-Caller", "c"}});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().downcast<JsonError>(), nullptr) << r.error().display();
    EXPECT_TRUE(server.requests().empty());
    ASSERT_THAT(client.web().get(server.url("/next")), IsOk());
    // The headers had been inserted before the body was written, so they go out with this GET.
    // There is no content-length because the GET has no body.
    EXPECT_EQ(names_of(server.requests().at(0)),
              (std::vector<std::string>{"host", "content-type", "version", "ignoreversioning", "x-caller"}));
}

TEST(ApiClient, CallerHeaderThatFailsIsLoggedAndSkipped) {
    rig::Server server;
    ApiClient client = make_client(config_for(api_of(server)));
    CaptureLog log;
    // The refused header comes first on purpose: X-Ok must still be sent, which shows that one bad
    // entry does not stop the rest.
    auto r = client.put_raw(server.url("/raw"), "data", {{"bad name", "v"}, {"X-Ok", "1"}});
    ASSERT_THAT(r, IsOk());
    EXPECT_TRUE(log.contains(Level::Info, "Putting raw data"));
    EXPECT_TRUE(log.contains(Level::Error, "Failed to set header bad name: Unable to add header"));
    for (const auto& rec : log.records()) EXPECT_EQ(rec.target, "agent::api");
    const auto req = server.requests().at(0);
    EXPECT_EQ(req["method"], "PUT");
    // A raw PUT adds neither authorization nor version; apart from host and content-length, only
    // the caller's headers reach the target.
    EXPECT_EQ(names_of(req), (std::vector<std::string>{"host", "x-ok", "content-length"}));

    const std::string refused = "http://127.0.0.1:" + std::to_string(rig::free_port()) + "/raw";
    auto failed = client.put_raw(refused, "data");
    ASSERT_FALSE(failed);
    ASSERT_NE(api_error(failed.error()), nullptr);
    EXPECT_EQ(api_error(failed.error())->kind(), ApiClientError::Kind::Generic);
    // web_error() gives access to the transport error inside the Generic wrapper, so the cause can
    // still be told apart.
    EXPECT_EQ(api_error(failed.error())->web_error()->kind(), WebError::Kind::Get);
}

TEST(ApiClient, MemscanUploadUrlsPostsTheDigestsInOrder) {
    rig::Server server({.script = json::array({{{"path", "/api/agents/uploadUrls"},
                                                {"body", R"([{"sha256":"c","url":"http://127.0.0.1/u"}])"}}})});
    ApiClient client = make_client(config_for(api_of(server)));
    // Each triple is MD5, SHA-1 and SHA-256 in that order, as the member names in the expected
    // body show.
    auto r = client.memscan_upload_urls({{"m1", "s1", "h1"}, {"m2", "s2", "h2"}}, {{"X-Caller", "c"}});
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ((*r)[0]["url"], "http://127.0.0.1/u");
    const auto req = server.requests().at(0);
    EXPECT_EQ(body_of(req), R"([{"md5":"m1","sha1":"s1","sha256":"h1"},{"md5":"m2","sha1":"s2","sha256":"h2"}])");
    // Content-type comes after version here, while the job posts insert it before the job and
    // version headers. The order belongs to each operation.
    EXPECT_EQ(names_of(req), (std::vector<std::string>{"host", "authorization", "version", "content-type",
                                                       "x-caller", "content-length"}));

    ApiClient dead = make_client(config_for("http://127.0.0.1:" + std::to_string(rig::free_port())));
    auto failed = dead.memscan_upload_urls({});
    ASSERT_FALSE(failed);
    ASSERT_NE(api_error(failed.error()), nullptr);
    // A transport failure while asking for upload addresses has its own kind, FetchUploadUrls,
    // rather than the Generic kind used by registration and raw PUTs.
    EXPECT_EQ(api_error(failed.error())->kind(), ApiClientError::Kind::FetchUploadUrls);
    EXPECT_TRUE(failed.error().display().starts_with("Cannot fetch upload URL options: Unable to get data: "));
}

TEST(ApiClient, MemscanUploadUrlsReplyIsHandedBackAsItCame) {
    // A repeated member that a parsed value would have folded into one.
    const std::string twice = R"({"urls":[],"urls":[{"sha256":"h1","url":"http://127.0.0.1/u"}]})";
    // The two entries share a path and are used in turn, one per call. The second body is given in
    // base64 because its 0xff byte could not stand in a JSON text.
    rig::Server server({.script = json::array({{{"path", "/api/agents/uploadUrls"}, {"status", 500}, {"body", twice}},
                                               {{"path", "/api/agents/uploadUrls"}, {"body_b64", b64("\xff not json")}}})});
    ApiClient client = make_client(config_for(api_of(server)));
    auto r = client.memscan_upload_urls_reply({{"m1", "s1", "h1"}}, {{"X-Caller", "c"}});
    ASSERT_THAT(r, IsOk());
    // A 500 is a normal result for this call: status and body are passed on for the caller to
    // judge, and only a failure to get a reply at all becomes an error.
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, twice);
    auto raw = client.memscan_upload_urls_reply({});
    ASSERT_THAT(raw, IsOk());
    EXPECT_EQ(raw->body, "\xff not json");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(body_of(requests[0]), R"([{"md5":"m1","sha1":"s1","sha256":"h1"}])");
    EXPECT_EQ(names_of(requests[0]), (std::vector<std::string>{"host", "authorization", "version", "content-type",
                                                               "x-caller", "content-length"}));
    // An empty digest list is still posted, as an empty JSON array.
    EXPECT_EQ(body_of(requests[1]), "[]");

    ApiClient dead = make_client(config_for("http://127.0.0.1:" + std::to_string(rig::free_port())));
    auto failed = dead.memscan_upload_urls_reply({});
    ASSERT_FALSE(failed);
    ASSERT_NE(api_error(failed.error()), nullptr);
    EXPECT_EQ(api_error(failed.error())->kind(), ApiClientError::Kind::FetchUploadUrls);
    ApiClient none = make_client(config_for(std::nullopt));
    auto no_api = none.memscan_upload_urls_reply({});
    ASSERT_FALSE(no_api);
    ASSERT_NE(api_error(no_api.error()), nullptr);
    EXPECT_EQ(api_error(no_api.error())->kind(), ApiClientError::Kind::NoApi);
}

TEST(ApiClient, JobPostsWithAWrittenBodySendItAsGiven) {
    rig::Server server({.script = json::array({{{"path", "/api/agents/completejob"}, {"status", 500}}})});
    ApiClient client = make_client(config_for(api_of(server)));
    // Not even JSON: the text form neither parses nor rewrites what it is given.
    const std::string body = R"({"b":1, "a" : [2]} trailing)";
    auto r = client.complete_job_text("42", body);
    ASSERT_THAT(r, IsOk());
    // As with the raw reply, an error status does not turn the job post into a failure.
    EXPECT_EQ(r->status, 500);
    ASSERT_THAT(client.finish_job_text("cancel", "43", ""), IsOk());
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["target"], "/api/agents/completejob");
    EXPECT_EQ(body_of(requests[0]), body);
    // Apart from the length, the headers are the same as those of the JSON form, so the two forms
    // differ only in how the body is produced.
    EXPECT_EQ(wire_headers(requests[0]), job_post_headers(server.port(), "42", body.size()));
    EXPECT_EQ(requests[1]["target"], "/api/agents/canceljob");
    EXPECT_EQ(body_of(requests[1]), "");
    EXPECT_EQ(header(requests[1], "job"), "43");

    ApiClient none = make_client(config_for(std::nullopt));
    auto no_api = none.complete_job_text("1", "{}");
    ASSERT_FALSE(no_api);
    ASSERT_NE(api_error(no_api.error()), nullptr);
    EXPECT_EQ(api_error(no_api.error())->kind(), ApiClientError::Kind::NoApi);
    auto bad_id = client.complete_job_text("4\r\n2", "{}");
    ASSERT_FALSE(bad_id);
    EXPECT_EQ(bad_id.error().display(), "Unable to add header");
    // Still two requests: the post with the refused job id stopped before sending.
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST(ApiClient, UnparsableProxyTextIsDroppedWithoutAMessage) {
    FakeHost host;
    CaptureLog log;
    // Nothing needs to listen at this address, because the test only creates the client and never
    // sends a request.
    auto client = ApiClient::create(config_for("http://127.0.0.1:9", "a@b@c"), std::nullopt, host.root());
    ASSERT_THAT(client, IsOk());
    EXPECT_EQ(client->web().kind(), agent_web::modern::ClientKind::Direct);
    EXPECT_EQ(client->web().proxy(), std::nullopt);
    EXPECT_TRUE(log.records().empty()) << log.records().front().message;
}

TEST(ApiClient, ProxyTextsAtCreation) {
    FakeHost host;
    rig::Server server;
    // Two '@' does not parse: the client goes direct.
    auto direct = ApiClient::create(config_for(api_of(server), "a@b@c"), std::nullopt, host.root());
    ASSERT_THAT(direct, IsOk());
    EXPECT_EQ(direct->web().kind(), agent_web::modern::ClientKind::Direct);
    ASSERT_THAT(direct->complete_job("1"), IsOk());

    // A proxy text that parses but cannot be applied, a NUL byte in its password included.
    for (const std::string& text :
         {std::string(), std::string("[::1]:3128"), "alice:sec" + std::string(1, '\0') + "ret@127.0.0.1:3128"}) {
        // These texts make creation itself fail, so there is no client to use. That differs from
        // the text with two '@' above, which is dropped in favour of a direct connection.
        auto failed = ApiClient::create(config_for(api_of(server), text), std::nullopt, host.root());
        ASSERT_FALSE(failed) << text;
        // The error is a plain WebError here, not one wrapped in ApiClientError.
        ASSERT_NE(failed.error().downcast<WebError>(), nullptr);
        EXPECT_EQ(failed.error().display(), "Unable to setup proxy");
    }

    rig::Tinyproxy proxy(std::make_pair(std::string("alice"), std::string("secret")));
    const std::string at = "@127.0.0.1:" + std::to_string(proxy.port());
    auto through = ApiClient::create(config_for(api_of(server), "alice:secret" + at), std::nullopt, host.root());
    ASSERT_THAT(through, IsOk());
    through->web().set_limits(rig::short_limits());
    ASSERT_THAT(through->complete_job("2"), IsOk());
    EXPECT_EQ(server.requests().back()["target"], "/api/agents/completejob");

    // Creation succeeds even with a wrong password, since only the proxy can judge the
    // credentials, and it sees them with the first request.
    auto wrong = ApiClient::create(config_for(api_of(server), "alice:wrong" + at), std::nullopt, host.root());
    ASSERT_THAT(wrong, IsOk());
    wrong->web().set_limits(rig::short_limits());
    // The direct client and the accepted proxy client have already reached this server, so the
    // check is that the count stays the same, not that it is zero.
    const auto before = server.requests().size();
    auto denied = wrong->complete_job("3");
    // A plain-HTTP target goes to the proxy as an ordinary request, so its refusal is the proxy's
    // own error reply, or a transport failure when it closes before reading the body; either way
    // nothing reaches the server. (An https: target's refused tunnel is always `Get`.)
    if (denied) {
        EXPECT_TRUE(denied->status == 401 || denied->status == 407) << denied->status;
    } else {
        EXPECT_TRUE(denied.error().display().starts_with("Unable to get data: ")) << denied.error().display();
    }
    EXPECT_EQ(server.requests().size(), before);

    // This is the id that the authorization header carries after the word agent.
    EXPECT_EQ(direct->config().agent_id, "0f3a");
    EXPECT_EQ(direct->domain(), "example.org");
}

// ---------------------------------------------------------------------------
// Uploads

TEST(UploadOrder, RememberedHostFirstInReceivedOrder) {
    // The list mixes upper and lower case, ports and schemes for the same host, and ends with two
    // entries that have no host. Ordering must keep all six, including the ones that are no usable
    // address.
    const std::vector<std::string> urls = {"http://g.test/a", "http://H.test/b", "http://g.test/c",
                                           "https://h.test:8443/d", "not a url", "mailto:x"};
    EXPECT_EQ(order_upload_urls(urls, std::nullopt), urls);
    // Both h.test entries match although one is written H.test and the other uses https and port
    // 8443: only the host counts, without regard to case. Within the matching group and the rest,
    // the received order is kept.
    EXPECT_EQ(order_upload_urls(urls, std::string("h.test")),
              (std::vector<std::string>{"http://H.test/b", "https://h.test:8443/d", "http://g.test/a",
                                        "http://g.test/c", "not a url", "mailto:x"}));
    EXPECT_EQ(order_upload_urls(urls, std::string("")),
              (std::vector<std::string>{"not a url", "mailto:x", "http://g.test/a", "http://H.test/b",
                                        "http://g.test/c", "https://h.test:8443/d"}));
    // The host is normalised as URL parsers do for IPv4: 0x7f is 127, and the last part, 1, fills
    // the remaining three bytes, giving 127.0.0.1.
    EXPECT_EQ(upload_url_host("http://0x7f.1:8080/x"), "127.0.0.1");
    // Only strings directly in the array count. The number and the null are skipped, and the
    // nested array is not searched, so "c" does not appear.
    EXPECT_EQ(upload_url_candidates(json::parse(R"(["a", 5, "b", null, ["c"]])")),
              (std::vector<std::string>{"a", "b"}));
}

TEST(Upload, RememberedHostGoesFirstAndForbiddenEndsTheLoop) {
    rig::Server h({.script = json::array({{{"method", "PUT"}, {"path", "/b"}, {"action", "drop"}},
                                          {{"method", "PUT"}, {"path", "/d"}, {"status", 403}, {"body", "no"}}}),
                   .host = "127.0.0.2"});
    rig::Server g;  // the other storage host
    const std::string a = g.url("/a"), b = h.url("/b"), c = g.url("/c"), d = h.url("/d");
    rig::Server api({.script = json::array({{{"path", "/api/agents/uploadUrl"},
                                             {"body", json::array({a, b, c, d}).dump()}}})});
    ApiClient client = make_client(config_for(api_of(api)));
    // Takes a whole URL but keeps only its host. With that host remembered, the received order a,
    // b, c, d becomes b, d, a, c.
    client.remember_upload_host(h.url("/"));
    ASSERT_EQ(client.remembered_upload_host(), "127.0.0.2");

    // The explicit length keeps the NUL bytes in the data; built from the bare literal, the string
    // would end after "bin".
    std::string data("bin\0ary\0\xff\x01", 11);
    CaptureLog log;
    auto r = client.upload_via_upload_urls(data, {{"X-Caller", "c1"}}, true);
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(client.remembered_upload_host(), "127.0.0.2");

    std::vector<std::string> attempts;
    for (const auto& req : h.requests()) {
        // Repeats in a row count as one attempt, since libcurl may send a request again when the
        // connection is dropped.
        if (attempts.empty() || attempts.back() != req["target"]) attempts.push_back(req["target"]);
        EXPECT_EQ(req["method"], "PUT");
        EXPECT_EQ(body_of(req), data);
        EXPECT_EQ(header(req, "x-caller"), "c1");
        // The storage host gets the caller's headers but not the agent's authorization or version,
        // which are meant for the API.
        EXPECT_EQ(header(req, "authorization"), std::nullopt);
        EXPECT_EQ(header(req, "version"), std::nullopt);
    }
    // The dropped connection on /b moves on to the next address, while the 403 on /d ends the
    // loop, so /a and /c on the other server are not tried.
    EXPECT_EQ(attempts, (std::vector<std::string>{"/b", "/d"}));
    EXPECT_TRUE(g.requests().empty());

    const auto api_requests = api.requests();
    // The list fetch and the completion post: the notice goes out after the 403 as well.
    ASSERT_EQ(api_requests.size(), 2u);
    EXPECT_EQ(api_requests[0]["method"], "GET");
    EXPECT_EQ(api_requests[0]["target"], "/api/agents/uploadUrl");
    EXPECT_EQ(header(api_requests[0], "authorization"), "agent 0f3a");
    EXPECT_EQ(header(api_requests[0], "x-caller"), "c1");
    EXPECT_EQ(api_requests[1]["method"], "POST");
    EXPECT_EQ(api_requests[1]["target"], "/api/agents/uploadCompleted");
    EXPECT_EQ(body_of(api_requests[1]), "");
    EXPECT_EQ(names_of(api_requests[1]), (std::vector<std::string>{"host", "authorization", "content-type",
                                                                    "version", "x-caller", "content-length"}));

    EXPECT_TRUE(log.contains(Level::Info, "Getting upload urls"));
    EXPECT_TRUE(log.contains(Level::Debug, "Received 4 upload URLs to try"));
    bool warned = false;
    for (const auto& rec : log.records()) {
        // Only the start of the message is compared, because the rest comes from the transport and
        // may vary.
        if (rec.level == Level::Warn && rec.message.starts_with("Failed to upload to url #1: Unable to get data: ")) {
            warned = true;
        }
    }
    EXPECT_TRUE(warned);
    // The number is the position in the order tried, not in the list received: /d was fourth in
    // the list but is tried second.
    EXPECT_TRUE(log.contains(Level::Debug, "Successfully uploaded to URL #2"));
    EXPECT_TRUE(log.contains(Level::Debug, "Notifying API upload has completed"));
}

TEST(Upload, StorageStatusDecidesWhetherTheAttemptStored) {
    struct Case {
        int status;
        bool stored;
    };
    // Both 2xx statuses count as stored, while a redirect counts as a failure just like the client
    // and server errors.
    const Case cases[] = {{500, false}, {302, false}, {404, false}, {503, false}, {201, true}, {204, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // Placed under defaults with a path prefix, this one reply serves /bad1 now and /bad3 and
        // /bad4 later in the same case.
        const json reply = {{"method", "PUT"}, {"path_prefix", "/bad"}, {"status", c.status}, {"body", ""}};
        rig::Server bad({.defaults = json::array({reply}), .host = "127.0.0.2"});
        rig::Server good;
        const json list = json::array({bad.url("/bad1"), good.url("/good2")});
        rig::Server api({.script = json::array({{{"path", "/api/agents/uploadUrl"}, {"body", list.dump()}}})});
        ApiClient client = make_client(config_for(api_of(api)));
        CaptureLog log;
        auto r = client.upload_via_upload_urls("payload", {}, true);
        ASSERT_THAT(r, IsOk());
        const auto api_requests = api.requests();
        // Two API requests in either case, because one of the two addresses stores the data: the
        // list fetch and the completion post.
        ASSERT_EQ(api_requests.size(), 2u);
        EXPECT_EQ(api_requests[1]["target"], "/api/agents/uploadCompleted");
        // An address that answers with a failing status is not tried a second time.
        EXPECT_EQ(bad.requests().size(), 1u);
        const std::string first_failed = "Failed to upload to url #1: storage answered HTTP " + std::to_string(c.status);
        if (c.stored) {
            EXPECT_TRUE(good.requests().empty());
            // The remembered host is the one that took the data, so its address tells which of the
            // two servers that was.
            EXPECT_EQ(client.remembered_upload_host(), "127.0.0.2");
            EXPECT_TRUE(log.contains(Level::Debug, "Successfully uploaded to URL #1"));
            EXPECT_FALSE(log.contains(Level::Warn, first_failed));
        } else {
            ASSERT_EQ(good.requests().size(), 1u);
            EXPECT_EQ(body_of(good.requests()[0]), "payload");
            EXPECT_EQ(client.remembered_upload_host(), "127.0.0.1");
            EXPECT_TRUE(log.contains(Level::Warn, first_failed));
            EXPECT_FALSE(log.contains(Level::Debug, "Successfully uploaded to URL #1"));
            EXPECT_TRUE(log.contains(Level::Debug, "Successfully uploaded to URL #2"));
            for (const auto& rec : log.records()) EXPECT_EQ(rec.target, "agent::api") << rec.message;

            // The same status on every address: nothing stored, no notice, no host remembered.
            rig::Server only_bad_api({.script = json::array(
                                          {{{"path", "/api/agents/uploadUrl"},
                                            {"body", json::array({bad.url("/bad3"), bad.url("/bad4")}).dump()}}})});
            // A separate client has no remembered host yet, so the nullopt below shows that failed
            // attempts do not set one.
            ApiClient fresh = make_client(config_for(api_of(only_bad_api)));
            auto exhausted = fresh.upload_via_upload_urls("payload", {}, true);
            ASSERT_FALSE(exhausted);
            ASSERT_NE(api_error(exhausted.error()), nullptr);
            EXPECT_EQ(api_error(exhausted.error())->kind(), ApiClientError::Kind::ExhaustedUploadUrls);
            // One request from the first upload plus the two failed ones of this upload.
            EXPECT_EQ(bad.requests().size(), 3u);
            // Only the list fetch: with nothing stored there is no completion post.
            EXPECT_EQ(only_bad_api.requests().size(), 1u);
            EXPECT_EQ(fresh.remembered_upload_host(), std::nullopt);
        }
    }
}

TEST(Upload, DropThenServerErrorThenStoredRemembersTheThirdHost) {
    // libcurl re-sends once when a reused connection dies: drop twice.
    const json drop = {{"method", "PUT"}, {"path", "/one"}, {"action", "drop"}};
    rig::Server dropping({.script = json::array({drop, drop}), .host = "127.0.0.2"});
    rig::Server failing({.script = json::array({{{"method", "PUT"}, {"path", "/two"}, {"status", 500}}}),
                         .host = "127.0.0.3"});
    rig::Server storing;
    const json list = json::array({dropping.url("/one"), failing.url("/two"), storing.url("/three")});
    rig::Server api({.script = json::array({{{"path", "/api/agents/uploadUrl"}, {"body", list.dump()}}})});
    ApiClient client = make_client(config_for(api_of(api)));
    CaptureLog log;
    auto r = client.upload_via_upload_urls("part", {}, true);
    ASSERT_THAT(r, IsOk());
    std::vector<std::string> warnings;
    for (const auto& rec : log.records()) {
        if (rec.level == Level::Warn) warnings.push_back(rec.message);
    }
    // One warning for each failed address, even if libcurl sent the dropped request twice.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_TRUE(warnings[0].starts_with("Failed to upload to url #1: Unable to get data: ")) << warnings[0];
    // The status message is the client's own and is compared in full, unlike the transport message
    // before it.
    EXPECT_EQ(warnings[1], "Failed to upload to url #2: storage answered HTTP 500");
    EXPECT_TRUE(log.contains(Level::Debug, "Successfully uploaded to URL #3"));
    ASSERT_EQ(storing.requests().size(), 1u);
    EXPECT_EQ(body_of(storing.requests()[0]), "part");
    EXPECT_EQ(client.remembered_upload_host(), "127.0.0.1");
    EXPECT_EQ(api.requests().back()["target"], "/api/agents/uploadCompleted");
}

TEST(Upload, NotifyFlagDecidesTheCompletionPost) {
    for (bool notify : {true, false}) {
        rig::Server server;
        // The completion reply is scripted as 201 so that it can be told apart from the storage
        // server's 200.
        rig::Server api({.script = json::array({{{"path", "/api/agents/uploadUrl"},
                                                 {"body", json::array({server.url("/store")}).dump()}},
                                                {{"path", "/api/agents/uploadCompleted"}, {"status", 201}}})});
        ApiClient client = make_client(config_for(api_of(api)));
        auto r = client.upload_via_upload_urls("payload", {{"X-Caller", "c1"}}, notify);
        ASSERT_THAT(r, IsOk());
        // The caller gets the reply of the last request made: that of the completion post when
        // notifying, otherwise that of the storage PUT.
        EXPECT_EQ(r->status, notify ? 201 : 200);
        const auto stored = server.requests();
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0]["method"], "PUT");
        EXPECT_EQ(api.requests().size(), notify ? 2u : 1u);
        if (!notify) {
            // The completion headers stay pending for the client's next request.
            ASSERT_THAT(client.web().get(api.url("/next")), IsOk());
            const auto next = api.requests().back();
            // These are the headers that a completion post would have carried, except for
            // content-length, which a GET without a body lacks.
            EXPECT_EQ(names_of(next), (std::vector<std::string>{"host", "authorization", "content-type", "version",
                                                                "x-caller"}));
        }
    }
}

TEST(Upload, UnusableListsPutNothing) {
    struct Case {
        std::string body;
        const char* outcome;  // "json", "utf8", "exhausted"
    };
    // The nesting cases sit on both sides of a limit: 1000 levels still parse and 1001 do not. The
    // 1000-level array, the object, the number and the list of numbers are valid JSON without a
    // usable string, so they end as an exhausted list and not as a parse error.
    const Case cases[] = {
        {"not json", "json"},
        {"[\"http://127.0.0.1/\xff\"]", "utf8"},
        {std::string(100000, '['), "json"},
        {"[" + std::string(999, '[') + std::string(1000, ']'), "exhausted"},
        {"[" + std::string(1000, '[') + std::string(1001, ']'), "json"},  // well formed, one level too deep
        {R"({"a":1})", "exhausted"},
        {"42", "exhausted"},
        {"[1,2]", "exhausted"},
    };
    for (const auto& c : cases) {
        // The body is passed in base64 because one case holds a byte that is not valid UTF-8.
        rig::Server api({.script = json::array({{{"path", "/api/agents/uploadUrl"}, {"body_b64", b64(c.body)}}})});
        ApiClient client = make_client(config_for(api_of(api)));
        CaptureLog log;
        auto r = client.upload_via_upload_urls("x", {}, true);
        ASSERT_FALSE(r) << c.outcome;
        const std::string outcome = c.outcome;
        if (outcome == "json") {
            EXPECT_NE(r.error().downcast<JsonError>(), nullptr) << r.error().display();
        } else if (outcome == "utf8") {
            // Invalid UTF-8 is reported as an IoError, so it can be told apart from text that is
            // readable but is not JSON.
            EXPECT_NE(r.error().downcast<support::IoError>(), nullptr) << r.error().display();
        } else {
            ASSERT_NE(api_error(r.error()), nullptr) << r.error().display();
            EXPECT_EQ(api_error(r.error())->kind(), ApiClientError::Kind::ExhaustedUploadUrls);
            EXPECT_EQ(r.error().display(), "Exhausted all upload URL options");
            EXPECT_TRUE(log.contains(Level::Debug, "Received 0 upload URLs to try"));
        }
        // Whatever made the list unusable, the API sees only the fetch and no completion notice.
        EXPECT_EQ(api.requests().size(), 1u);
    }

    ApiClient dead = make_client(config_for("http://127.0.0.1:" + std::to_string(rig::free_port())));
    auto failed = dead.upload_via_upload_urls("x", {}, true);
    ASSERT_FALSE(failed);
    ASSERT_NE(api_error(failed.error()), nullptr);
    EXPECT_EQ(api_error(failed.error())->kind(), ApiClientError::Kind::FetchUploadUrls);
}

TEST(Upload, OnlyHttpCandidatesAreTriedAndLocalFilesStayUntouched) {
    TempDir tmp;
    const auto victim = tmp.write("victim", "precious");
    // The time stamp is recorded as well as the content, because it would also reveal a file that
    // was opened for writing and put back with the same text.
    struct stat before {};
    ASSERT_EQ(::stat(victim.c_str(), &before), 0);
    rig::Server store;
    // The number 7 is dropped when the list is read, which leaves three candidates. The file and
    // ftp entries keep their places and fail with a warning each, so the store is URL #3.
    const json list = json::array({"file://" + victim.string(), "ftp://127.0.0.1/x", 7, store.url("/good")});
    rig::Server api({.script = json::array({{{"path", "/api/agents/uploadUrl"}, {"body", list.dump()}}})});
    ApiClient client = make_client(config_for(api_of(api)));
    CaptureLog log;
    auto r = client.upload_via_upload_urls("overwrite", {}, false);
    ASSERT_THAT(r, IsOk());
    EXPECT_TRUE(log.contains(Level::Debug, "Received 3 upload URLs to try"));
    EXPECT_TRUE(log.contains(Level::Debug, "Successfully uploaded to URL #3"));
    int warnings = 0;
    // Adds one for each Warn record, whatever its text.
    for (const auto& rec : log.records()) warnings += rec.level == Level::Warn ? 1 : 0;
    EXPECT_EQ(warnings, 2);
    EXPECT_EQ(support::testing::slurp(victim), "precious");
    struct stat after {};
    ASSERT_EQ(::stat(victim.c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    ASSERT_EQ(store.requests().size(), 1u);
    EXPECT_EQ(body_of(store.requests()[0]), "overwrite");
    EXPECT_EQ(client.remembered_upload_host(), "127.0.0.1");
}

TEST(Upload, FetchHeadersInOrderAndAFailedCompletionIsGeneric) {
    rig::Server store;
    // The API hands out the address normally but drops the connection on the report, so the upload
    // succeeds and only the last step fails.
    rig::Server api({.script = json::array({{{"path", "/api/agents/uploadUrl"},
                                             {"body", json::array({store.url("/s")}).dump()}},
                                            // libcurl may re-send once on a dropped reused connection
                                            {{"method", "POST"}, {"path", "/api/agents/uploadCompleted"},
                                             {"action", "drop"}},
                                            {{"method", "POST"}, {"path", "/api/agents/uploadCompleted"},
                                             {"action", "drop"}}})});
    ApiClient client = make_client(config_for(api_of(api)));
    CaptureLog log;
    auto r = client.upload_via_upload_urls("data", {{"X-Caller", "c1"}}, true);
    ASSERT_FALSE(r);
    ASSERT_NE(api_error(r.error()), nullptr) << r.error().display();
    EXPECT_EQ(api_error(r.error())->kind(), ApiClientError::Kind::Generic);
    // The wrapped error is the transport failure of the completion post; by then the storage PUT
    // had succeeded.
    EXPECT_EQ(api_error(r.error())->web_error()->kind(), WebError::Kind::Get);
    EXPECT_TRUE(r.error().display().starts_with("Error communicating with API: Unable to get data: "))
        << r.error().display();
    // The data was stored before the report failed.
    ASSERT_EQ(store.requests().size(), 1u);
    // The host is remembered as soon as the data is stored, so a failed report does not undo it.
    EXPECT_EQ(client.remembered_upload_host(), "127.0.0.1");

    const auto fetch = api.requests().at(0);
    EXPECT_EQ(fetch["method"], "GET");
    // The fetch is a GET and has no content-type, unlike the completion post that follows it.
    EXPECT_EQ(names_of(fetch), (std::vector<std::string>{"host", "authorization", "version", "x-caller"}));
    EXPECT_EQ(header(fetch, "version"), "2.2.1");
    EXPECT_EQ(names_of(store.requests()[0]), (std::vector<std::string>{"host", "x-caller", "content-length"}));
    for (const auto& rec : log.records()) EXPECT_EQ(rec.target, "agent::api") << rec.message;
    EXPECT_TRUE(log.contains(Level::Debug, "Notifying API upload has completed"));

    CaptureLog memscan_log;
    ASSERT_FALSE(client.memscan_upload_urls({}));  // the rig answers 200 with an empty body: no JSON
    EXPECT_TRUE(memscan_log.contains(Level::Info, "Getting memscan upload urls"));
    for (const auto& rec : memscan_log.records()) EXPECT_EQ(rec.target, "agent::api") << rec.message;
}

TEST(Upload, EveryCandidateFailingExhaustsTheList) {
    // Both addresses use a port on which no server was started, so each attempt fails in the
    // transport and not with a status.
    const std::string dead = "http://127.0.0.1:" + std::to_string(rig::free_port());
    rig::Server api({.script = json::array(
                         {{{"path", "/api/agents/uploadUrl"}, {"body", json::array({dead + "/1", dead + "/2"}).dump()}}})});
    ApiClient client = make_client(config_for(api_of(api)));
    CaptureLog log;
    auto r = client.upload_via_upload_urls("x", {}, true);
    ASSERT_FALSE(r);
    ASSERT_NE(api_error(r.error()), nullptr);
    EXPECT_EQ(api_error(r.error())->kind(), ApiClientError::Kind::ExhaustedUploadUrls);
    int warnings = 0;
    for (const auto& rec : log.records()) warnings += rec.level == Level::Warn ? 1 : 0;
    EXPECT_EQ(warnings, 2);
    // Neither attempt stored anything, so no host is remembered, and the single API request below
    // is the list fetch.
    EXPECT_EQ(client.remembered_upload_host(), std::nullopt);
    EXPECT_EQ(api.requests().size(), 1u);
}

}  // namespace
}  // namespace agent::api
