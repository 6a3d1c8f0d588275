#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "agent_web/modern.hpp"
#include "rig.hpp"

using agent_web::modern::WebClient;

namespace {

bool accepts(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

// nghttpd does not report a port-0 bind: pick a free port and retry when it cannot bind.
class Nghttpd {
public:
    Nghttpd() {
        dir_.write("htdocs/t", "served");
        log_ = dir_ / "nghttpd.log";
        for (int attempt = 0; attempt < 10; ++attempt) {
            port_ = rig::free_port();
            child_ = std::make_unique<rig::Child>(std::vector<std::string>{
                "/bin/sh", "-c",
                "exec /usr/sbin/nghttpd -a 127.0.0.1 -v -d '" + (dir_ / "htdocs").string() + "' " +
                    std::to_string(port_) + " '" + rig::pki("leaf.key") + "' '" + rig::pki("leaf-chain.pem") +
                    "' > '" + log_.string() + "' 2>&1"});
            for (int i = 0; i < 100; ++i) {
                if (accepts(port_)) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        throw std::runtime_error("nghttpd did not start");
    }
    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
    // Header lines received on stream 1: "name: value".
    std::vector<std::string> received() const {
        std::vector<std::string> out;
        const std::string text = support::testing::slurp(log_);
        // Sensitive headers (authorization) are logged as "recv (stream_id=1, sensitive) ".
        const std::string marker = "recv (stream_id=1";
        std::size_t pos = 0;
        while ((pos = text.find(marker, pos)) != std::string::npos) {
            pos = text.find(") ", pos) + 2;
            const auto end = text.find('\n', pos);
            out.push_back(text.substr(pos, end - pos));
        }
        return out;
    }

private:
    support::testing::TempDir dir_;
    std::filesystem::path log_;
    std::unique_ptr<rig::Child> child_;
    int port_ = 0;
};

}  // namespace

TEST(Http2, DirectRouteNegotiatesH2AndSendsOnlyThePendingHeaders) {
    Nghttpd server;
    WebClient client;
    ASSERT_TRUE(client.add_header("Authorization", "agent 1234"));
    ASSERT_TRUE(client.add_header("Content-Type", "application/json"));
    ASSERT_TRUE(client.add_header("job", "42"));
    ASSERT_TRUE(client.add_header("version", "2.2.1"));
    auto r = client.post(server.url("/api/agents/completejob"), R"({"message":"job complete"})");
    ASSERT_TRUE(r) << r.error().display();
    // The log is written as frames arrive; give it a moment.
    std::vector<std::string> lines;
    for (int i = 0; i < 50 && lines.size() < 9; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        lines = server.received();
    }
    const std::set<std::string> got(lines.begin(), lines.end());
    const std::set<std::string> expected = {
        ":method: POST", ":path: /api/agents/completejob", ":scheme: https",
        ":authority: 127.0.0.1:" + server.url("").substr(std::string("https://127.0.0.1:").size()),
        "authorization: agent 1234", "content-type: application/json", "job: 42", "version: 2.2.1",
        "content-length: 26",
    };
    EXPECT_EQ(got, expected);
}
