// The built agent as a service with real-time monitoring: the threads start
// with the service and the server's "monitored" switches them; `--no-rts`
// starts none.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/rig/service_scene.hpp"

namespace {

using namespace e2e;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// The system names of a process's threads.
std::set<std::string> monitored_thread_names(pid_t pid) {
    std::set<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
         it.increment(ec)) {
        std::ifstream in(it->path() / "comm");
        std::string name;
        if (std::getline(in, name)) out.insert(name);
    }
    return out;
}

// Collects the names of the running service's threads from outside, from
// its pid file on, until `done`.
class ThreadWatch {
public:
    explicit ThreadWatch(const Scene& scene)
        : thread_([this, &scene] {
              const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
              while (!done_ && std::chrono::steady_clock::now() < deadline) {
                  std::error_code ec;
                  if (fs::exists(scene.path("zorv-agent.pid"), ec)) {
                      const std::string text = slurp(scene.path("zorv-agent.pid"));
                      if (!text.empty()) {
                          for (auto& name : monitored_thread_names(static_cast<pid_t>(std::stol(text))))
                              names_.insert(name);
                      }
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          }) {}
    std::set<std::string> stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        return names_;
    }
    ~ThreadWatch() { stop(); }

private:
    std::atomic<bool> done_{false};
    std::set<std::string> names_;
    std::thread thread_;
};

TEST(AgentMonitoring, MonitoredRepliesReachTheRealTimeThreadsAndNoRtsStartsNone) {
    if (!is_root()) GTEST_SKIP() << SERVICE_SKIP_TEXT;
    struct Row {
        std::string name;
        bool no_rts;
    };
    for (const Row& row : {Row{"monitoring", false}, Row{"--no-rts", true}}) {
        SCOPED_TRACE(row.name);
        ServiceScene s(json::array());
        // Every heartbeat reply keeps the host monitored.
        s.serve(json::array(), json::array({reply(200, {{"jobs", json::array()},
                                                        {"agentVersion", own_version()},
                                                        {"monitored", true}})}));
        std::vector<std::string> args = {"--service", "--verbose"};
        if (row.no_rts) args.push_back("--no-rts");
        ThreadWatch watch(s.scene);
        const auto o = start(s.scene, {.args = args,
                                       .timeout = std::chrono::seconds(40),
                                       .stop_at_log = "Response code from server: 200",
                                       .linger = std::chrono::milliseconds(1500)});
        const auto threads = watch.stop();
        if (!o) GTEST_SKIP() << SERVICE_SKIP_TEXT;
        EXPECT_TRUE(o->run.stopped) << o->run.out;
        const std::string logs = s.scene.logs();
        ASSERT_FALSE(s.requests(HEARTBEAT).empty()) << logs;
        if (row.no_rts) {
            EXPECT_THAT(logs, Not(HasSubstr("Enabling RTS")));
            EXPECT_THAT(logs, Not(HasSubstr("RTS Enabled")));
            EXPECT_THAT(threads, Not(Contains("rts-process")));
            EXPECT_THAT(threads, Not(Contains("rts-memscan")));
            continue;
        }
        const auto enabling = logs.find("Enabling RTS");
        const auto enabled = logs.find("RTS Enabled");
        ASSERT_NE(enabling, std::string::npos) << logs;
        ASSERT_NE(enabled, std::string::npos) << logs;
        EXPECT_LT(enabling, enabled);
        EXPECT_THAT(threads, Contains("rts-process"));
        EXPECT_THAT(threads, Contains("rts-memscan"));
        EXPECT_THAT(logs, Not(HasSubstr("Cannot communicate with")));
    }
}

}  // namespace
