// The memory an upload holds while it tries its addresses in turn: 64 MiB
// over loopback, so it runs with the slow tests.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "agent/tests/api_test_util.hpp"
#include "support/host.hpp"

namespace agent::api {
namespace {

using nlohmann::json;
using support::log::Level;
using support::testing::CaptureLog;
using support::testing::IsOk;
using test_util::body_of;
using test_util::config_for;
using test_util::make_client;

// A size of /proc/self/status in KiB ("VmRSS", "VmHWM").
std::uint64_t status_kib(std::string_view field) {
    auto text = support::read_host_text("/proc/self/status");
    if (!text) return 0;
    const std::string all = "\n" + *text;
    auto at = all.find("\n" + std::string(field) + ":");
    if (at == std::string::npos) return 0;
    std::uint64_t kib = 0;
    for (at += field.size() + 2; at < all.size() && all[at] != '\n'; ++at) {
        if (all[at] >= '0' && all[at] <= '9') kib = kib * 10 + static_cast<std::uint64_t>(all[at] - '0');
    }
    return kib;
}

// Starts a new peak: the kernel sets VmHWM to the current resident size.
bool reset_peak() {
    const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = support::write_all(fd, "5").has_value();
    ::close(fd);
    return ok;
}

TEST(UploadMemory, AddressesTriedInTurnShareTheCallersBody) {
    constexpr std::size_t SIZE = 64u << 20;
    // The first two addresses take a MiB of the body and reset the connection.
    rig::Server refusing({.script = json::array({{{"method", "PUT"}, {"path", "/1"}, {"action", "reset"}},
                                                 {{"method", "PUT"}, {"path", "/2"}, {"action", "reset"}}})});
    rig::Server store;
    rig::Server api({.script = json::array({{{"path", "/api/agents/uploadUrl"},
                                             {"body", json::array({refusing.url("/1"), refusing.url("/2"),
                                                                   store.url("/3")})
                                                          .dump()}}})});
    ApiClient client = make_client(config_for(api.url("")));
    // The store logs the whole body before it answers: slow on a loaded machine.
    agent_web::modern::Limits limits = rig::short_limits();
    limits.stall = std::chrono::seconds(120);
    client.web().set_limits(limits);
    std::string data(SIZE, '\0');
    for (std::size_t i = 0; i < SIZE; ++i) data[i] = static_cast<char>(i * 131 >> 7);  // every page resident

    CaptureLog log;
    const bool reset = reset_peak();
    const std::uint64_t before = status_kib(reset ? "VmRSS" : "VmHWM");
    auto r = client.upload_via_upload_urls(data, {}, false);
    const std::uint64_t peak = status_kib("VmHWM");
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("upload of %zu MiB over 3 addresses: resident before %llu KiB, peak %llu KiB (+%llu KiB), "
                "ru_maxrss %ld KiB\n",
                SIZE >> 20, static_cast<unsigned long long>(before), static_cast<unsigned long long>(peak),
                static_cast<unsigned long long>(peak - before), usage.ru_maxrss);
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->status, 200);
    ASSERT_GT(before, 0u);
    // A copy of the body per attempt would add 64 MiB.
    EXPECT_LT(peak - before, SIZE / 2 / 1024) << "the upload held a second copy of its body";

    int warnings = 0;
    for (const auto& rec : log.records()) warnings += rec.level == Level::Warn ? 1 : 0;
    EXPECT_EQ(warnings, 2);
    EXPECT_TRUE(log.contains(Level::Debug, "Successfully uploaded to URL #3"));
    const auto stored = store.requests();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_TRUE(body_of(stored[0]) == data);
}

}  // namespace
}  // namespace agent::api
