#pragma once
// Shared pieces of the REST client's tests: a client on a fake host, and the
// loopback server's request log read back.
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/api/api_client.hpp"
#include "agent_web/tests/rig.hpp"
#include "support/base64.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/testing/test_support.hpp"
#include "support/text.hpp"

namespace agent::api::test_util {

// A host root whose `hostname` is a fake (no name lookup leaves the machine).
class FakeHost {
public:
    FakeHost() {
        support::testing::write_script(dir_ / "bin", "hostname", "echo web01.example.org");
        root_.search_path = (dir_ / "bin").string();
    }
    const support::HostRoot& root() const { return root_; }

private:
    support::testing::TempDir dir_;
    support::HostRoot root_;
};

// The host commands a host description runs, faked and first on PATH for the
// object's life, so the description is fixed and nothing looks a name up: `hostname --fqdn`, `uname`,
// `lsb_release` and `ip route get` (source 10.0.0.5).
class FakeHostCommands {
public:
    FakeHostCommands() {
        const std::filesystem::path bin = dir_ / "bin";
        support::testing::write_script(bin, "hostname", "echo web01.example.org");
        support::testing::write_script(bin, "uname", "echo x86_64");
        support::testing::write_script(bin, "lsb_release", "printf 'Description:\\tTest Linux 1\\n'");
        support::testing::write_script(bin, "ip", "echo '127.0.0.1 dev lo src 10.0.0.5 uid 0'");
        if (const char* path = std::getenv("PATH")) saved_ = path;
        ::setenv("PATH", (bin.string() + ":" + saved_.value_or("/usr/bin:/bin")).c_str(), 1);
    }
    ~FakeHostCommands() {
        if (saved_) {
            ::setenv("PATH", saved_->c_str(), 1);
        } else {
            ::unsetenv("PATH");
        }
    }
    FakeHostCommands(const FakeHostCommands&) = delete;
    FakeHostCommands& operator=(const FakeHostCommands&) = delete;

private:
    support::testing::TempDir dir_;
    std::optional<std::string> saved_;
};

inline config::AgentConfig config_for(std::optional<std::string> api,
                                      std::optional<std::string> proxy = std::nullopt) {
    config::AgentConfig c;
    c.agent_id = "0f3a";
    c.options.api_url = std::move(api);
    c.options.proxy = std::move(proxy);
    return c;
}

// A client with the rig's short limits.
inline ApiClient make_client(const config::AgentConfig& config, std::optional<std::string> dudiz = std::nullopt) {
    static FakeHost host;
    auto client = ApiClient::create(config, std::move(dudiz), host.root());
    EXPECT_THAT(client, support::testing::IsOk());
    client->web().set_limits(rig::short_limits());
    return std::move(*client);
}

using WireHeaders = std::vector<std::pair<std::string, std::string>>;

// The headers of a request of the rig server's log, in wire order, names in lower case.
inline WireHeaders wire_headers(const nlohmann::json& request) {
    WireHeaders out;
    for (const auto& h : request["headers"]) out.emplace_back(support::to_lower(h[0].get<std::string>()), h[1]);
    return out;
}

// What a job post (completejob, failjob, ...) of `make_client`'s agent sends
// to the loopback server on `port`: exactly these headers, in this order.
inline WireHeaders job_post_headers(int port, const std::string& job, std::size_t content_length) {
    return {
        {"host", "127.0.0.1:" + std::to_string(port)},
        {"authorization", "agent 0f3a"},
        {"content-type", "application/json"},
        {"job", job},
        {"version", "2.2.1"},
        {"content-length", std::to_string(content_length)},
    };
}

// The body of a request of the rig server's log.
inline std::string body_of(const nlohmann::json& request) {
    return support::base64_decode(request["body"].get<std::string>()).value();
}

}  // namespace agent::api::test_util
