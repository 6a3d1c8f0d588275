/*
 * Checks how a request and its metrics become JSON text, and how the machine's own address is
 * taken from the output of `ip route get`. The serializing tests build a value in memory and
 * compare its text with a stored golden file, so a change in member order or escaping shows as a
 * difference. The address tests depend on no real route: FakeIp puts a scripted `ip` in a
 * temporary directory, passes that directory on through a HostRoot, and lets the test read back
 * the arguments the script was run with.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "agent/api/local_ip.hpp"
#include "agent/api/request.hpp"
#include "agent/metrics.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/testing/test_support.hpp"

namespace agent::api {
namespace {

using agent::metrics::AgentMetrics;
using support::testing::IsOk;
using support::testing::slurp;
using support::testing::TempDir;

const std::filesystem::path DATA = ZORV_TEST_DATA_DIR "/api_request";

// Trailing newlines are cut because the serialized text has none, while a text file usually ends
// with one. The rest is compared byte for byte.
std::string golden(const std::string& name) {
    std::string text = slurp(DATA / name);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

AgentMetrics sample_metrics() {
    AgentMetrics m;
    m.cpuCores = 4;
    m.updating = false;
    // Too large for 32 bits, so a narrowed field would change the golden text. usedRam is a
    // quarter of it, which agrees with the ramUsage of 25.
    m.totalRam = 8000000000;
    m.usedRam = 2000000000;
    m.ramUsage = 25;
    m.cpuLoad = 3;
    return m;
}

struct RequestCase {
    const char* golden;
    std::function<ApiRequest()> make;
};

TEST(ApiRequest, SerializesAsTheGoldenFiles) {
    const RequestCase cases[] = {
        {"empty.json", [] { return ApiRequest{}; }},
        {"left_out_members.json",
         [] {
             ApiRequest r;
             r.token = "tok";
             r.serverKey = "sk-1";
             r.platform = "linux64";
             r.acceptFileJobs = 10;
             r.currentJob = "job-7";
             // The quotes here, the backslash in authenticator and the line break in error must
             // each be escaped in JSON.
             r.friendlyName = "web \"01\"";
             r.authenticator = R"(auth\/x)";
             r.isInstalled = true;
             r.error = "line1\nline2";
             return r;
         }},
        {"host_only.json",
         [] {
             ApiRequest r;
             // The optional has to be filled before the next line may write through it. The
             // members other than hostname keep their defaults.
             r.hostInfo = agent_types::HostInfo{};
             r.hostInfo->hostname = "web01";
             return r;
         }},
        {"with_metrics.json",
         [] {
             ApiRequest r;
             // Filled by position: reordering the members of HostInfo would move these texts to
             // other members without a compile error.
             r.hostInfo = agent_types::HostInfo{"web01",   "Debian GNU/Linux 12 (bookworm)",
                                                "example.org", "64-bit",
                                                "cpe:2.3:o:debian:debian_linux:12:*:*:*:*:*:*:*",
                                                "10.0.0.5", "0f3a"};
             r.token = "tok";
             r.platform = "linux32";
             // The largest 32-bit unsigned value; a signed 32-bit field would turn it into -1.
             r.acceptFileJobs = 4294967295u;
             r.isInstalled = true;
             r.metrics = nlohmann::json{{"systemInfo", AgentMetrics::serialize(sample_metrics())}};
             return r;
         }},
    };
    for (const auto& c : cases) {
        auto text = c.make().serialize();
        ASSERT_THAT(text, IsOk()) << c.golden;
        EXPECT_EQ(*text, golden(c.golden)) << c.golden;
    }
}

TEST(ApiRequest, InvalidUtf8InTheMetricsIsAJsonError) {
    ApiRequest r;
    // The byte 0xff never occurs in valid UTF-8. The failure must arrive as serialize's error
    // value; an exception from the JSON library would fail the test too.
    r.metrics = nlohmann::json{{"logDir", std::string("/var/\xff")}};
    auto text = r.serialize();
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().display(), "text contains invalid UTF-8 characters");
}

TEST(AgentMetrics, SerializesSortedWithNumericCoreCount) {
    auto value = AgentMetrics::serialize(sample_metrics());
    auto text = support::to_json_text(value);
    ASSERT_THAT(text, IsOk());
    EXPECT_EQ(*text, golden("agent_metrics.json"));

    AgentMetrics many = sample_metrics();
    // 255 fits an unsigned byte but would read as -1 in a signed one, so a wrong conversion cannot
    // go unnoticed.
    many.cpuCores = 255;
    EXPECT_TRUE(AgentMetrics::serialize(many)["cpuCores"].is_number_unsigned());
    EXPECT_EQ(AgentMetrics::serialize(many)["cpuCores"], 255);

    EXPECT_TRUE(AgentMetrics::serialize(std::nullopt).is_null());
}

// A fake `ip` on the search path: records its arguments, prints a scripted line.
class FakeIp {
public:
    // The output goes to a file that the script prints with `cat`, so line breaks and invalid
    // bytes need no shell quoting. `$*` joins the arguments with spaces into one line of argv.txt.
    explicit FakeIp(const std::string& output, bool install = true) {
        if (install) {
            dir_.write("out.txt", output);
            support::testing::write_script(dir_ / "bin", "ip",
                                           "printf '%s\\n' \"$*\" > '" + (dir_ / "argv.txt").string() +
                                               "'\ncat '" + (dir_ / "out.txt").string() + "'\n");
        }
        // Without install this leaves an existing but empty search directory, which is the case of
        // a machine with no `ip` program.
        std::filesystem::create_directories(dir_ / "bin");
        root_.search_path = (dir_ / "bin").string();
    }
    const support::HostRoot& root() const { return root_; }
    // Empty when the script has not run. The newline that printf added is removed.
    std::string argv() const {
        if (!std::filesystem::exists(dir_ / "argv.txt")) return {};
        std::string text = slurp(dir_ / "argv.txt");
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

private:
    TempDir dir_;
    support::HostRoot root_;
};

const std::string ROUTE = "10.1.2.3 via 10.0.0.1 dev eth0 src 10.0.0.5 uid 0\n    cache\n";

TEST(LocalIp, TakesTheWordAfterSrcForTheUrlHost) {
    struct Case {
        const char* text;
        const char* command_address;
    };
    // The command gets the normalized address, not the URL's spelling: in 0x7f.1 the first part is
    // 127 and the 1 fills the other three bytes, giving 127.0.0.1.
    const Case cases[] = {
        {"https://127.0.0.1:8443/", "127.0.0.1"},
        {"http://0x7f.1/api", "127.0.0.1"},
        {"https://[::1]:8443/", "::1"},
        {"https://[0:0::1]/", "::1"},
        {"https://LOCALHOST:8443/", nullptr},  // resolves through /etc/hosts
    };
    for (const auto& c : cases) {
        FakeIp ip(ROUTE);
        agent_types::HostInfo info;
        info.ip = "stale";
        local_ip_for_url(c.text, info, ip.root());
        EXPECT_EQ(info.ip, std::optional<std::string>("10.0.0.5")) << c.text;
        // localhost may resolve to the IPv4 or the IPv6 loopback address, so for that case just
        // the fixed words are compared.
        if (c.command_address != nullptr) {
            EXPECT_EQ(ip.argv(), std::string("route get ") + c.command_address) << c.text;
        } else {
            EXPECT_TRUE(ip.argv().starts_with("route get ")) << c.text;
        }
    }
}

TEST(LocalIp, HostTextsAreResolvedAsGiven) {
    for (const char* host : {"127.0.0.1", "[::1]", "localhost"}) {
        FakeIp ip(ROUTE);
        agent_types::HostInfo info;
        auto r = local_ip_for_host(host, info, ip.root());
        ASSERT_THAT(r, IsOk()) << host;
        EXPECT_EQ(info.ip, std::optional<std::string>("10.0.0.5"));
    }
}

TEST(LocalIp, FailuresLeaveTheAddressAbsent) {
    struct Case {
        const char* host;
        std::string output;
        bool install;
        std::string error;  // empty: any text
    };
    const std::string long_label(64, 'a');
    // In order: no `src` word, `src` with nothing after it, no output, invalid UTF-8 after `src`,
    // no `ip` program, and an empty host despite a usable route.
    const Case cases[] = {
        {"127.0.0.1", "local 127.0.0.1 dev lo table local uid 0\n", true, "Could not get route information"},
        {"127.0.0.1", "127.0.0.1 dev lo src\n", true, "Could not get route information"},
        {"127.0.0.1", "", true, "Could not get route information"},
        {"127.0.0.1", "dev lo src \xff\xfe\n", true, "stream did not contain valid UTF-8"},
        {"127.0.0.1", "", false, ""},
        {"", ROUTE, true, ""},
    };
    for (const auto& c : cases) {
        FakeIp ip(c.output, c.install);
        agent_types::HostInfo info;
        info.ip = "stale";
        auto r = local_ip_for_host(c.host, info, ip.root());
        ASSERT_FALSE(r) << c.host << " / " << c.output;
        if (!c.error.empty()) {
            EXPECT_EQ(r.error().display(), c.error);
        }
        EXPECT_EQ(info.ip, std::nullopt);
    }
    // A name the resolver refuses without a query (a 64-character label).
    FakeIp ip(ROUTE);
    agent_types::HostInfo info;
    info.ip = "stale";
    auto r = local_ip_for_host(long_label + ".example", info, ip.root());
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().display().empty());
    // An empty record shows that `ip` was not run: resolving the name comes first and its failure
    // ends the call.
    EXPECT_EQ(ip.argv(), "");
    EXPECT_EQ(info.ip, std::nullopt);
    local_ip_for_url("https://" + long_label + ".example/", info, ip.root());
    EXPECT_EQ(info.ip, std::nullopt);
}

}  // namespace
}  // namespace agent::api
