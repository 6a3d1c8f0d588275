// The heartbeat's metrics object, its size figures and the host sampler.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/metrics.hpp"
#include "db_test_util.hpp"
#include "platforms/linux/host_sampler.hpp"
#include "support/json_writer.hpp"
#include "support/testing/expected_matchers.hpp"

using agent_types::db::HostSampler;
using agent_types::db::ProcessUsage;
using support::testing::IsOk;
using support::testing::TempDir;
using namespace dbtest;
namespace metrics = agent::metrics;

namespace {

// Checks the metrics object as exact JSON text and the Linux sampler against hand-written proc
// files. In the metrics tests a fake sampler supplies fixed memory and process figures, a database
// or a bare SharedMetrics takes ownership of it, and collect_metrics combines those figures with
// file sizes, query times and the caller's system info. The sampler tests work the other way
// round: they construct the real sampler, call refresh, and only then read totals and per-process
// usage, because the figures come from the last refresh.
struct FakeSampler final : HostSampler {
    // Held by shared pointer so a test can keep its own copy and go on counting after the sampler
    // has been moved away.
    std::shared_ptr<int> refreshes = std::make_shared<int>(0);
    std::uint64_t total = 0;
    std::optional<ProcessUsage> own;
    void refresh() override { ++*refreshes; }
    std::uint64_t total_memory() const override { return total; }
    std::optional<ProcessUsage> process(std::int64_t pid) const override {
        // Another pid gets no answer, so figures appear in the output only when the collector asks
        // for this very process.
        if (pid != static_cast<std::int64_t>(::getpid())) return std::nullopt;
        return own;
    }
};

// Comparing rendered text rather than JSON values also pins the key order and the way numbers are
// written.
std::string text(const nlohmann::json& v) { return *support::to_json_text(v); }

}  // namespace

TEST(QueryMetrics, MetricsObjectHasItsFiveKeysInOrder) {
    TempDir dir;
    auto options = options_for(dir / "data.db");
    std::filesystem::create_directory(dir / "logs");
    dir.write("logs/agent-2022-01-01.log", std::string(1500, 'x'));
    dir.write("logs/agent-2022-01-02.log", std::string(500, 'y'));
    dir.write("logs/old/inner.log", std::string(9999, 'z'));  // inside a subdirectory: not counted
    auto sampler = std::make_unique<FakeSampler>();
    // Must be taken before the move below, after which the local sampler pointer is null.
    auto refreshes = sampler->refreshes;
    sampler->total = 10000;
    // The share 0.12345 is 12.345 percent and gives 12. Memory is 2555 of 10000, or 25.55 percent,
    // and gives 25, so the percentage is cut off, not rounded up to 26.
    sampler->own = ProcessUsage{0.12345, 2555};
    options.sampler = std::move(sampler);
    auto db = agent::db::open_database(std::move(options));
    ASSERT_THAT(db, IsOk());
    // Opening the database refreshes the sampler once, and the collection below adds exactly one
    // more.
    EXPECT_EQ(*refreshes, 1);
    // A single recorded time of 40 is reported as 20 in the text below, so the reported figure is
    // not simply the last sample.
    db->metrics.record_query_time("rtsProcess", 40);

    nlohmann::json system = {{"cpuCores", 4}, {"cpuLoad", 3}};
    auto m = metrics::collect_metrics(db->handle().metrics, system);
    EXPECT_EQ(*refreshes, 2);
    auto db_size = std::filesystem::file_size(dir / "data.db");
    // The log directory counts 1500 + 500 = 2000 bytes.
    EXPECT_EQ(text(m), "{\"dbSize\":" + std::to_string(db_size) +
                           ",\"dudizInfo\":{\"cpuLoad\":12,\"ramUsage\":25},\"logDirSize\":2000,"
                           "\"queryTimes\":{\"rtsProcess\":20},\"systemInfo\":{\"cpuCores\":4,\"cpuLoad\":3}}");
}

TEST(QueryMetrics, MissingProcessMissingFilesAndZeroMemory) {
    // This sampler has no figures for our process, which turns the whole dudizInfo member into
    // null, while paths that do not exist count as size 0 instead of failing the collection.
    agent_types::db::SharedMetrics none({"/nonexistent/data.db", "/nonexistent/logs"}, std::make_unique<FakeSampler>());
    auto m = metrics::collect_metrics(none, nullptr);
    EXPECT_EQ(text(m), "{\"dbSize\":0,\"dudizInfo\":null,\"logDirSize\":0,\"queryTimes\":{},\"systemInfo\":null}");

    auto zero = std::make_unique<FakeSampler>();
    zero->total = 0;
    // A share that is not a number and a division by zero total memory must both come out as 0,
    // since JSON has no way to write NaN or infinity.
    zero->own = ProcessUsage{std::nan(""), 12345};
    agent_types::db::SharedMetrics zm({}, std::move(zero));
    EXPECT_EQ(text(metrics::collect_metrics(zm, nullptr)["dudizInfo"]), "{\"cpuLoad\":0,\"ramUsage\":0}");

    auto full = std::make_unique<FakeSampler>();
    full->total = 1;
    // Using UINT64_MAX bytes of a 1-byte host gives a percentage far beyond 64 bits. It is held at
    // the largest value instead of wrapping round.
    full->own = ProcessUsage{1.0, UINT64_MAX};
    agent_types::db::SharedMetrics fm({}, std::move(full));
    EXPECT_EQ(text(metrics::collect_metrics(fm, nullptr)["dudizInfo"]),
              "{\"cpuLoad\":100,\"ramUsage\":18446744073709551615}");
}

TEST(QueryMetrics, DirectoryAndFileSizesDoNotFollowLinks) {
    TempDir dir;
    dir.write("logs/a.log", std::string(1500, 'a'));
    dir.write("big.bin", std::string(100000, 'b'));
    std::filesystem::create_symlink(dir / "big.bin", dir / "logs/link");
    // A symbolic link's own size is the length of the target path stored in it, so the expected
    // figure is the length of that path and not the 100000 bytes of big.bin.
    auto link_size = std::filesystem::symlink_status(dir / "logs/link").type() == std::filesystem::file_type::symlink
                         ? (dir / "big.bin").string().size()
                         : 0;
    EXPECT_EQ(metrics::directory_size(dir / "logs"), 1500 + link_size);
    EXPECT_EQ(metrics::file_size(dir / "logs/link"), link_size);
    // A missing path and an empty directory both give 0, so a caller cannot tell them apart by
    // size.
    EXPECT_EQ(metrics::directory_size(dir / "missing"), 0u);
    EXPECT_EQ(metrics::file_size(dir / "missing"), 0u);
    std::filesystem::create_directory(dir / "empty");
    EXPECT_EQ(metrics::directory_size(dir / "empty"), 0u);
}

TEST(QueryMetrics, AgentMetricsValueHasSortedMembers) {
    linux_survey::AgentMetrics m;
    m.cpuCores = 4;
    m.updating = false;
    m.totalRam = 8000000000;
    m.usedRam = 2000000000;
    m.ramUsage = 25;
    m.cpuLoad = 3;
    EXPECT_EQ(text(metrics::AgentMetrics::serialize(m)),
              "{\"cpuCores\":4,\"cpuLoad\":3,\"ramUsage\":25,\"totalRam\":8000000000,\"updating\":false,"
              "\"usedRam\":2000000000}");
    // An absent value becomes JSON null, the same as passing nullptr to collect_metrics.
    EXPECT_EQ(text(metrics::AgentMetrics::serialize(std::nullopt)), "null");
    agent_types::db::SharedMetrics none({"/nonexistent/data.db", "/nonexistent/logs"}, std::make_unique<FakeSampler>());
    // Passes the struct itself where the earlier tests pass ready JSON. The last two braces close
    // systemInfo and then the metrics object.
    EXPECT_THAT(text(metrics::collect_metrics(none, m)),
                testing::EndsWith(",\"systemInfo\":{\"cpuCores\":4,\"cpuLoad\":3,\"ramUsage\":25,"
                                  "\"totalRam\":8000000000,\"updating\":false,\"usedRam\":2000000000}}"));
}

TEST(QueryMetrics, SaturatingConversion) {
    // Casting NaN, a negative number below the range or a too large double to an unsigned integer
    // is undefined in C++, so these inputs have to be settled before any cast.
    EXPECT_EQ(metrics::saturating_u64(std::nan("")), 0u);
    EXPECT_EQ(metrics::saturating_u64(-5.0), 0u);
    EXPECT_EQ(metrics::saturating_u64(3.99), 3u);
    EXPECT_EQ(metrics::saturating_u64(1e30), UINT64_MAX);
    // This is 2^64, the first value out of range. UINT64_MAX has no exact double and rounds up to
    // this same number, so a bounds check has to treat equality as overflow.
    EXPECT_EQ(metrics::saturating_u64(18446744073709551616.0), UINT64_MAX);
    EXPECT_EQ(metrics::saturating_u64(INFINITY), UINT64_MAX);
}

TEST(HostSampler, ReadsShareAndMemoryFromAProcRoot) {
    TempDir root;
    // The file counts in units of 1024 bytes, so 1000 kB is reported as 1024000.
    root.write("proc/meminfo", "MemTotal:        1000 kB\nMemFree:          200 kB\n");
    root.write("proc/stat", "cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 100 0 100 800 0 0 0 0 0 0\n");
    // The name holds spaces and parentheses, so the fields can only be counted from the last
    // closing parenthesis. User and system time are 30 and 10, together 40 ticks.
    root.write("proc/42/stat", "42 (my (odd) name) S 1 42 42 0 -1 4194560 0 0 0 0 30 10 0 0 20 0 1 0 100 0 0\n");
    // The second number is the resident size in pages, here 25, and it is multiplied by the host's
    // page size.
    root.write("proc/42/statm", "1000 25 10 1 0 50 0\n");
    support::HostRoot host;
    host.prefix = root.path();
    linux_survey::ProcHostSampler sampler(host, {42, 43});
    sampler.refresh();
    EXPECT_EQ(sampler.total_memory(), 1024000u);
    auto first = sampler.process(42);
    ASSERT_TRUE(first.has_value());
    // A share needs two samples to compare, so the first refresh reports 0.
    EXPECT_EQ(first->cpu_share, 0.0);
    EXPECT_EQ(first->memory_bytes, 25u * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));
    // Pid 43 was requested in the constructor but has no directory under proc, which gives no
    // value rather than zeros.
    EXPECT_FALSE(sampler.process(43).has_value());

    // 1000 more host ticks, 250 more for the process: a quarter.
    root.write("proc/stat", "cpu  400 0 400 1200 0 0 0 0 0 0\n");
    // User plus system time goes from 30 + 10 = 40 to 180 + 110 = 290, and the host sum from 1000
    // to 2000, so the share is 250 / 1000.
    root.write("proc/42/stat", "42 (my (odd) name) S 1 42 42 0 -1 4194560 0 0 0 0 180 110 0 0 20 0 1 0 100 0 0\n");
    root.write("proc/meminfo", "MemTotal: 0 kB\n");
    sampler.refresh();
    EXPECT_DOUBLE_EQ(sampler.process(42)->cpu_share, 0.25);
    // The second refresh replaces the earlier total even when the new one is 0.
    EXPECT_EQ(sampler.total_memory(), 0u);
}

TEST(HostSampler, FindsOurOwnProcessOnTheRealHost) {
    // Without arguments the sampler reads the running host and already covers this process, with
    // no pid list given.
    linux_survey::ProcHostSampler sampler;
    sampler.refresh();
    EXPECT_GT(sampler.total_memory(), 0u);
    auto own = sampler.process(static_cast<std::int64_t>(::getpid()));
    ASSERT_TRUE(own.has_value());
    EXPECT_GT(own->memory_bytes, 0u);
}
