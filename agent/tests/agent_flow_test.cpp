// The service loop: the start against real store files and configuration
// files, the pass order and its sleep, the signal drain's effects and texts,
// the job-activity record, and many workers sending while the loop runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <pthread.h>

#include <thread>
#include <vector>

#include "agent/config/exe_path.hpp"
#include "agent/flow/agent_flow.hpp"
#include "agent/jobs/main_channel.hpp"
#include "agent/tests/api_test_util.hpp"
#include "agent/tests/db_test_util.hpp"
#include "agent_types/db/client.hpp"
#include "support/log.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/testing/test_support.hpp"

namespace agent::flow::flow_loop_test {

using namespace std::chrono_literals;
using agent_types::signals::InspectionEvent;
using agent_types::signals::WorkerSignal;
using support::log::Level;
using support::testing::CaptureLog;
using support::testing::CapturedRecord;
using support::testing::IsOk;
using support::testing::slurp;
namespace fs = std::filesystem;

// Upper bound of the slot and step counts. Signals can carry 64-bit numbers, which the drain
// lowers to this value.
constexpr std::uint32_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

// The loop's lines of a start with a store and monitoring allowed.
const std::vector<std::string> STARTED_WITH_RTS = {"INFO Agent has started", "INFO Enabling RTS", "INFO RTS Enabled"};

// "LEVEL message" per record of the loop's own target.
std::vector<std::string> flow_lines(const CaptureLog& log) {
    std::vector<std::string> out;
    for (const auto& r : log.records()) {
        if (r.target == "agent::flow") out.push_back(std::string(support::log::level_name(r.level)) + " " + r.message);
    }
    return out;
}

std::shared_ptr<SharedApi> test_api() {
    // The host is created at the first call and lives until the program ends, so clients made from
    // its root in different tests do not outlive it.
    static api::test_util::FakeHost host;
    auto client = api::ApiClient::create(api::test_util::config_for("http://127.0.0.1:9"), std::nullopt, host.root());
    EXPECT_THAT(client, IsOk());
    return std::make_shared<SharedApi>(std::move(*client));
}

WorkerSignal inspection(InspectionEvent event) { return WorkerSignal::inspection(std::move(event)); }

// An installation in a temp folder: the executable's place, its config.toml
// and data.db beside it, and a test clock.
class FlowStartTest : public ::testing::Test {
protected:
    // The executable path comes first, because the configuration file and the store that a start
    // opens are both looked up beside it.
    void SetUp() override {
        fs::create_directories(dir / "opt");
        config::override_current_exe(dir / "opt/agent.exe");
        // The real real-time threads watch the whole host: the start runs
        // bodies that end at once unless a test gives its own.
        override_rts_thread_bodies(RtsThreadBodies{.process = [](auto, auto, auto) {}, .memory = [](auto, auto) {}});
    }
    // These overrides are not tied to the fixture object. Each is reset here, even in tests that
    // did not set it, so that an injected start failure or a test's own thread body cannot reach
    // the next test.
    void TearDown() override {
        override_rts_thread_bodies(std::nullopt);
        override_rts_thread_start_failure(std::nullopt);
        config::override_current_exe(std::nullopt);
    }

    fs::path beside(std::string_view name) const { return dir / "opt" / name; }

    // A service start with `toml` as its loaded config.toml.
    config::AgentConfig service_config(std::string_view toml, std::vector<std::string> args = {"--service"}) {
        // The text is written and then loaded, so the file and the configuration in memory begin
        // equal. A later difference on disk therefore points to a save.
        dir.write("opt/config.toml", toml, 0600);
        return loaded_config(std::move(args));
    }
    // A service start with the config.toml that is there now.
    config::AgentConfig loaded_config(std::vector<std::string> args = {"--service"}) {
        // A failed parse or load is reported but does not end the test; the configuration then
        // falls back to default options or to no file.
        auto options = config::command_line::parse_args(args);
        EXPECT_TRUE(options.has_value());
        auto file = config::ConfigFile::load(beside("config.toml"));
        EXPECT_THAT(file, IsOk());
        return config::AgentConfig{options.value_or(config::CommandLineOptions{}),
                                   file ? std::optional(std::move(*file)) : std::nullopt, "0f3a"};
    }
    AgentFlow make_flow(config::AgentConfig config) { return AgentFlow(std::move(config), test_api(), "web01"); }

    // Reads the interval from disk rather than from flow.config, so tests can tell a change in
    // memory from one that was also saved.
    std::optional<std::uint64_t> file_interval() {
        auto file = config::ConfigFile::load(beside("config.toml"));
        EXPECT_THAT(file, IsOk());
        return file ? file->interval : std::nullopt;
    }

    support::testing::TempDir dir;
    // Time stands still unless a test advances it or the loop sleeps. Sleeps return at once and
    // move the clock by their length, which lets tests compare times for equality.
    support::testing::FakeClock clock{support::UtcTime::from_unix(1'700'000'000)};
};

// ---- state and text ----

TEST_F(FlowStartTest, NewStateHoldsItsStartValues) {
    auto api = test_api();
    // Moving the clock before construction shows that `started` takes the time at that moment and
    // not the clock's first value.
    clock.advance(42s);
    const AgentFlow flow(service_config("api-url = \"https://f\"\nfile-retrieval-jobs = 3\n"), api, "web01");
    // Pointers are compared here: the flow has to hold the same shared client and not one of its
    // own.
    EXPECT_EQ(flow.api, api);
    EXPECT_EQ(flow.hostname, "web01");
    EXPECT_EQ(flow.config.file_retrieval_jobs(), 3u);
    EXPECT_EQ(flow.started, support::monotonic_now());
    // The slot count starts from the configuration's file-retrieval-jobs, here 3, so a flow
    // without retrievals has all its slots free and is not busy.
    EXPECT_EQ(flow.activity->free_slots(), 3u);
    EXPECT_FALSE(flow.activity->current_job() || flow.activity->job_running());
    EXPECT_TRUE(flow.step_updates.empty());
    EXPECT_FALSE(flow.scan_started || flow.scan_id || flow.step || flow.completed || flow.total || flow.authenticator);
    EXPECT_EQ(flow.status, SurveyStatus::StartingUp);
    EXPECT_FALSE(flow.rts || flow.evergreen_delay_until || flow.next_maintenance || flow.last_log_rotation);
    EXPECT_FALSE(flow.updating);
    EXPECT_FALSE(flow.last_heartbeat || flow.db);
    EXPECT_TRUE(flow.hub.registry()->lock()->workers.empty());
    EXPECT_FALSE(is_busy(flow));
}

TEST(SurveyStatusText, OneTextPerPair) {
    // Each state has an Rts twin with the same text, so the text does not tell whether real-time
    // scanning is on.
    const std::pair<SurveyStatus, std::string_view> cases[] = {
        {SurveyStatus::StartingUp, "Starting Up"},     {SurveyStatus::StartingUpRts, "Starting Up"},
        {SurveyStatus::Running, "Running"},            {SurveyStatus::RunningRts, "Running"},
        {SurveyStatus::ReadyToSend, "Ready to Send Results"}, {SurveyStatus::ReadyToSendRts, "Ready to Send Results"},
        {SurveyStatus::Waiting, "Waiting"},            {SurveyStatus::WaitingRts, "Waiting"},
    };
    for (const auto& [status, text] : cases) EXPECT_EQ(survey_status_text(status), text);
    // Pins the numeric value of the last enumerator; inserting or removing one before it would
    // shift it.
    EXPECT_EQ(static_cast<int>(SurveyStatus::WaitingRts), 7);
}

// ---- start ----

TEST_F(FlowStartTest, FirstStartRaisesAShortIntervalAndSecondStartLeavesTheFile) {
    CaptureLog log;
    // 60 is below the minimum of 120 that the first start enforces, and the authenticator is there
    // to show what a re-save drops.
    auto flow = make_flow(service_config("api-url = \"https://f\"\ninterval = 60\nauthenticator = \"installed\"\n"));
    // start() changes the flow it is given: it opens the store, raises the interval in flow.config
    // and writes config.toml again.
    start(flow);
    ASSERT_TRUE(flow.db.has_value());
    EXPECT_EQ(flow.config.interval(), 120u);
    EXPECT_EQ(file_interval(), 120u);
    // Re-saved as a new installation writes it, the installed authenticator dropped.
    const std::string saved = slurp(beside("config.toml"));
    EXPECT_EQ(saved.find("authenticator"), std::string::npos) << saved;
    EXPECT_NE(saved.find("log-level = \"info\"\n"), std::string::npos) << saved;
    EXPECT_THAT(dbtest::state_data(beside("data.db")), ::testing::HasSubstr("\"configFileRevision\":1"));
    // The loop's first line comes before the store's.
    const auto records = log.records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.front().target, "agent::flow");
    EXPECT_EQ(records.front().level, Level::Info);
    EXPECT_EQ(records.front().message, "Agent has started");
    EXPECT_EQ(flow_lines(log), STARTED_WITH_RTS);
    // The first store is closed before the second start opens the same data.db.
    flow.db.reset();

    // The next start finds revision 1: the file stays as it is, even edited by hand.
    const std::string edited = "# edited\napi-url = \"https://f\"\ninterval = 60\n";
    dir.write("opt/config.toml", edited, 0600);
    auto again = make_flow(loaded_config());
    start(again);
    ASSERT_TRUE(again.db.has_value());
    EXPECT_EQ(slurp(beside("config.toml")), edited);
    // Once revision 1 is stored, a short interval is respected: the minimum is applied by the
    // revision step and not on each start.
    EXPECT_EQ(again.config.interval(), 60u);
    EXPECT_THAT(dbtest::state_data(beside("data.db")), ::testing::HasSubstr("\"configFileRevision\":1"));
}

TEST_F(FlowStartTest, ConfigurationRevisionByStoredRevisionAndInterval) {
    struct Case {
        std::optional<std::uint64_t> stored_revision;  // absent: the row a new store writes
        std::uint64_t interval;
        bool resaved;
        std::uint64_t interval_after;
    };
    // With a new row or revision 0 the step runs: 60 and 119 become 120, while 300 and 900 stay
    // but are still written to a new file. From revision 1 on it is skipped, so 60 and even 30
    // survive.
    const Case cases[] = {
        {std::nullopt, 60, true, 120}, {std::nullopt, 119, true, 120}, {std::nullopt, 120, true, 120},
        {std::nullopt, 300, true, 300}, {0, 60, true, 120},             {0, 900, true, 900},
        {1, 60, false, 60},             {7, 30, false, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "revision " << (c.stored_revision ? std::to_string(*c.stored_revision) : "none")
                                        << ", interval " << c.interval);
        // Each case needs its own store, or the revision left by the previous case would decide
        // the outcome.
        fs::remove(beside("data.db"));
        {
            // The inner scope prepares the store and closes it before start() opens it. Opening
            // alone writes the State row; the update runs just for cases with a given revision.
            auto db = dbtest::open_ok(beside("data.db"));
            if (c.stored_revision) {
                ASSERT_THAT(agent_types::db::client::update_state(
                                db.handle(), [&](auto& s) { s.config_file_revision = c.stored_revision; }),
                            IsOk());
            }
        }
        // A comment shows whether the file was written again.
        const std::string original =
            "# by hand\napi-url = \"https://f\"\ninterval = " + std::to_string(c.interval) + "\n";
        CaptureLog log;
        // service_config writes the file afresh, which undoes what the previous case saved.
        auto flow = make_flow(service_config(original));
        start(flow);
        ASSERT_TRUE(flow.db.has_value());
        EXPECT_EQ(flow.config.interval(), c.interval_after);
        EXPECT_EQ(file_interval(), c.interval_after);
        if (c.resaved) {
            EXPECT_NE(slurp(beside("config.toml")), original);
        } else {
            EXPECT_EQ(slurp(beside("config.toml")), original);
        }
        // A skipped step leaves the stored number alone, so 7 stays 7 and is not set back to 1.
        // Rows that are not re-saved have a stored revision, which makes the dereference valid.
        const std::uint64_t revision_after = c.resaved ? 1 : *c.stored_revision;
        EXPECT_THAT(dbtest::state_data(beside("data.db")),
                    ::testing::HasSubstr("\"configFileRevision\":" + std::to_string(revision_after)));
        EXPECT_EQ(flow_lines(log), STARTED_WITH_RTS);
    }
}

TEST_F(FlowStartTest, FailedSaveIsLoggedWithItsTextAndTheRevisionIsStillSet) {
    // The configuration is loaded while the file still exists; afterwards the path is turned into
    // a directory so that saving fails.
    auto config = service_config("api-url = \"https://f\"\ninterval = 60\n");
    // A directory with something in it cannot be replaced by the new file.
    fs::remove(beside("config.toml"));
    dir.write("opt/config.toml/inside", "x");
    // This first attempt fetches the real error text, so the expected log line does not depend on
    // the system's wording. It runs before the log capture begins and does not add a line to it.
    const auto failure = config.save();
    ASSERT_FALSE(failure);
    CaptureLog log;
    auto flow = make_flow(std::move(config));
    start(flow);
    EXPECT_EQ(flow_lines(log), (std::vector<std::string>{"INFO Agent has started", "INFO Enabling RTS",
                                                          "INFO RTS Enabled", "ERROR " + failure.error().display()}));
    // The raised interval holds in memory although it did not reach the disk, and the revision
    // moves to 1, so a later start will not repeat the step.
    EXPECT_EQ(flow.config.interval(), 120u);
    EXPECT_THAT(dbtest::state_data(beside("data.db")), ::testing::HasSubstr("\"configFileRevision\":1"));
}

TEST_F(FlowStartTest, LeftoverTempRowsGoAndAnUnreadableStateIsLogged) {
    {
        // Creates the temp tables through a handle that is closed at the end of the scope, leaving
        // tables behind as an interrupted run would.
        auto db = dbtest::open_ok(beside("data.db"));
        ASSERT_THAT(agent_types::db::client::create_temp_tables(db.handle()), IsOk());
    }
    // A second, direct connection to the same file. It stays open during the start, so the log
    // callback can change the store in the middle of it.
    dbtest::Raw raw(beside("data.db"));
    ASSERT_EQ(raw.exec("insert into user_temp (timestamp, accountid, name, uid, data) values (1, 'a', 'n', 'u', 'd')"),
              "");
    // Right after the leftovers are cleared, the State row stops being JSON.
    CaptureLog log([&](const CapturedRecord& record) {
        if (record.message.starts_with("Deleted rows left by an earlier run")) {
            raw.exec("update state set data = 'not json' where key = '_state'");
        }
    });
    // An interval of 60 would be raised if the revision step went on, so finding it unchanged at
    // the end shows that the step stopped at the unreadable row.
    const std::string original = "api-url = \"https://f\"\ninterval = 60\n";
    auto flow = make_flow(service_config(original));
    start(flow);
    EXPECT_EQ(raw.one("select count(*) from user_temp"), "0");
    const auto lines = flow_lines(log);
    // The count is asserted first because the checks below index up to the fifth line.
    ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
    EXPECT_EQ(std::vector(lines.begin(), lines.begin() + 3), STARTED_WITH_RTS);
    EXPECT_THAT(lines[3], ::testing::StartsWith("ERROR Couldn't get state: "));
    // The line has to be longer than its prefix, which means that the cause of the error is
    // included.
    EXPECT_GT(lines[3].size(), std::string("ERROR Couldn't get state: ").size());
    // The first maintenance takes the row as none: the real-time retention,
    // which needs it, fails with the same text, and no daily maintenance is due.
    EXPECT_EQ(lines[4], "ERROR " + lines[3].substr(std::string("ERROR Couldn't get state: ").size()));
    EXPECT_FALSE(flow.next_maintenance.has_value());
    // Nothing more of the revision step.
    EXPECT_EQ(slurp(beside("config.toml")), original);
    EXPECT_EQ(flow.config.interval(), 60u);
}

// A data.db that is not a database must not end the agent or be overwritten. The start leaves
// flow.db empty, and the passes still drain signals without it.
TEST_F(FlowStartTest, TextFileAsDatabaseLeavesTheLoopWithoutAStore) {
    const std::string text = "these are my notes\n";
    dir.write("opt/data.db", text);
    const std::string original = "api-url = \"https://f\"\ninterval = 60\n";
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> flow_lines;
    };
    // The real-time threads need a store, so a start that allows them logs an extra error; with
    // --no-rts the question does not come up.
    const Case cases[] = {
        {{"--service"}, {"INFO Agent has started", "ERROR Cannot enable RTS without a database"}},
        {{"--service", "--no-rts"}, {"INFO Agent has started"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        CaptureLog log;
        auto flow = make_flow(service_config(original, c.args));
        start(flow);
        EXPECT_FALSE(flow.db.has_value());
        EXPECT_FALSE(flow.rts.has_value());
        EXPECT_EQ(flow_lines(log), c.flow_lines);
        // The store's own error goes to another log target and has to appear exactly once for each
        // start.
        std::vector<std::string> store_errors;
        for (const auto& r : log.records())
            if (r.target == "agent::db" && r.level == Level::Error) store_errors.push_back(r.message);
        ASSERT_EQ(store_errors.size(), 1u);
        EXPECT_THAT(store_errors[0], ::testing::StartsWith("Cannot use database "));

        // The loop goes on: passes drain and sleep.
        flow.activity->begin_job("A");
        auto link = new_link(flow.hub.registry());
        ASSERT_THAT(jobs::send_to_main(link, inspection(InspectionEvent::finished())), IsOk());
        pass(flow);
        pass(flow);
        EXPECT_FALSE(is_busy(flow));
        // Neither file may have changed: the notes were not turned into a store, and the revision
        // step was not run without one.
        EXPECT_EQ(slurp(beside("data.db")), text);
        EXPECT_EQ(slurp(beside("config.toml")), original);
        EXPECT_EQ(flow.config.interval(), 60u);
    }
}

// What a real-time thread body saw: its system name, whether its own
// handle gives a connection, the configuration copy's interval (process
// thread) and every control value until its channel closed.
struct RtsThreadView {
    std::string name;
    bool store = false;
    std::optional<std::uint64_t> interval;
    std::vector<std::optional<bool>> control;
};

std::string own_thread_name() {
    // Linux limits a thread name to 16 bytes with its terminator, and the call needs a buffer of
    // at least that size.
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    return name;
}

// Works for both receiver types. The loop condition tests whether a message arrived and not what
// it says, so a message of false or of an empty value is recorded and does not end the loop.
// recv() gives nothing once the senders are gone.
template <class Receiver>
void read_until_closed(const Receiver& rx, RtsThreadView& view) {
    while (auto value = rx.recv()) view.control.push_back(*value);
}

TEST_F(FlowStartTest, RealTimeThreadsStartNamedWithTheirOwnHandlesAndReceiveTheSwitch) {
    // The promises are shared with the thread bodies, which keeps them alive however long those
    // threads run.
    auto process_view = std::make_shared<std::promise<RtsThreadView>>();
    auto memory_view = std::make_shared<std::promise<RtsThreadView>>();
    override_rts_thread_bodies(RtsThreadBodies{
        .process =
            [process_view](rts::process::ControlReceiver rx, config::AgentConfig config, agent::db::DbHandle db) {
                // The name and the connection are taken on the new thread itself, so they describe
                // that thread and the handle it was given.
                RtsThreadView view{.name = own_thread_name(),
                                   .store = agent_types::db::client::get_connection(db).has_value(),
                                   .interval = config.interval()};
                // Reading goes on until the channel closes, so the promise is fulfilled after
                // flow.rts is reset further down and not before.
                read_until_closed(rx, view);
                process_view->set_value(view);
            },
        .memory =
            [memory_view](agent::db::DbHandle db, rts::memory::ControlReceiver rx) {
                RtsThreadView view{.name = own_thread_name(),
                                   .store = agent_types::db::client::get_connection(db).has_value()};
                read_until_closed(rx, view);
                memory_view->set_value(view);
            },
    });
    CaptureLog log;
    auto flow = make_flow(service_config("api-url = \"https://f\"\ninterval = 60\n"));
    start(flow);
    EXPECT_EQ(flow_lines(log), (std::vector<std::string>{"INFO Agent has started", "INFO Enabling RTS",
                                                          "INFO RTS Enabled"}));
    ASSERT_TRUE(flow.rts.has_value());
    // The copies were taken before the first start raised the interval.
    EXPECT_EQ(flow.rts->config.interval(), 60u);
    EXPECT_EQ(flow.config.interval(), 120u);
    EXPECT_THAT(agent_types::db::client::get_connection(flow.rts->db), IsOk());

    // Four calls lead to two messages: the repeated true and the empty value are not passed on,
    // while the change to false is.
    rts::set_status(*flow.rts, true);
    rts::set_status(*flow.rts, true);
    rts::set_status(*flow.rts, std::nullopt);
    rts::set_status(*flow.rts, false);
    flow.rts.reset();  // the last senders go: both bodies end

    auto process_done = process_view->get_future();
    auto memory_done = memory_view->get_future();
    // The wait is bounded in real time, so a body that does not end fails the test and does not
    // block it on get().
    ASSERT_EQ(process_done.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(memory_done.wait_for(30s), std::future_status::ready);
    const auto process = process_done.get();
    const auto memory = memory_done.get();
    EXPECT_EQ(process.name, "rts-process");
    EXPECT_EQ(memory.name, "rts-memscan");
    EXPECT_TRUE(process.store);
    EXPECT_TRUE(memory.store);
    EXPECT_EQ(process.interval, 60u);
    // Both threads must have received the same sequence, since one switch call serves the process
    // channel and the memory channel.
    const std::vector<std::optional<bool>> switched = {true, false};
    EXPECT_EQ(process.control, switched);
    EXPECT_EQ(memory.control, switched);
}

TEST_F(FlowStartTest, RealTimeThreadsThatCannotStartAreLoggedAndKeepTheirSenders) {
    // The bodies run on other threads in a successful start, hence an atomic counter; here it has
    // to stay at 0.
    std::atomic<int> bodies_run{0};
    override_rts_thread_bodies(RtsThreadBodies{.process = [&](auto, auto, auto) { ++bodies_run; },
                                               .memory = [&](auto, auto) { ++bodies_run; }});
    // From here on, starting a real-time thread fails with this error, without using up the
    // system's threads.
    override_rts_thread_start_failure(std::errc::resource_unavailable_try_again);
    CaptureLog log;
    auto flow = make_flow(service_config("api-url = \"https://f\"\n"));
    start(flow);
    // The expected text is taken from the same error code, because its wording belongs to the
    // platform.
    const std::string text = std::make_error_code(std::errc::resource_unavailable_try_again).message();
    std::vector<std::string> lines;
    // flow_lines would drop the two thread errors, as they are logged under agent::rts targets.
    // This list keeps the target in each line and so checks the order across all of them.
    for (const auto& r : log.records()) {
        if (r.target == "agent::flow" || r.target.starts_with("agent::rts")) {
            lines.push_back(std::string(support::log::level_name(r.level)) + " " + r.target + " " + r.message);
        }
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "INFO agent::flow Agent has started",
                         "INFO agent::flow Enabling RTS",
                         "ERROR agent::rts::process " + text,
                         "ERROR agent::rts::memory " + text,
                         "INFO agent::flow RTS Enabled",
                     }));
    // The failure is not treated as the end of real-time scanning: the state with its senders is
    // kept and "RTS Enabled" is still logged.
    ASSERT_TRUE(flow.rts.has_value());
    // The switch reaches no thread and says so.
    CaptureLog switch_log;
    // Both receivers are gone because no body was started, so each channel reports its own error
    // and the call still returns.
    rts::set_status(*flow.rts, true);
    EXPECT_TRUE(switch_log.contains(Level::Error, "Cannot communicate with process thread: sending on a closed channel"));
    EXPECT_TRUE(switch_log.contains(Level::Error, "Cannot communicate with memory thread: sending on a closed channel"));
    EXPECT_EQ(bodies_run.load(), 0);
}

TEST_F(FlowStartTest, NoRtsStartsNoRealTimeThread) {
    std::atomic<int> bodies_run{0};
    override_rts_thread_bodies(RtsThreadBodies{.process = [&](auto, auto, auto) { ++bodies_run; },
                                               .memory = [&](auto, auto) { ++bodies_run; }});
    CaptureLog log;
    // --no-rts is the single difference from a normal start: the store is opened as usual, but no
    // thread state is created.
    auto flow = make_flow(service_config("api-url = \"https://f\"\n", {"--service", "--no-rts"}));
    start(flow);
    ASSERT_TRUE(flow.db.has_value());
    EXPECT_FALSE(flow.rts.has_value());
    EXPECT_EQ(flow_lines(log), (std::vector<std::string>{"INFO Agent has started"}));
    EXPECT_EQ(bodies_run.load(), 0);
}

// ---- job activity ----

TEST_F(FlowStartTest, BusyFollowsJobsAndSlotsNotTheAuthenticator) {
    // Two slots are enough to see a partly used, a full and a refused retrieval in the last part
    // of this test.
    auto flow = make_flow(service_config("file-retrieval-jobs = 2\n"));
    auto link = new_link(flow.hub.registry());
    auto& activity = *flow.activity;

    // A job without authenticator: busy, and no current job to report.
    activity.begin_job(std::nullopt);
    // Busy depends on whether a job is running and not on its authenticator; deriving it from
    // current_job() would miss this job.
    EXPECT_TRUE(is_busy(flow));
    EXPECT_TRUE(activity.job_running());
    EXPECT_EQ(activity.current_job(), std::nullopt);
    ASSERT_THAT(jobs::send_to_main(link, inspection(InspectionEvent::finished())), IsOk());
    drain_signals(flow);
    EXPECT_FALSE(is_busy(flow));

    // Ended without any signal.
    activity.begin_job("auth-1");
    EXPECT_EQ(activity.current_job(), "auth-1");
    EXPECT_TRUE(is_busy(flow));
    // A job can also be ended directly, with no worker signal and no drain, and both the running
    // mark and the authenticator go.
    activity.end_job();
    EXPECT_FALSE(is_busy(flow));
    EXPECT_EQ(activity.current_job(), std::nullopt);

    // Each clearing signal ends the job.
    for (const auto& signal : {inspection(InspectionEvent::error(std::nullopt)),
                               inspection(InspectionEvent::error("boom")), WorkerSignal::response({})}) {
        activity.begin_job("auth-2");
        ASSERT_THAT(jobs::send_to_main(link, signal), IsOk());
        drain_signals(flow);
        EXPECT_FALSE(is_busy(flow)) << signal.debug();
        EXPECT_EQ(activity.current_job(), std::nullopt);
    }

    // File retrievals: busy while a slot is taken, free again at their signal.
    EXPECT_TRUE(activity.take_slot());
    EXPECT_TRUE(is_busy(flow));
    EXPECT_TRUE(activity.take_slot());
    // The third request is refused and leaves the count at 0, where an unsigned subtraction would
    // wrap round to a huge number.
    EXPECT_FALSE(activity.take_slot());
    EXPECT_EQ(activity.free_slots(), 0u);
    ASSERT_THAT(jobs::send_to_main(link, WorkerSignal::file_retrieval({})), IsOk());
    ASSERT_THAT(jobs::send_to_main(link, WorkerSignal::file_retrieval({})), IsOk());
    // One drain handles both signals, and each gives back one slot: 0 becomes 2, the configured
    // number, which ends the busy state.
    drain_signals(flow);
    EXPECT_EQ(activity.free_slots(), 2u);
    EXPECT_FALSE(is_busy(flow));
}

TEST(FlowJobActivity, SlotsSaturateAtBothEnds) {
    // The constructor takes the number of free slots, while give_slot takes the configured number
    // as its ceiling.
    JobActivity full(U32_MAX);
    full.give_slot(U32_MAX);
    EXPECT_EQ(full.free_slots(), U32_MAX);
    // Taking a slot after the saturated return brings the count to one below the maximum, so the
    // refused increment left nothing behind.
    EXPECT_TRUE(full.take_slot());
    EXPECT_EQ(full.free_slots(), U32_MAX - 1);
    JobActivity none(0);
    EXPECT_FALSE(none.take_slot());
    EXPECT_EQ(none.free_slots(), 0u);
    // With zero slots configured, having none free is the idle state: busy() compares the free
    // count with the number passed in.
    EXPECT_FALSE(none.busy(0));
    // A slot given back never lifts the count above the configured number.
    none.give_slot(0);
    EXPECT_EQ(none.free_slots(), 0u);
    // The ceiling is read at each call. Raised from 0 to 1, it lets one slot in, and the second
    // return changes nothing.
    none.give_slot(1);
    EXPECT_EQ(none.free_slots(), 1u);
    none.give_slot(1);
    EXPECT_EQ(none.free_slots(), 1u);
}

// ---- drain ----

TEST_F(FlowStartTest, EachSignalHasItsEffectAndLogLine) {
    // One flow and one link serve all cases, so the loop below has to set up the starting state
    // again for each of them.
    auto flow = make_flow(service_config("api-url = \"https://f\"\n"));
    auto link = new_link(flow.hub.registry());
    const std::string trace = "TRACE Received signal from inspection worker: ";
    // `lines` is the full list of expected log lines, with an empty list meaning silence, and
    // `check` looks at the flow after the drain.
    struct Case {
        WorkerSignal signal;
        std::vector<std::string> lines;
        std::function<void(const AgentFlow&)> check;
    };
    // For signals without an effect on the loop. The values match the state that the loop below
    // sets up, so a stray write to one of them shows.
    const auto unchanged = [](const AgentFlow& f) {
        EXPECT_EQ(f.step, "before");
        EXPECT_EQ(f.completed, 5u);
        EXPECT_EQ(f.total, 9u);
        EXPECT_EQ(f.step_updates.size(), 1u);
        EXPECT_EQ(f.status, SurveyStatus::Running);
        EXPECT_TRUE(f.last_heartbeat.has_value());
        EXPECT_EQ(f.activity->current_job(), "job");
        EXPECT_EQ(f.activity->free_slots(), 9u);
    };
    // For signals that end a survey. Only the job and the current step are cleared; the counters
    // and the list of updates keep their values.
    const auto ended = [](const AgentFlow& f) {
        EXPECT_FALSE(f.activity->job_running());
        EXPECT_EQ(f.activity->current_job(), std::nullopt);
        EXPECT_EQ(f.step, std::nullopt);
        // What the next survey overwrites stays.
        EXPECT_EQ(f.completed, 5u);
        EXPECT_EQ(f.total, 9u);
        EXPECT_EQ(f.step_updates.size(), 1u);
    };
    const std::vector<Case> cases = {
        {inspection(InspectionEvent::update_step("Processes", 2)),
         {trace + "UpdateStep((\"Processes\", 2))"},
         [](const AgentFlow& f) {
             EXPECT_EQ(f.step, "Processes");
             EXPECT_EQ(f.completed, 2u);
             // The drain appends to the list, so the prepared entry is still first and the new
             // pair of number and name comes last.
             ASSERT_EQ(f.step_updates.size(), 2u);
             EXPECT_EQ(f.step_updates.back(), std::make_pair(std::uint32_t{2}, std::string("Processes")));
             EXPECT_EQ(f.activity->current_job(), "job");
         }},
        {inspection(InspectionEvent::update_step("Huge", std::uint64_t{U32_MAX} + 7)),
         {trace + "UpdateStep((\"Huge\", 4294967302))"},
         [](const AgentFlow& f) {
             // The signal carries 4294967295 + 7 = 4294967302. The log shows that number in full,
             // while the stored count stops at the 32-bit maximum instead of wrapping to 6.
             EXPECT_EQ(f.completed, U32_MAX);
             EXPECT_EQ(f.step_updates.back(), std::make_pair(U32_MAX, std::string("Huge")));
         }},
        {inspection(InspectionEvent::update_step("Edge", U32_MAX)),
         {trace + "UpdateStep((\"Edge\", 4294967295))"},
         [](const AgentFlow& f) { EXPECT_EQ(f.completed, U32_MAX); }},
        {inspection(InspectionEvent::update_step_name("Modules of 12")),
         {trace + "UpdateStepName(\"Modules of 12\")"},
         [](const AgentFlow& f) {
             EXPECT_EQ(f.step, "Modules of 12");
             // Only the name changes: the count stays at 5 and no entry is added, unlike with a
             // full step update.
             EXPECT_EQ(f.completed, 5u);
             EXPECT_EQ(f.step_updates.size(), 1u);
         }},
        {inspection(InspectionEvent::update_total_steps(14)), {trace + "UpdateTotalSteps(14)"},
         [](const AgentFlow& f) { EXPECT_EQ(f.total, 14u); }},
        {inspection(InspectionEvent::update_total_steps(std::uint64_t{1} << 40)),
         {trace + "UpdateTotalSteps(1099511627776)"}, [](const AgentFlow& f) { EXPECT_EQ(f.total, U32_MAX); }},
        {inspection(InspectionEvent::short_circuit("no work")), {trace + "ShortCircuit(\"no work\")"}, unchanged},
        {inspection(InspectionEvent::ready_to_upload()),
         {trace + "ReadyToUpload", "DEBUG Notifying API survey results are ready for upload"},
         [](const AgentFlow& f) {
             EXPECT_EQ(f.status, SurveyStatus::ReadyToSend);
             // The recorded heartbeat time is emptied. Other tests here set it to the present to
             // hold a heartbeat back, so emptying it lifts that hold and the new status can go
             // out. The job itself goes on.
             EXPECT_EQ(f.last_heartbeat, std::nullopt);
             EXPECT_EQ(f.activity->current_job(), "job");
         }},
        {inspection(InspectionEvent::ready_to_upload_rts()),
         {trace + "ReadyToUploadRTS", "DEBUG Notifying API survey results are ready for upload"},
         [](const AgentFlow& f) {
             // The real-time variant leads to the same plain status and not to ReadyToSendRts; it
             // differs only in its trace line.
             EXPECT_EQ(f.status, SurveyStatus::ReadyToSend);
             EXPECT_EQ(f.last_heartbeat, std::nullopt);
         }},
        {inspection(InspectionEvent::finished()), {trace + "Finished", "DEBUG Survey inspection complete"}, ended},
        {inspection(InspectionEvent::error("disk full")),
         {trace + "Error(Some(\"disk full\"))", "ERROR An error occurred and inspection ended: disk full"}, ended},
        {inspection(InspectionEvent::error(std::nullopt)),
         {trace + "Error(None)", "ERROR An unknown error occurred and inspection ended"}, ended},
        {WorkerSignal::file_retrieval({}), {},
         [](const AgentFlow& f) {
             // One of ten slots was taken, so the signal brings the count from 9 back to 10 and
             // leaves the running job alone.
             EXPECT_EQ(f.activity->free_slots(), 10u);
             EXPECT_EQ(f.activity->current_job(), "job");
         }},
        {WorkerSignal::response({}), {"DEBUG Response action complete"},
         [](const AgentFlow& f) {
             EXPECT_FALSE(f.activity->job_running());
             EXPECT_EQ(f.activity->current_job(), std::nullopt);
             // A response ends the job but does not touch the survey step, which separates it from
             // the signals checked by `ended`.
             EXPECT_EQ(f.step, "before");
         }},
        {WorkerSignal::loaded_extensions("[]"), {}, unchanged},
        {WorkerSignal::stop(), {}, unchanged},
        {WorkerSignal::perform_upload(), {}, unchanged},
        {WorkerSignal::dummy(), {}, unchanged},
        {WorkerSignal::error(), {}, unchanged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signal.debug());
        // A survey under way, one slot taken.
        flow.activity = std::make_shared<JobActivity>(10);
        // The activity was just replaced, so a job ended by the previous case is running again,
        // with 9 of the 10 slots free.
        flow.activity->begin_job("job");
        flow.activity->take_slot();
        flow.step = "before";
        flow.completed = 5;
        flow.total = 9;
        flow.step_updates.assign({{5, "before"}});
        flow.status = SurveyStatus::Running;
        // A heartbeat time must be present beforehand, or the checks could not tell a cleared
        // value from one that was not set.
        flow.last_heartbeat = support::monotonic_now();
        ASSERT_EQ(flow.activity->free_slots(), 9u);

        CaptureLog log;
        ASSERT_THAT(jobs::send_to_main(link, c.signal), IsOk());
        drain_signals(flow);
        // The whole list is compared, so an extra line fails as much as a missing one. The loop
        // after it adds that no other target logged during the drain.
        EXPECT_EQ(flow_lines(log), c.lines);
        for (const auto& r : log.records()) EXPECT_EQ(r.target, "agent::flow");
        c.check(flow);
    }
}

TEST_F(FlowStartTest, FileRetrievalSignalStopsAtTheLargestSlotCount) {
    auto flow = make_flow(service_config("api-url = \"https://f\"\nfile-retrieval-jobs = 4294967295\n"));
    // Starting one below the maximum leaves room for a single slot. The configuration allows the
    // full 32-bit number, so the limit reached here is that of the type.
    flow.activity = std::make_shared<JobActivity>(U32_MAX - 1);
    auto link = new_link(flow.hub.registry());
    // The first signal reaches the maximum; the second and third must leave it there and not wrap
    // the count to 0.
    for (int i = 0; i < 3; ++i) ASSERT_THAT(jobs::send_to_main(link, WorkerSignal::file_retrieval({})), IsOk());
    drain_signals(flow);
    EXPECT_EQ(flow.activity->free_slots(), U32_MAX);
}

TEST_F(FlowStartTest, FileRetrievalSignalsStopAtTheConfiguredSlotCount) {
    // Eleven retrievals dispatched with ten slots give back eleven.
    auto flow = make_flow(service_config("api-url = \"https://f\"\nfile-retrieval-jobs = 10\n"));
    // Emptying all ten slots first means that ten of the signals restore the full count and the
    // eleventh has nowhere to go.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(flow.activity->take_slot());
    auto link = new_link(flow.hub.registry());
    for (int i = 0; i < 11; ++i) ASSERT_THAT(jobs::send_to_main(link, WorkerSignal::file_retrieval({})), IsOk());
    drain_signals(flow);
    // The configured number is the limit, so the count ends at 10 and not 11, and the flow counts
    // as idle.
    EXPECT_EQ(flow.activity->free_slots(), 10u);
    EXPECT_FALSE(is_busy(flow));
}

TEST_F(FlowStartTest, DrainTakesOnlyWhatWasQueuedWhenItBegan) {
    auto flow = make_flow(service_config("api-url = \"https://f\"\n"));
    auto link = new_link(flow.hub.registry());
    // Each handled signal makes a worker send another one at once, up to 100.
    int sent_meanwhile = 0;
    // The callback runs inside the drain, right after a signal was handled, which puts the new
    // signal in the queue while the drain is still working. The limit of 100 makes a drain that
    // took new signals too end after 105 lines, so the test fails and does not run forever.
    CaptureLog log([&](const CapturedRecord& record) {
        if (record.message == "Response action complete" && sent_meanwhile < 100) {
            ++sent_meanwhile;
            ASSERT_THAT(jobs::send_to_main(link, WorkerSignal::response({})), IsOk());
        }
    });
    for (int i = 0; i < 5; ++i) ASSERT_THAT(jobs::send_to_main(link, WorkerSignal::response({})), IsOk());
    drain_signals(flow);
    // Five lines and five queued signals: the drain handled what it found at its start and left
    // the five sent meanwhile. This keeps busy workers from holding up the rest of a pass.
    EXPECT_EQ(flow_lines(log).size(), 5u);
    EXPECT_EQ(flow.hub.queued(), 5u);
    // The next drain takes those five (and leaves the five they cause).
    drain_signals(flow);
    // The count is the total of both drains, 5 + 5, and the queue again holds the five that the
    // second one caused.
    EXPECT_EQ(flow_lines(log).size(), 10u);
    EXPECT_EQ(flow.hub.queued(), 5u);
}

// ---- pass and run ----

TEST_F(FlowStartTest, PassDrainsThenSleepsOneHundredMilliseconds) {
    auto flow = make_flow(service_config("api-url = \"https://f\"\n"));
    auto link = new_link(flow.hub.registry());
    // What a worker sends during the sleep waits for the next pass.
    clock.set_on_sleep([&](std::chrono::nanoseconds) {
        (void)jobs::send_to_main(link, inspection(InspectionEvent::update_step_name("during sleep")));
    });
    // This signal is queued before the pass and the other is sent from within its sleep, so the
    // step name tells which of them was handled.
    ASSERT_THAT(jobs::send_to_main(link, inspection(InspectionEvent::update_step_name("queued"))), IsOk());
    // No heartbeat is due in these passes.
    flow.last_heartbeat = support::monotonic_now();
    const auto before = support::monotonic_now();
    pass(flow);
    // The step still has the first name after the sleep, which shows that the drain comes before
    // the sleep and is not repeated after it.
    EXPECT_EQ(flow.step, "queued");
    EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::nanoseconds>{100ms});
    // The clock moved by exactly the sleep, so the pass takes no other time of its own.
    EXPECT_EQ(support::monotonic_now() - before, 100ms);
    pass(flow);
    EXPECT_EQ(flow.step, "during sleep");
    EXPECT_EQ(clock.sleeps().size(), 2u);
}

// run() has no normal way back in this test, so the sleep callback throws this type to leave it. A
// type of its own keeps the expected end apart from real errors.
struct StopLoop {};

TEST_F(FlowStartTest, RunStartsThenPassesUntilTheProcessEnds) {
    fs::create_directories(beside("logs"));  // rotated in the first pass
    // The first pass sends a heartbeat; its reply holds no job.
    rig::Server server({.script = nlohmann::json::array(
                            {{{"path", "/api/agents/heartbeat"}, {"body", R"({"jobs":[]})"}}})});
    api::test_util::FakeHostCommands host;
    CaptureLog log;
    auto config = service_config("api-url = \"" + server.url("") + "\"\ninterval = 60\n");
    AgentFlow flow(config, std::make_shared<SharedApi>(api::test_util::make_client(config)), "web01");
    // run() takes the flow by move, so the parts needed later are obtained first: the shared
    // activity here and a link to the hub on the next line.
    auto activity = flow.activity;
    auto link = new_link(flow.hub.registry());
    activity->begin_job("scan");
    // A heartbeat was just sent: no report or heartbeat falls due in these passes.
    flow.last_heartbeat = support::monotonic_now();
    int sleeps = 0;
    // Each sleep marks the end of a pass. The Finished signal sent during the second sleep is
    // handled in the third pass, and the fourth sleep ends the loop.
    clock.set_on_sleep([&](std::chrono::nanoseconds) {
        ++sleeps;
        if (sleeps == 2) (void)jobs::send_to_main(link, inspection(InspectionEvent::finished()));
        if (sleeps == 4) throw StopLoop{};
    });
    EXPECT_THROW(run(std::move(flow)), StopLoop);
    // Four sleeps of equal length show that passes follow each other without a longer or missing
    // pause, whether or not a signal was waiting.
    EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::nanoseconds>{100ms, 100ms, 100ms, 100ms}));
    // The lines of the start come ahead of the signal's, so run() performs the start once before
    // its first pass.
    EXPECT_EQ(flow_lines(log), (std::vector<std::string>{"INFO Agent has started", "INFO Enabling RTS",
                                                          "INFO RTS Enabled",
                                                          "TRACE Received signal from inspection worker: Finished",
                                                          "DEBUG Survey inspection complete"}));
    EXPECT_FALSE(activity->job_running());
    // The short interval of 60 was raised on disk, which shows that run() went through the same
    // revision step as a direct start.
    EXPECT_EQ(file_interval(), 120u);
}

// Eight workers send 12,500 numbered updates each, 100,000 in all, while the loop drains them.
// Updates of different workers may mix, but those of one worker must arrive complete and in order.
TEST_F(FlowStartTest, ManyWorkersKeepTheirOrderAcrossPasses) {
    auto flow = make_flow(service_config("api-url = \"https://f\"\n"));
    constexpr int WORKERS = 8;
    constexpr std::uint32_t EACH = 12'500;
    std::vector<NodeLink> links;
    // Each worker gets its own link, and all links are made before a thread starts, so the vector
    // does not change while the threads read it.
    for (int w = 0; w < WORKERS; ++w) links.push_back(new_link(flow.hub.registry()));
    // The workers wait for this flag, so that they begin together and do not finish one after
    // another while the threads are being created.
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    for (int w = 0; w < WORKERS; ++w) {
        workers.emplace_back([&, w] {
            while (!go.load()) std::this_thread::yield();
            // The name travels with each update and later tells which worker sent it.
            const std::string name = "w" + std::to_string(w);
            for (std::uint32_t i = 0; i < EACH; ++i) {
                if (!jobs::send_to_main(links[static_cast<std::size_t>(w)], inspection(InspectionEvent::update_step(name, i))))
                    return;
            }
        });
    }
    go = true;
    // The limit uses the real clock on purpose. The test clock moves 100 ms per pass without
    // waiting, so on it 60 seconds would be over after 600 passes.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (flow.step_updates.size() < WORKERS * EACH && std::chrono::steady_clock::now() < deadline) {
        pass(flow);
    }
    // Joining comes before the assertions: an assertion that returned early would destroy running
    // thread objects, and that ends the whole program.
    for (auto& t : workers) t.join();
    ASSERT_EQ(flow.step_updates.size(), WORKERS * EACH);
    // Holds the next expected number for each worker. A name seen for the first time starts at 0,
    // which is also the first number a worker sends.
    std::map<std::string, std::uint32_t> next;
    for (const auto& [number, name] : flow.step_updates) {
        // A lost, repeated or overtaken update breaks the sequence at this point, and the name in
        // the message says whose it was.
        ASSERT_EQ(number, next[name]) << name;
        ++next[name];
    }
    EXPECT_EQ(next.size(), static_cast<std::size_t>(WORKERS));
    // The number of updates was reached and the queue is empty too, so no surplus signal is left
    // behind.
    EXPECT_EQ(flow.hub.queued(), 0u);
}

}  // namespace agent::flow::flow_loop_test
