// The real-time process thread with the real listener on the real host: a
// burst of 300 programs with distinct argv and 300 with one argv gives
// exactly 301 rows, each naming the driver as parent and this test binary as
// grandparent, and a program this process starts itself gives none. The
// netlink source is one per process, so the case runs in a child started
// from this binary.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/rts/process.hpp"
#include "db_test_util.hpp"
#include "multi_hasher/multi_hasher.hpp"
#include "platforms/linux/processes.hpp"
#include "support/testing/test_support.hpp"

namespace rts_process_host_test {

namespace fs = std::filesystem;
namespace rp = agent::rts::process;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kHelperVariable = "ZORV_RTS_HOST_HELPER";
constexpr auto kWait = 30s;

#if defined(ZORV_EXEC_DRIVER) && defined(ZORV_EXEC_CHILD)
constexpr const char* kDriver = ZORV_EXEC_DRIVER;
constexpr const char* kChild = ZORV_EXEC_CHILD;
#else
constexpr const char* kDriver = "";
constexpr const char* kChild = "";
#endif

// Judged events per parent pid, as the thread's observer reports them.
struct HostTally {
    std::mutex mutex;
    std::map<std::uint32_t, std::map<rp::Outcome, int>> by_parent;
    std::map<std::uint32_t, rp::Outcome> by_pid;
    int count(std::uint32_t parent) {
        std::lock_guard lock(mutex);
        int n = 0;
        for (const auto& [o, k] : by_parent[parent]) n += k;
        return n;
    }
    int count(std::uint32_t parent, rp::Outcome o) {
        std::lock_guard lock(mutex);
        return by_parent[parent][o];
    }
    std::optional<rp::Outcome> of(std::uint32_t pid) {
        std::lock_guard lock(mutex);
        auto it = by_pid.find(pid);
        if (it == by_pid.end()) return std::nullopt;
        return it->second;
    }
};

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = kWait) {
    for (auto deadline = Steady::now() + limit; Steady::now() < deadline;) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

support::testing::Child start_driver(int rate, int count, const std::string& mode, const std::string& lifetime) {
    return support::testing::Child(kDriver, {"exec_driver", std::to_string(rate), std::to_string(count), mode, lifetime, kChild},
                                   support::testing::ChildOptions{.pipes = true});
}

// Reads the driver's output to its "count <n>" line.
int driver_count(support::testing::Child& driver) {
    while (auto line = driver.next_line(Steady::now() + kWait)) {
        if (line->starts_with("count ")) return std::stoi(line->substr(6));
    }
    return -1;
}

// Runs in the child only; ends the process itself, since the listener is
// never joined.
TEST(RtsProcessHostHelper, BurstGivesOneRowPerArgv) {
    if (std::getenv(kHelperVariable) == nullptr) GTEST_SKIP() << "the real-host test runs this as its child";
    auto finish = [](const std::string& skip = "") {
        if (!skip.empty()) std::printf("skip: %s\n", skip.c_str());
        std::printf("result: %s\n", testing::Test::HasFailure() ? "failed" : "passed");
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(0);
    };
    support::testing::TempDir dir;
    auto db = agent::db::open_database(dbtest::options_for(dir / "data.db"));
    if (!db) finish("cannot open the store");
    auto handle = db->handle();

    static HostTally tally;
    support::testing::CaptureLog log(support::log::Level::Info);
    rp::ThreadOptions options;
    options.monitor.observer = [](const rp::ExecEvent& e, rp::Outcome o) {
        std::lock_guard lock(tally.mutex);
        ++tally.by_parent[e.ppid.value_or(0)][o];
        if (e.pid) tally.by_pid[*e.pid] = o;
    };
    auto [control, control_rx] = support::channel<std::optional<bool>>();
    (void)control.send(true);
    std::thread([rx = std::move(control_rx), h = handle, o = std::move(options)]() mutable {
        rp::run(std::move(rx), agent::config::AgentConfig{}, std::move(h), std::move(o));
    }).detach();

    // Until a program of a probe driver is recorded, the listener is not yet
    // subscribed.
    // A probe recorded late (the thread still busy with the host's own
    // programs) counts as well.
    bool live = false;
    std::vector<std::uint32_t> probes;
    auto probe_recorded = [&] {
        for (auto p : probes) {
            if (tally.count(p, rp::Outcome::Recorded) > 0) return true;
        }
        return false;
    };
    for (auto deadline = Steady::now() + kWait; !live && Steady::now() < deadline;) {
        auto probe = start_driver(10, 1, "fixed", "20");
        probes.push_back(static_cast<std::uint32_t>(probe.pid()));
        (void)driver_count(probe);
        probe.close_stdin();
        live = wait_until(probe_recorded, 1s);
    }
    if (!live) {
        std::string why = "the exec listener did not start";
        for (const auto& r : log.records()) {
            if (r.message.starts_with("Exec listener not started: ")) why = r.message;
        }
        finish(why);
    }

    // 300 distinct argv and 300 of one argv, both within half a second,
    // each child living until its driver's input closes.
    auto distinct = start_driver(600, 300, "sequence", "stdin");
    auto same = start_driver(600, 300, "fixed", "stdin");
    EXPECT_EQ(driver_count(distinct), 300);
    EXPECT_EQ(driver_count(same), 300);
    const auto d1 = static_cast<std::uint32_t>(distinct.pid());
    const auto d2 = static_cast<std::uint32_t>(same.pid());
    EXPECT_TRUE(wait_until([&] { return tally.count(d1) == 300 && tally.count(d2) == 300; }))
        << tally.count(d1) << " and " << tally.count(d2) << " judged";

    // A program this process starts itself.
    support::testing::Child own(kChild, {"exec_child", "20", "own-child"});
    EXPECT_TRUE(wait_until([&] { return tally.of(static_cast<std::uint32_t>(own.pid())).has_value(); }));
    EXPECT_EQ(tally.of(static_cast<std::uint32_t>(own.pid())), rp::Outcome::OwnChild);

    dbtest::Raw raw(dir / "data.db");
    // Other programs of the host give rows too: count the drivers' children.
    EXPECT_EQ(raw.one(fmt::format("select count(*) from rts_process where json_extract(data, '$.ppid') in ({}, {})", d1, d2)),
              "301");
    EXPECT_EQ(raw.one("select count(*) from rts_process where cmdline like '%own-child%'"), "0");
    auto digest = multi_hasher::hash_file(kChild);
    ASSERT_TRUE(digest.has_value());
    const auto self_name = linux_survey::processes::file_name_text(fs::read_symlink("/proc/self/exe"));
    const auto driver_name = linux_survey::processes::file_name_text(kDriver);
    int checked = 0;
    for (const auto& text : raw.rows("select data from rts_process where cmdline like '%exec_child%' order by id")) {
        const auto j = nlohmann::json::parse(text, nullptr, false);
        ASSERT_TRUE(j.is_object()) << text;
        if (j["ppid"] != d1 && j["ppid"] != d2) continue;
        ++checked;
        EXPECT_EQ(j["realTime"], true);
        EXPECT_EQ(j["parentProcessName"], *driver_name);
        EXPECT_EQ(j["grandParentProcessName"], *self_name);
        EXPECT_EQ(j["sha256"], digest->sha256);
        EXPECT_EQ(j["owner"], "root");
        EXPECT_EQ(j["uid"], "0");
        EXPECT_NE(j["commandLine"], "exec_child 20 own-child");
    }
    EXPECT_EQ(checked, 301);
    distinct.close_stdin();
    same.close_stdin();
    finish();
}

TEST(RtsProcessHost, BurstOfProgramsGivesOneRowPerExecutableArgv) {
    if (::geteuid() != 0) GTEST_SKIP() << "the process connector needs root";
    if (std::string_view(kDriver).empty()) GTEST_SKIP() << "the exec driver is not built";
    support::testing::Child helper("/proc/self/exe",
                                   {"rts_host_helper", "--gtest_filter=RtsProcessHostHelper.*"},
                                   support::testing::ChildOptions{.extra_env = {std::string(kHelperVariable) + "=1"},
                                                                  .pipes = true});
    ASSERT_TRUE(helper.started());
    std::vector<std::string> output;
    std::string result;
    std::string skip;
    while (auto line = helper.next_line(Steady::now() + 4 * kWait)) {
        output.push_back(*line);
        if (line->starts_with("skip: ")) skip = line->substr(6);
        if (line->starts_with("result: ")) {
            result = line->substr(8);
            break;
        }
    }
    std::string all;
    for (const auto& l : output) all += l + "\n";
    if (!skip.empty()) GTEST_SKIP() << skip;
    EXPECT_EQ(result, "passed") << all;
}

}  // namespace rts_process_host_test
