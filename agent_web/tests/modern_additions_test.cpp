// The client's stop check, path kept as is, clearing of the stored proxy
// setting, host-store trust on the direct route, full buffers for streamed
// bodies of known length, and the test-only connect-to override.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "agent_web/modern.hpp"
#include "rig.hpp"
#include "support/base64.hpp"
#include "support/testing/expected_matchers.hpp"

using agent_web::WebError;
using agent_web::modern::BodySource;
using agent_web::modern::ClientKind;
using agent_web::modern::Limits;
using agent_web::modern::Method;
using agent_web::modern::Request;
using agent_web::modern::WebClient;
using nlohmann::json;
using support::testing::IsErrWith;
using support::testing::IsOk;

namespace {

std::string additions_body_of(const json& request) {
    return support::base64_decode(request["body"].get<std::string>()).value();
}

std::string additions_header(const json& request, const std::string& name) {
    for (const auto& h : request["headers"]) {
        if (h[0].get<std::string>() == name) return h[1];
    }
    return "<absent>";
}

// Sets an environment variable for one scope (OpenSSL reads SSL_CERT_FILE
// when a connection sets up its store).
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
    ~ScopedEnv() { ::unsetenv(name_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
};

// The connect-to override for one scope; cleared on every way out, so no
// later test's client is routed by it.
class ScopedConnectTo {
public:
    explicit ScopedConnectTo(int port) { agent_web::modern::set_test_connect_to(static_cast<std::uint16_t>(port)); }
    ~ScopedConnectTo() { agent_web::modern::set_test_connect_to(std::nullopt); }
    ScopedConnectTo(const ScopedConnectTo&) = delete;
    ScopedConnectTo& operator=(const ScopedConnectTo&) = delete;
};

// A body of known bytes read at most 1024 at a time (as a file body is),
// recording where each read wrote: reads that continue the previous one's
// buffer belong to one fill of libcurl's upload buffer.
class RecordingSource final : public BodySource {
public:
    explicit RecordingSource(std::string data) : data_(std::move(data)) {}
    std::expected<std::size_t, support::IoError> read(std::span<char> buffer) override {
        const std::size_t n = std::min({buffer.size(), std::size_t{1024}, data_.size() - offset_});
        std::copy_n(data_.data() + offset_, n, buffer.data());
        if (buffer.data() != next_) ++fills_;
        next_ = buffer.data() + n;
        offset_ += n;
        return n;
    }
    int fills() const { return fills_; }

private:
    std::string data_;
    std::size_t offset_ = 0;
    const char* next_ = nullptr;
    int fills_ = 0;
};

std::string random_bytes(std::size_t n) {
    std::mt19937 gen(17);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(gen() & 0xff);
    return out;
}

}  // namespace

// A stop asked while the peer is silent ends the transfer with "interrupted"
// long before the stall window, and the client works again afterwards.
TEST(WebClientStop, EndsAStalledTransferWithinASecond) {
    rig::Server server({.script = json::array({{{"path", "/stall"}, {"action", "stall_before"}}})});
    std::atomic<bool> stop{false};
    Limits limits = rig::short_limits();
    limits.stall = std::chrono::seconds(60);
    limits.stop = [&stop] { return stop.load(); };
    WebClient client;
    client.set_limits(limits);
    std::chrono::steady_clock::time_point asked;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        asked = std::chrono::steady_clock::now();
        stop = true;
    });
    auto r = client.get(server.url("/stall"));
    const auto ended = std::chrono::steady_clock::now();
    stopper.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), WebError::get("interrupted")) << r.error().display();
    EXPECT_LT(std::chrono::duration<double>(ended - asked).count(), 1.5);

    stop = false;
    auto next = client.get(server.url("/after"));
    ASSERT_THAT(next, IsOk());
    EXPECT_EQ(next->status, 200);
}

// An upload that the peer does not read is stopped the same way.
TEST(WebClientStop, EndsAStalledUpload) {
    rig::Server server({.script = json::array({{{"method", "PUT"}, {"path", "/up"}, {"action", "stall_before"}}})});
    Limits limits = rig::short_limits();
    limits.stall = std::chrono::seconds(60);
    const auto start = std::chrono::steady_clock::now();
    limits.stop = [start] { return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(500); };
    WebClient client;
    client.set_limits(limits);
    auto r = client.put(server.url("/up"), std::string(1 << 20, 'u'));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), WebError::get("interrupted"));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.0);
}

// "." and ".." segments go as written only when the request asks for it.
TEST(WebClientPathAsIs, DotSegmentsStayOnlyWhenAsked) {
    rig::Server server;
    WebClient client;
    for (const bool as_is : {true, false}) {
        Request request{Method::Get, server.url("/a/../b/./c"), {}, std::monostate{}};
        request.path_as_is = as_is;
        ASSERT_THAT(client.send(request), IsOk());
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["target"], "/a/../b/./c");
    EXPECT_EQ(requests[1]["target"], "/b/c");
}

// Clearing the stored setting forgets it and nothing else: the route keeps its
// proxy and its credentials (a proxy that wants them answers 407 otherwise).
TEST(WebClientClearProxySetting, RouteKeepsItsProxyAndCredentials) {
    rig::Server server;
    rig::Tinyproxy proxy(std::make_pair(std::string("alice"), std::string("secret")));
    WebClient client;
    client.set_limits(rig::short_limits());
    ASSERT_THAT(client.set_proxy({"alice", "secret", "127.0.0.1", static_cast<std::uint16_t>(proxy.port())}), IsOk());
    client.clear_proxy_setting();
    EXPECT_FALSE(client.proxy().has_value());
    EXPECT_EQ(client.kind(), ClientKind::Proxied);
    auto r = client.get(server.url("/via"));
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->status, 200) << r->body;
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_NE(proxy.log().find("/via"), std::string::npos) << proxy.log();

    // A direct client that clears nothing stays direct.
    WebClient direct;
    direct.clear_proxy_setting();
    EXPECT_EQ(direct.kind(), ClientKind::Direct);
    ASSERT_THAT(direct.get(server.url("/direct")), IsOk());
    EXPECT_EQ(server.requests().size(), 2u);
}

// The host store trusts what SSL_CERT_FILE names and nothing built in: the
// second test CA (in no store of the program) only with the variable, the
// first one (built into the test executables) never.
TEST(WebClientHostStore, TrustsTheHostStoreInsteadOfTheBuiltInRoots) {
    rig::Server second({.cert = rig::pki("leaf2-chain.pem"), .key = rig::pki("leaf2.key")});
    rig::Server first({.cert = rig::pki("leaf-chain.pem"), .key = rig::pki("leaf.key")});
    const auto fetch = [](const std::string& url) {
        WebClient client;
        client.set_limits(rig::short_limits());
        client.use_host_store();
        return client.get(url);
    };
    {
        ScopedEnv env("SSL_CERT_FILE", rig::pki("ca2.pem"));
        auto trusted = fetch(second.url("/t"));
        ASSERT_THAT(trusted, IsOk());
        EXPECT_EQ(trusted->status, 200);
        EXPECT_FALSE(fetch(first.url("/t"))) << "the built-in test CA counts for nothing here";
    }
    EXPECT_THAT(fetch(second.url("/t")), IsErrWith(::testing::StartsWith("Unable to get data: ")));
    EXPECT_EQ(second.requests().size(), 1u);
    EXPECT_TRUE(first.requests().empty());

    // Control: a client without the mode trusts the built-in CA, not the host's.
    WebClient plain;
    plain.set_limits(rig::short_limits());
    EXPECT_THAT(plain.get(first.url("/t")), IsOk());
    ScopedEnv env("SSL_CERT_FILE", rig::pki("ca2.pem"));
    EXPECT_FALSE(plain.get(second.url("/t")));
}

// With a pending content-length, each of libcurl's buffers is filled from
// successive reads of the 1024-byte source; the body arrives byte for byte.
TEST(WebClientKnownLength, FillsWholeBuffersFromSmallReads) {
    rig::Server server;
    const std::string data = random_bytes((2u << 20) + 333);
    auto source = std::make_shared<RecordingSource>(data);
    WebClient client;
    ASSERT_THAT(client.add_header("Content-Length", std::to_string(data.size())), IsOk());
    auto r = client.send(Request{Method::Put, server.url("/up"), {}, source});
    ASSERT_THAT(r, IsOk());
    const auto request = server.requests().at(0);
    EXPECT_EQ(request["chunks"], json::array());
    EXPECT_EQ(additions_header(request, "Content-Length"), std::to_string(data.size()));
    EXPECT_TRUE(additions_body_of(request) == data) << "body differs";
    // One fill per 1024-byte read would be about 2,000; whole buffers (16 KiB
    // or more) are at most a tenth of that.
    EXPECT_LE(source->fills(), 200) << source->fills();
    EXPECT_GT(source->fills(), 0);
}

// A source that fails, or ends before its length, aborts the request with its reason.
TEST(WebClientKnownLength, ShortOrFailingSourceAbortsTheRequest) {
    class FailingSource final : public BodySource {
    public:
        std::expected<std::size_t, support::IoError> read(std::span<char>) override {
            return std::unexpected(support::IoError::from_errno(EIO));
        }
    };
    rig::Server server;
    struct Case {
        std::shared_ptr<BodySource> source;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {std::make_shared<RecordingSource>(std::string(5000, 's')), "request body ended before its content-length"},
        {std::make_shared<FailingSource>(), "cannot read the request body: Input/output error (os error 5)"},
    };
    for (const auto& c : cases) {
        WebClient client;
        client.set_limits(rig::short_limits());
        ASSERT_THAT(client.add_header("Content-Length", "9000"), IsOk());
        auto r = client.send(Request{Method::Put, server.url("/up"), {}, c.source});
        ASSERT_FALSE(r) << c.reason;
        EXPECT_EQ(r.error(), WebError::get(c.reason)) << r.error().display();
    }
}

// The override routes every client made while it is set, keeping the URL's
// host in the Host header and the certificate check; clients made before or
// after it connect where their URLs say.
TEST(WebClientTestConnectTo, RoutesNewClientsToTheLoopbackPort) {
    rig::Server s3({.cert = rig::pki("s3-chain.pem"), .key = rig::pki("s3.key")});
    rig::Server plain;
    const std::string dead = "http://127.0.0.1:" + std::to_string(rig::free_port()) + "/x";
    WebClient before;
    before.set_limits(rig::short_limits());
    {
        ScopedConnectTo route(s3.port());
        WebClient client;
        client.set_limits(rig::short_limits());
        auto r = client.get("https://b.s3.eu-west-1.amazonaws.com/key?x=1");
        ASSERT_THAT(r, IsOk());
        EXPECT_EQ(r->status, 200);
        // The certificate's names still decide: the leaf is not 127.0.0.1's.
        WebClient wrong_name;
        wrong_name.set_limits(rig::short_limits());
        EXPECT_FALSE(wrong_name.get("https://127.0.0.1:" + std::to_string(s3.port()) + "/n"));
        EXPECT_FALSE(before.get(dead)) << "made before the override";
    }
    const auto requests = s3.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["target"], "/key?x=1");
    EXPECT_EQ(additions_header(requests[0], "Host"), "b.s3.eu-west-1.amazonaws.com");

    WebClient after;
    after.set_limits(rig::short_limits());
    EXPECT_FALSE(after.get(dead)) << "made after the override was cleared";
    EXPECT_THAT(after.get(plain.url("/p")), IsOk());
}
