/*
 * Sets the web client against peers that reset the connection, stay silent or answer without a
 * status line, and checks its proxy handling and the signal state it leaves in the process. Broken
 * exchanges have to come back as errors of kind `Get`, whichever method was used. Scripted servers
 * and the proxy come from the rig, while cases that need exact bytes use plain sockets with a
 * single accepting thread. Environment variables are shared by the whole process, so they are set
 * just before the request and cleared before the first assertion on its result.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "agent_web/modern.hpp"
#include "agent_web/proxy_info.hpp"
#include "rig.hpp"
#include "support/testing/expected_matchers.hpp"

using agent_web::WebError;
using agent_web::modern::Limits;
using agent_web::modern::WebClient;
using nlohmann::json;
using support::testing::IsOk;


TEST(Hostile, ResetDuringALargePutIsGet) {
    rig::Server server({.script = json::array({{{"method", "PUT"}, {"path", "/big"}, {"action", "reset"}}})});
    WebClient client;
    client.set_limits(rig::short_limits());
    ASSERT_THAT(client.add_header("version", "2.2.1"), IsOk());
    // 64u << 20 is 67,108,864 bytes, far more than socket buffers usually take, so the client is
    // still sending when the reset arrives.
    auto r = client.put(server.url("/big"), std::string(64u << 20, 'z'));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), WebError::Kind::Get);
    EXPECT_TRUE(r.error().display().starts_with("Unable to get data: ")) << r.error().display();
    // The header queued above is used up by the failed request too and must not turn up on the
    // next one.
    EXPECT_TRUE(client.pending_headers().empty());
    // The process lives and the client still works.
    auto next = client.get(server.url("/after"));
    ASSERT_THAT(next, IsOk());
    EXPECT_EQ(next->status, 200);
}

TEST(Hostile, ClientSetUpCatchesSigpipeRatherThanIgnoringIt) {
    // Ignored, SIGPIPE would stay ignored in every program the process starts.
    WebClient client;
    struct sigaction now {};
    // A null new action only queries the current one, so the check itself changes nothing.
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &now), 0);
    // A caught signal goes back to its default action in a program started by exec, while an
    // ignored one stays ignored. Both constants are excluded, which leaves a real handler.
    EXPECT_NE(now.sa_handler, SIG_IGN);
    EXPECT_NE(now.sa_handler, SIG_DFL);
}

TEST(Hostile, NoProxyVariableDoesNotBypassTheConfiguredProxy) {
    rig::Server server({.cert = rig::pki("leaf-chain.pem"), .key = rig::pki("leaf.key")});
    rig::Tinyproxy proxy;
    ::setenv("NO_PROXY", "127.0.0.1", 1);
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    ::setenv("SSL_CERT_FILE", rig::pki("ca.pem").c_str(), 1);
    WebClient client;
    client.set_limits(rig::short_limits());
    ASSERT_THAT(client.set_proxy({std::nullopt, std::nullopt, "127.0.0.1", static_cast<uint16_t>(proxy.port())}),
                IsOk());
    // Both variables list the server's own address, so a client that obeyed them would connect
    // directly. The CONNECT line in the proxy's log is the proof that it did not.
    auto r = client.get(server.url("/via"));
    ::unsetenv("NO_PROXY");
    ::unsetenv("no_proxy");
    ::unsetenv("SSL_CERT_FILE");
    ASSERT_THAT(r, IsOk());
    EXPECT_NE(proxy.log().find("CONNECT 127.0.0.1:" + std::to_string(server.port())), std::string::npos);
    EXPECT_EQ(server.requests().at(0)["alpn"], nullptr);
}

TEST(Hostile, ProxyTextWithoutPortUsesPort80) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    const int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(80);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 4) != 0) {
        // errno is saved first because close may overwrite it before the message is built.
        const int err = errno;
        ::close(s);
        GTEST_SKIP() << "cannot listen on 127.0.0.1:80 (" << std::strerror(err)
                     << "): needs root and a free port";
    }
    std::string received;
    // Takes one connection and reads until the blank line that ends the request head, which may
    // arrive in several pieces. `received` is shared with the test without a lock, so it may be
    // read there only after the join.
    std::thread peer([&] {
        const int c = ::accept(s, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        while (received.find("\r\n\r\n") == std::string::npos) {
            const ssize_t got = ::recv(c, buf, sizeof buf, 0);
            if (got <= 0) break;
            received.append(buf, static_cast<std::size_t>(got));
        }
        // The body "proxy!" is 6 bytes long, matching Content-Length.
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nproxy!";
        (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(c);
    });
    const auto info = agent_web::proxy_info::ProxyInfo::parse("127.0.0.1");
    ASSERT_THAT(info, IsOk());
    // Parsing leaves the port empty; port 80 comes in only when the client uses the proxy.
    EXPECT_EQ(info->port, std::nullopt);
    WebClient client;
    client.set_limits(rig::short_limits());
    ASSERT_THAT(client.set_proxy(*info), IsOk());
    // The target differs from the proxy in both address and port, so the "proxy!" body can only
    // come from the listener on port 80.
    const std::string target = "http://127.0.0.2:" + std::to_string(rig::free_port()) + "/x";
    auto r = client.get(target);
    peer.join();
    ::close(s);
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->body, "proxy!");
    // A plain HTTP request to a proxy carries the full URL in its first line, not just the path.
    EXPECT_TRUE(received.starts_with("GET " + target + " HTTP/1.1\r\n")) << received;
}

namespace {

// A raw TCP peer on 127.0.0.1: accepts one connection, waits for the request
// head when `answer` is given and then writes it; otherwise says nothing.
class RawPeer {
public:
    // The port in `a` is zero, so the kernel picks a free one and getsockname reads it back.
    // Listening starts before the thread does, so a client can connect as soon as the constructor
    // returns. The thread holds its own copy of `answer`.
    explicit RawPeer(std::optional<std::string> answer) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0) {
            throw std::runtime_error("raw peer: cannot listen");
        }
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this, answer] {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string got;
            char buf[4096];
            while (answer && got.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                got.append(buf, static_cast<std::size_t>(n));
            }
            if (answer) (void)::send(c, answer->data(), answer->size(), MSG_NOSIGNAL);
            // Hold the connection until the client gives up.
            while (::recv(c, buf, sizeof buf, 0) > 0) {
            }
            ::close(c);
        });
    }
    // The shutdown wakes a thread still waiting in accept. The descriptor is closed only after the
    // join, so the thread cannot end up using a number that has been handed out again. A thread
    // that holds a connection ends once the client closes it.
    ~RawPeer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace

TEST(Hostile, SilentTlsPeerAndHttp09AreGet) {
    {
        // Declared before the client, so the client is gone by the time the peer's destructor
        // waits for its thread.
        RawPeer silent(std::nullopt);  // accepts, never answers the TLS hello
        WebClient client;
        Limits limits = rig::short_limits();
        limits.connect = std::chrono::seconds(2);  // the handshake is what hangs here
        client.set_limits(limits);
        const auto start = std::chrono::steady_clock::now();
        auto r = client.get("https://127.0.0.1:" + std::to_string(silent.port()) + "/");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), WebError::Kind::Get);
        // Well above the 2-second limit to allow for slow machines, yet low enough to catch a
        // handshake that ignores the limit.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    }
    {
        // An HTTP/0.9 style reply: taking it as a body would turn arbitrary bytes into a
        // successful answer, so an error is expected.
        RawPeer old("just a body, no status line\n");
        WebClient client;
        client.set_limits(rig::short_limits());
        auto r = client.get("http://127.0.0.1:" + std::to_string(old.port()) + "/");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), WebError::Kind::Get);
        EXPECT_TRUE(r.error().display().starts_with("Unable to get data: ")) << r.error().display();
    }
}
