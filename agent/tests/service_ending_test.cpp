// A service process ends while its real-time threads run under a storm of
// program starts: every ending keeps its status and leaves no sanitizer
// report (no static destructor runs under a thread that nobody joins).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/config/exe_path.hpp"
#include "agent/flow/agent_flow.hpp"
#include "agent/flow/housekeeping.hpp"
#include "agent/jobs/execute.hpp"
#include "agent/tests/api_test_util.hpp"
#include "support/fatal.hpp"
#include "support/log.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/testing/test_support.hpp"

extern char** environ;

namespace agent::service_ending_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view ENDING_ENV = "ZORV_SERVICE_ENDING";
constexpr std::string_view FOLDER_ENV = "ZORV_SERVICE_ENDING_DIR";

// The child's log: every line to standard error, so the parent sees the
// threads' lines beside any sanitizer report.
class StderrLineSink : public support::log::Sink {
public:
    bool enabled(support::log::Level, std::string_view) const override { return true; }
    void write(const support::log::Record& record) override {
        std::string line = std::string(support::log::level_name(record.level)) + " " + std::string(record.target) +
                           " " + std::string(record.message) + "\n";
        (void)::write(STDERR_FILENO, line.data(), line.size());
    }
};

// Programs started for the threads to judge, whose parent is not the agent.
void start_exec_storm() {
#ifdef ZORV_EXEC_DRIVER
    // Two seconds of starts, kept for the life of the process: after its
    // last start the driver ends once its standard input, this process's
    // pipe, closes with it.
    auto* driver = new support::testing::Child(
        ZORV_EXEC_DRIVER, {ZORV_EXEC_DRIVER, "400", "800", "fixed", "20", ZORV_EXEC_CHILD},
        support::testing::ChildOptions{.pipes = true});
    // Under way once the first programs have started.
    const auto until = std::chrono::steady_clock::now() + 30s;
    for (int seen = 0; seen < 20; ++seen) {
        if (!driver->next_line(until)) std::_Exit(91);
    }
#else
    // Without the driver: programs started from a thread of this process.
    std::thread([] {
        for (;;) support::testing::Child child("/bin/true", {"true"});
    }).detach();
    std::this_thread::sleep_for(200ms);
#endif
}

// A temporary run with its store beside its executable in `folder`, the
// real-time threads started and switched on.
flow::AgentFlow started_service(const fs::path& folder) {
    config::override_current_exe(folder / "opt/agent.exe");
    const std::vector<std::string> args = {"--url", "http://127.0.0.1:9", "--no-install", "--max-total-runtime", "0"};
    auto options = config::command_line::parse_args(args);
    if (!options) std::_Exit(92);
    config::AgentConfig config{*options, std::nullopt, "0f3a"};
    flow::AgentFlow flow(config.clone(),
                         std::make_shared<flow::SharedApi>(api::test_util::make_client(config)), "web01");
    flow::start(flow);
    if (!flow.rts) std::_Exit(93);
    rts::set_status(*flow.rts, true);
    return flow;
}

// The child: one ending, picked by the environment, of a process whose
// real-time threads run. Skipped when the test binary runs on its own.
TEST(ServiceEndingChild, EndsAsTold) {
    const char* ending = std::getenv(ENDING_ENV.data());
    const char* folder_text = std::getenv(FOLDER_ENV.data());
    if (ending == nullptr || folder_text == nullptr) GTEST_SKIP() << "the ending test runs this as its child";
    const fs::path folder = folder_text;
    support::log::replace_sink(std::make_shared<StderrLineSink>());
    support::log::set_max_level(support::log::Level::Debug);
    auto flow = started_service(folder);
    start_exec_storm();
    // Let the threads work through part of the storm.
    std::this_thread::sleep_for(300ms);
    const std::string what = ending;
    if (what == "loop-ended") support::quick_exit(0);  // as agent::main after the loop
    if (what == "start-failed") support::quick_exit(1);  // as the entry after a failed start
    if (what == "time-to-live") flow::check_time_to_live(flow);
    if (what == "uninstall") {
        (void)jobs::execute(jobs::AgentJob(jobs::UninstallJob{"u1"}), flow.config.clone(),
                            flow::new_link(flow.hub.registry()), flow.api, flow.db->handle(), flow.activity);
    }
    if (what == "fatal-stop") support::fatal_stop("stopping on purpose");
    std::_Exit(94);  // no ending happened
}

struct Ended {
    std::optional<int> status;
    std::string stderr_text;
};

// Runs the child with `ending` in a fresh installation folder and waits (at
// most 60 s) for its end.
Ended run_ending(const std::string& ending) {
    support::testing::TempDir dir;
    fs::create_directories(dir / "opt/logs");
    dir.write("opt/agent.exe", "not really the agent");
    const auto err = dir / "stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> env_text{std::string(ENDING_ENV) + "=" + ending,
                                      std::string(FOLDER_ENV) + "=" + dir.path().string()};
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe";
    std::string filter = "--gtest_filter=ServiceEndingChild.*";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    pid_t pid = 0;
    Ended ended;
    const int spawned = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (spawned != 0) return ended;
    const auto until = std::chrono::steady_clock::now() + 60s;
    int status = 0;
    pid_t done = 0;
    while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
    }
    if (done == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    } else if (WIFEXITED(status)) {
        ended.status = WEXITSTATUS(status);
    }
    ended.stderr_text = support::testing::slurp(err);
    return ended;
}

TEST(ServiceEnding, EachEndingKeepsItsStatusWhileTheRealTimeThreadsRun) {
    if (::geteuid() != 0) GTEST_SKIP() << "the exec listener needs root";
    struct Case {
        std::string ending;
        int status;
        std::string last_words;
    };
    const Case cases[] = {
        {"loop-ended", 0, ""},
        {"start-failed", 1, ""},
        {"time-to-live", 0, "Time to live exceeded, self destruct mode activated"},
        {"uninstall", 0, "Uninstalling DIZ Oruzi"},
        {"fatal-stop", support::FATAL_STATUS, "stopping on purpose"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ending);
        const auto ended = run_ending(c.ending);
        EXPECT_EQ(ended.status, c.status) << ended.stderr_text;
        EXPECT_THAT(ended.stderr_text, ::testing::HasSubstr("INFO agent::flow RTS Enabled"));
        EXPECT_THAT(ended.stderr_text, ::testing::HasSubstr(c.last_words));
        EXPECT_THAT(ended.stderr_text, ::testing::Not(::testing::HasSubstr("ERROR: AddressSanitizer")));
        EXPECT_THAT(ended.stderr_text, ::testing::Not(::testing::HasSubstr("runtime error:")));
        EXPECT_THAT(ended.stderr_text, ::testing::Not(::testing::HasSubstr("ThreadSanitizer")));
    }
}

}  // namespace agent::service_ending_test
