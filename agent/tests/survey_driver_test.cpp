// The survey driver over a real link: the steps each option set runs, the
// main loop's signals between steps, the wait for the server's extensions and
// the extension runs. The collection work is replaced by recorders, so no
// test depends on what the host holds.
#include "agent/survey/driver.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/errors.hpp"
#include "agent/flow/nodes.hpp"
#include "agent_types/options.hpp"
#include "agent_types/signals.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/testing/stdout_capture.hpp"
#include "support/testing/test_support.hpp"

namespace {

using agent::flow::NodeHub;
using agent::survey::StepCollectors;
using agent::survey::SurveyContext;
using agent_types::options::SurveyOptions;
using agent_types::signals::InspectionEvent;
using agent_types::signals::WorkerSignal;
using support::log::Level;
using support::testing::CaptureLog;
using support::testing::IsErrWith;
using support::testing::IsOk;
using support::testing::TempDir;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using namespace std::chrono_literals;

// The error text of a survey ended by a stop, whether read from the link or kept in
// `stop_pending`.
constexpr const char* kStop = "Signal received to stop in-progress inspection";

// An empty host: no commands on the search path, no files under the prefix.
struct EmptyHost {
    TempDir dir;
    support::HostRoot root() const {
        std::filesystem::create_directories(dir / "bin");
        // Search path and prefix both lie in the temporary directory, so lookups through this root
        // miss the real host's programs and files. A test adds a command by putting a script into
        // `bin`.
        return support::HostRoot{.prefix = dir.path(), .search_path = (dir / "bin").string(), .runner = nullptr};
    }
};

// Without an argument `options.survey` stays unset, which selects the same steps as a set of
// options with none switched on.
agent::config::AgentConfig driver_config(std::optional<SurveyOptions> survey = std::nullopt) {
    agent::config::AgentConfig config;
    config.options.survey = std::move(survey);
    config.agent_id = "6d1f0c9e-driver-test";
    return config;
}

// The link is what makes a survey report to the hub and wait for the server's extensions; a
// context built with nullopt in its place runs stand-alone.
SurveyContext linked_context(const NodeHub& hub, const EmptyHost& host, agent::config::AgentConfig config) {
    return SurveyContext(std::move(config), std::nullopt, agent::flow::new_link(hub.registry()), host.root());
}

// What the survey sent the main loop, one text each: "total 5",
// "2 Processes" (a step), "name All checks completed".
std::vector<std::string> reports(const NodeHub& hub) {
    std::vector<std::string> out;
    // Reading takes the signals off the queue, so a second call gives only what was sent since.
    while (auto signal = hub.try_receive()) {
        // Kept rather than skipped, so that an unexpected signal breaks the exact comparisons in
        // the tests.
        if (signal->tag() != WorkerSignal::Tag::InspectionSignal) {
            out.push_back("other " + signal->debug());
            continue;
        }
        const auto& event = signal->inspection_event();
        switch (event.tag()) {
            case InspectionEvent::Tag::UpdateTotalSteps: out.push_back("total " + std::to_string(event.count())); break;
            case InspectionEvent::Tag::UpdateStep:
                out.push_back(std::to_string(event.count()) + " " + event.text());
                break;
            case InspectionEvent::Tag::UpdateStepName: out.push_back("name " + event.text()); break;
            default: out.push_back("other " + event.debug()); break;
        }
    }
    return out;
}

void send_extensions(const NodeHub& hub, std::string payload) {
    // The tests create their linked context before they send, so the link is in the hub's registry
    // when the broadcast goes out.
    agent::flow::broadcast_signal(hub, WorkerSignal::loaded_extensions(std::move(payload)));
}

// A payload with one extension running `script` (plain text, not Base64).
std::string one_extension(std::string_view name, std::string_view script) {
    // The double braces around the three pairs make an array holding one object; with one pair of
    // braces fewer the library would build an object in place of the list.
    nlohmann::json payload = {{"extensions", {{{"id", "e-1"}, {"name", name}, {"body", script}}}}};
    return payload.dump();
}

bool wait_for_log(const CaptureLog& log, Level level, std::string_view message, std::chrono::seconds limit) {
    // The real clock, since this waits for an extension thread that runs in real time.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (log.contains(level, message)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// `steps` holds the expected names in order; the numbering and the total are derived from it.
struct StepCase {
    const char* label;
    std::optional<SurveyOptions> options;
    std::vector<std::string> steps;
};

SurveyOptions options_with(std::initializer_list<bool SurveyOptions::*> flags) {
    SurveyOptions options;
    // Each flag is a pointer to a bool member, so a test names the options it sets and the others
    // keep their defaults.
    for (auto flag : flags) options.*flag = true;
    return options;
}

// The order is that of `SurveyStep`: a name's position here is cast to the enum below. A step
// added or moved there has to change here as well.
const std::vector<std::string> kAllSteps = {
    "Host Information", "Processes", "Drivers", "Important Events", "Autostarts", "Artifacts", "Modules",
    "Users", "Network Connections", "Installed Applications", "Memory Scans", "Custom Extensions"};

TEST(SurveyDriver, EachOptionSetRunsItsStepsNumberedUpToTheTotal) {
    using S = SurveyOptions;
    // Host Information and Custom Extensions stay on under an only- option. only_modules also
    // keeps Processes and Memory Scans, which gives 5 steps. Two only- options exclude each
    // other's step, so only_drivers with only_users leaves just the two common ones. no_processes
    // takes Modules away too, but not Memory Scans.
    const std::vector<StepCase> cases = {
        {"no survey options", std::nullopt, kAllSteps},
        {"survey options, none set", SurveyOptions{}, kAllSteps},
        {"only-host-info", options_with({&S::only_host_info}), {"Host Information", "Custom Extensions"}},
        {"only-extensions", options_with({&S::only_extensions}), {"Host Information", "Custom Extensions"}},
        {"only-modules",
         options_with({&S::only_modules}),
         {"Host Information", "Processes", "Modules", "Memory Scans", "Custom Extensions"}},
        {"only-memscan", options_with({&S::only_memscan}), {"Host Information", "Processes", "Memory Scans", "Custom Extensions"}},
        {"only-connections",
         options_with({&S::only_connections}),
         {"Host Information", "Processes", "Network Connections", "Custom Extensions"}},
        {"only-processes", options_with({&S::only_processes}), {"Host Information", "Processes", "Custom Extensions"}},
        {"only-drivers and only-users block each other",
         options_with({&S::only_drivers, &S::only_users}),
         {"Host Information", "Custom Extensions"}},
        {"only-modules with no-processes", options_with({&S::only_modules, &S::no_processes}),
         {"Host Information", "Memory Scans", "Custom Extensions"}},
        {"no-processes",
         options_with({&S::no_processes}),
         {"Host Information", "Drivers", "Important Events", "Autostarts", "Artifacts", "Users", "Network Connections",
          "Installed Applications", "Memory Scans", "Custom Extensions"}},
        {"no-extensions",
         options_with({&S::no_extensions}),
         {"Host Information", "Processes", "Drivers", "Important Events", "Autostarts", "Artifacts", "Modules", "Users",
          "Network Connections", "Installed Applications", "Memory Scans"}},
        {"no-hooks, no-compress, no-log-file and output-file touch no step",
         [] {
             auto o = options_with({&S::no_hooks, &S::no_compress, &S::no_log_file});
             o.output_file = "out.tar";
             return o;
         }(),
         kAllSteps},
    };
    EmptyHost host;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        NodeHub hub;
        auto context = linked_context(hub, host, driver_config(c.options));
        // The list, though empty, is there before the run; without it the Custom Extensions step
        // would wait for the server until its limit.
        send_extensions(hub, R"({"extensions": []})");
        // Empty collectors gather nothing, yet the steps are still counted and reported.
        ASSERT_THAT(agent::survey::run_inspections(context, StepCollectors{}), IsOk());

        // For only_host_info this gives "total 2", "1 Host Information", "2 Custom Extensions",
        // "name All checks completed". The number counts the steps that are on, not the position
        // in the table.
        std::vector<std::string> expected = {"total " + std::to_string(c.steps.size())};
        for (std::size_t i = 0; i < c.steps.size(); ++i) expected.push_back(std::to_string(i + 1) + " " + c.steps[i]);
        expected.push_back("name All checks completed");
        EXPECT_THAT(reports(hub), ElementsAreArray(expected));
        EXPECT_EQ(context.step, c.steps.size());
        EXPECT_EQ(context.total_steps, c.steps.size());
        for (const auto& name : kAllSteps) {
            // The position in `kAllSteps` from the address of `name`, which works because the loop
            // takes each element by reference and a vector is contiguous.
            const auto step = static_cast<agent::survey::SurveyStep>(&name - kAllSteps.data());
            EXPECT_EQ(agent::survey::step_name(step), name);
            EXPECT_EQ(agent::survey::step_enabled(context, step),
                      std::find(c.steps.begin(), c.steps.end(), name) != c.steps.end())
                << name;
        }
    }
}

// Records each collection call; `on` acts at one of them.
struct Recorder {
    // Names in the order the survey called them. The collectors keep `this`, so the recorder has
    // to stay in place while they are used.
    std::vector<std::string> calls;
    StepCollectors collectors(std::function<void(const std::string&, SurveyContext&)> on = {}) {
        // Each collector gets its own copy of `on` and its name. The call is recorded before `on`
        // runs, so the step at which a stop is sent still counts as called.
        const auto make = [this, on](std::string name) {
            return [this, on, name](SurveyContext& context) {
                calls.push_back(name);
                if (on) on(name, context);
            };
        };
        return StepCollectors{.processes = make("processes"),
                              .drivers = make("drivers"),
                              .autostarts = make("autostarts"),
                              .artifact_build = make("artifact build"),
                              .modules = make("modules"),
                              .users = make("users"),
                              .connections = make("connections"),
                              .memscans = make("memscans"),
                              .script_build = make("script build")};
    }
};

TEST(SurveyDriver, CollectsInTableOrderAndBuildsAtTheirPlacesWhateverTheSwitches) {
    EmptyHost host;
    {
        Recorder recorder;
        SurveyContext context(driver_config(), std::nullopt, std::nullopt, host.root());
        CaptureLog log;
        ASSERT_THAT(agent::survey::run_inspections(context, recorder.collectors()), IsOk());
        // Twelve steps but nine calls: Host Information, Important Events, Installed Applications
        // and Custom Extensions have no recorder, the artifact build stands where the Artifacts
        // step is, and the script build comes in addition after the memory scans.
        EXPECT_THAT(recorder.calls, ElementsAre("processes", "drivers", "autostarts", "artifact build", "modules", "users",
                                                "connections", "memscans", "script build"));
        // The end: the version, the end time and the host's agent id.
        EXPECT_EQ(context.survey.info.surveyVersion, "2.2.1");
        EXPECT_TRUE(context.survey.info.endTime.has_value());
        EXPECT_EQ(context.survey.host.agentId, std::optional<std::string>("6d1f0c9e-driver-test"));
        // No API address is configured, so no host address is stored.
        EXPECT_FALSE(context.survey.host.ip.has_value());
        EXPECT_TRUE(context.package_verifier != nullptr);
        EXPECT_TRUE(log.contains(Level::Info, "System inspections complete"));
        EXPECT_TRUE(log.contains(Level::Trace, "Total inspections to perform: 12"));
        EXPECT_TRUE(log.contains(Level::Debug, "Step 12: Custom Extensions"));
        EXPECT_TRUE(log.contains(Level::Trace, "Step 12: All checks completed"));
        // Stand-alone, no extension option.
        EXPECT_TRUE(log.contains(Level::Debug, "No local extensions defined"));
    }
    {
        Recorder recorder;
        SurveyContext context(driver_config(options_with({&SurveyOptions::only_host_info})), std::nullopt, std::nullopt,
                              host.root());
        ASSERT_THAT(agent::survey::run_inspections(context, recorder.collectors()), IsOk());
        // Artifacts and Memory Scans are off here, yet both builds still run; no other collector
        // is called.
        EXPECT_THAT(recorder.calls, ElementsAre("artifact build", "script build"));
    }
}

TEST(SurveyDriver, HostInformationTakesTheAddressAndTheFullNameOnlyWithAnApiAddress) {
    EmptyHost host;
    const auto bin = host.dir / "bin";
    std::filesystem::create_directories(bin);
    // Mixed case in the output: the domain is expected in lower case.
    support::testing::write_script(bin, "hostname", "#!/bin/sh\necho box.Example.TEST\n");
    support::testing::write_script(bin, "ip", "#!/bin/sh\necho '127.0.0.1 dev lo src 127.0.0.7 uid 0'\n");
    for (const bool api : {false, true}) {
        SCOPED_TRACE(api ? "with an API address" : "without one");
        auto config = driver_config(options_with({&SurveyOptions::only_host_info, &SurveyOptions::no_extensions}));
        if (api) config.options.api_url = "https://127.0.0.1:9";
        SurveyContext context(config, std::nullopt, std::nullopt, host.root());
        ASSERT_THAT(agent::survey::run_inspections(context, StepCollectors{}), IsOk());
        const auto& info = context.survey.host;
        EXPECT_EQ(info.agentId, std::optional<std::string>("6d1f0c9e-driver-test"));
        EXPECT_EQ(info.domain, std::optional<std::string>("example.test"));
        ASSERT_TRUE(info.hostname.has_value());
        // Compared with `api` itself, so the full name is required with an address and ruled out
        // without one.
        EXPECT_EQ(info.hostname->ends_with(".example.test"), api) << *info.hostname;
        EXPECT_EQ(info.ip, api ? std::optional<std::string>("127.0.0.7") : std::nullopt);
    }
}

TEST(SurveyDriver, ProgressLinesOnlyWithoutALink) {
    EmptyHost host;
    std::vector<std::string> lines;
    // The sink writes into `lines`, shared by both surveys, hence the clear between them.
    const auto sink = agent::survey::ProgressSink([&](std::string_view line) { lines.emplace_back(line); });
    {
        SurveyContext context(driver_config(options_with({&SurveyOptions::only_host_info})), std::nullopt, std::nullopt,
                              host.root(), sink);
        ASSERT_THAT(agent::survey::run_inspections(context, StepCollectors{}), IsOk());
        EXPECT_THAT(lines, ElementsAre("[1/2] Host Information", "[2/2] Custom Extensions"));
    }
    lines.clear();
    NodeHub hub;
    SurveyContext linked(driver_config(options_with({&SurveyOptions::only_host_info})), std::nullopt,
                         agent::flow::new_link(hub.registry()), host.root(), sink);
    send_extensions(hub, R"({"extensions": []})");
    ASSERT_THAT(agent::survey::run_inspections(linked, StepCollectors{}), IsOk());
    // The same sink is passed in, but with a link progress goes to the hub and no line is written.
    EXPECT_THAT(lines, ElementsAre());
}

TEST(SurveyDriver, StopReadDuringAStepEndsTheSurveyAtTheNextStepThatIsOn) {
    struct Case {
        std::optional<SurveyOptions> options;
        std::string last_step;
    };
    // Drivers is step 3 in both cases. The stop is acted on at step 4, after that step has been
    // announced; a switched-off step does not look, so with no_events the stop waits until
    // Autostarts.
    const std::vector<Case> cases = {{std::nullopt, "4 Important Events"},
                                     {options_with({&SurveyOptions::no_events}), "4 Autostarts"}};
    EmptyHost host;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.last_step);
        NodeHub hub;
        auto context = linked_context(hub, host, driver_config(c.options));
        Recorder recorder;
        auto collectors = recorder.collectors([&](const std::string& name, SurveyContext&) {
            // Sent from within a collector, so the stop is already waiting when the survey goes on
            // to the next step.
            if (name == "drivers") agent::flow::broadcast_signal(hub, WorkerSignal::stop());
        });
        EXPECT_THAT(agent::survey::run_inspections(context, collectors), IsErrWith(kStop));
        const auto sent = reports(hub);
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back(), c.last_step);
        // Aborted: nothing after the stop ran, no end time.
        EXPECT_THAT(recorder.calls, ElementsAre("processes", "drivers"));
        EXPECT_FALSE(context.survey.info.endTime.has_value());
    }
}

TEST(SurveyDriver, StopKeptByTheModulesStepEndsAtTheNextStepOrAtTheEnd) {
    using S = SurveyOptions;
    struct Case {
        std::optional<SurveyOptions> options;
        std::string last_report;
    };
    // No stop is broadcast here; the flag alone has to end the survey. Modules is step 7 when all
    // are on, so Users comes as 8; with only_modules it is step 3 and Memory Scans follows as 4.
    const std::vector<Case> cases = {
        {std::nullopt, "8 Users"},
        {options_with({&S::only_modules}), "4 Memory Scans"},
        // Nothing after Modules: the end of the survey returns it.
        {options_with({&S::only_modules, &S::no_memscan, &S::no_extensions}), "3 Modules"},
    };
    EmptyHost host;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.last_report);
        NodeHub hub;
        auto context = linked_context(hub, host, driver_config(c.options));
        Recorder recorder;
        auto collectors = recorder.collectors([](const std::string& name, SurveyContext& ctx) {
            if (name == "modules") ctx.stop_pending = true;
        });
        EXPECT_THAT(agent::survey::run_inspections(context, collectors), IsErrWith(kStop));
        const auto sent = reports(hub);
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back(), c.last_report);
        // The flag is used up once the survey has ended on it, so it cannot end a later run with
        // the same context.
        EXPECT_FALSE(context.stop_pending);
        EXPECT_FALSE(context.survey.info.endTime.has_value());
    }
}

TEST(SurveyDriver, ALinkWhoseMainLoopIsGoneEndsTheSurveyWithTheSignalError) {
    EmptyHost host;
    // In an optional so that the hub can be destroyed while the context still holds its link.
    std::optional<NodeHub> hub(std::in_place);
    auto context = linked_context(*hub, host, driver_config());
    hub.reset();
    Recorder recorder;
    EXPECT_THAT(agent::survey::run_inspections(context, recorder.collectors()),
                IsErrWith("Could not communicate between workers: sending on a closed channel"));
    // The survey fails on its first report, the total, before it enters a step.
    EXPECT_EQ(context.step, 0u);
    EXPECT_THAT(recorder.calls, ElementsAre());
}

TEST(SurveyDriver, PollStoresEachExtensionListReadsOnPastOtherSignalsAndStopsAtStop) {
    EmptyHost host;
    NodeHub hub;
    auto context = linked_context(hub, host, driver_config());
    CaptureLog log;
    // One poll takes what is waiting: it stores the list, logs the dummy and goes on, and returns
    // only when the queue is empty or a stop is read.
    send_extensions(hub, one_extension("first", "return 1"));
    agent::flow::broadcast_signal(hub, WorkerSignal::dummy());
    ASSERT_THAT(agent::survey::poll_main_signals(context), IsOk());
    ASSERT_TRUE(context.extensions.has_value());
    EXPECT_EQ(context.extensions->size(), 1u);
    EXPECT_TRUE(log.contains(Level::Debug, "Loaded 1 extensions from the server"));
    EXPECT_TRUE(log.contains(Level::Trace, "Received unexpected signal: Dummy"));

    // A later list replaces the earlier one, a bad one with an empty list.
    send_extensions(hub, "not json");
    // Three signals then wait in this order: a bad list, the stop, a good list. The next poll
    // takes the first two, which is why the list is empty at that point and not one long.
    agent::flow::broadcast_signal(hub, WorkerSignal::stop());
    send_extensions(hub, one_extension("after the stop", "return 1"));
    EXPECT_THAT(agent::survey::poll_main_signals(context), IsErrWith(kStop));
    ASSERT_TRUE(context.extensions.has_value());
    EXPECT_TRUE(context.extensions->empty());
    EXPECT_TRUE(log.contains(Level::Debug, "Loaded 0 extensions from the server"));
    // The signal after the stop waits for the next poll.
    ASSERT_THAT(agent::survey::poll_main_signals(context), IsOk());
    EXPECT_EQ(context.extensions->size(), 1u);
}

TEST(SurveyDriver, ABadExtensionPayloadGivesAnEmptyList) {
    // One bad part spoils the whole payload: the entry 5 and the id that is an array each cost the
    // valid "a" beside them. The hundred thousand open brackets check that deep nesting ends in an
    // empty list and not in an exhausted stack.
    const std::vector<std::optional<std::string>> payloads = {
        std::nullopt,
        "not json",
        std::string(100'000, '['),
        R"({"extensions": {}})",
        R"({"extensions": null})",
        R"([{"extensions": []}])",
        R"({"extensions": [{"id": "a", "body": "return 1"}, 5]})",
        R"({"extensions": [{"id": "a"}, {"id": ["not", "a", "text"]}]})",
        // Of a repeated key the last counts.
        R"({"extensions": [{"id": "a"}], "extensions": {}})",
    };
    for (const auto& payload : payloads) {
        SCOPED_TRACE(payload.value_or("<none>").substr(0, 60));
        EXPECT_THAT(agent::survey::read_loaded_extensions(payload), ElementsAre());
    }
}

TEST(SurveyDriver, EveryDefinitionTakesThePayloadsGlobals) {
    // A definition comes as an object or as an array by position; in the array the third place is
    // the name. "own" disappears from the first one, because the payload's globals replace the
    // extension's own and are not merged with them.
    const auto read = agent::survey::read_loaded_extensions(
        R"({"extensions": [{"id": "a", "globals": {"own": 1}}, ["b", null, "named", null, null, null, null]],)"
        R"( "globalVariables": {"site": "x"}})");
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].id, std::optional<std::string>("a"));
    EXPECT_EQ(read[1].name, std::optional<std::string>("named"));
    for (const auto& definition : read) EXPECT_EQ(definition.globals, nlohmann::json({{"site", "x"}}));

    const auto without = agent::survey::read_loaded_extensions(R"({"extensions": [{"id": "a", "globals": {"own": 1}}]})");
    ASSERT_EQ(without.size(), 1u);
    // Without "globalVariables" the globals are set to a JSON null, which is different from an
    // unset optional; the extension's own globals are lost here too.
    EXPECT_EQ(without[0].globals, std::optional<nlohmann::json>(nlohmann::json(nullptr)));

    // Both keys appear twice and the later value wins, so the malformed first "extensions" and the
    // first globals of 1 have no effect.
    const auto repeated = agent::survey::read_loaded_extensions(
        R"({"extensions": {}, "extensions": [{"id": "a"}], "globalVariables": 1, "globalVariables": {"k": 2}})");
    ASSERT_EQ(repeated.size(), 1u);
    EXPECT_EQ(repeated[0].globals, nlohmann::json({{"k", 2}}));
}

TEST(SurveyDriver, TheWaitForTheServersListLastsAtMost120SecondsAndEndsWhenItArrives) {
    EmptyHost host;
    {
        // The fake clock records the sleeps in place of waiting, so the 120 seconds pass at once.
        support::testing::FakeClock clock;
        NodeHub hub;
        auto context = linked_context(hub, host, driver_config(options_with({&SurveyOptions::only_extensions})));
        ASSERT_THAT(agent::survey::run_inspections(context, StepCollectors{}), IsOk());
        // One sleep of 1 second per look for the list. After 120 the survey goes on without one:
        // the run succeeds and `extensions` stays unset.
        EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::nanoseconds>(120, 1s));
        EXPECT_FALSE(context.extensions.has_value());
    }
    {
        support::testing::FakeClock clock;
        NodeHub hub;
        auto context = linked_context(hub, host, driver_config(options_with({&SurveyOptions::only_extensions})));
        int slept = 0;
        clock.set_on_sleep([&](std::chrono::nanoseconds) {
            // The list arrives during the fifth sleep, so the next look finds it and there is no
            // sixth. An empty list is an answer too and ends the wait.
            if (++slept == 5) send_extensions(hub, R"({"extensions": []})");
        });
        ASSERT_THAT(agent::survey::run_inspections(context, StepCollectors{}), IsOk());
        EXPECT_EQ(clock.sleeps().size(), 5u);
    }
    {
        // A list read during an earlier step: no wait at all.
        support::testing::FakeClock clock;
        NodeHub hub;
        auto context = linked_context(hub, host, driver_config());
        Recorder recorder;
        auto collectors = recorder.collectors([&](const std::string& name, SurveyContext&) {
            // The steps after Processes poll the link and take the list in, so it is stored before
            // Custom Extensions begins.
            if (name == "processes") send_extensions(hub, R"({"extensions": []})");
        });
        ASSERT_THAT(agent::survey::run_inspections(context, collectors), IsOk());
        EXPECT_THAT(clock.sleeps(), ElementsAre());
    }
    {
        // A stop during the wait ends the survey.
        support::testing::FakeClock clock;
        NodeHub hub;
        auto context = linked_context(hub, host, driver_config(options_with({&SurveyOptions::only_extensions})));
        // Sent at the first sleep; the look after it ends the survey, hence the single sleep.
        clock.set_on_sleep([&](std::chrono::nanoseconds) { agent::flow::broadcast_signal(hub, WorkerSignal::stop()); });
        EXPECT_THAT(agent::survey::run_inspections(context, StepCollectors{}), IsErrWith(kStop));
        EXPECT_EQ(clock.sleeps().size(), 1u);
    }
}

TEST(SurveyDriver, ExtensionMessagesBecomeStepNamesInOrderAndTheResultIsKept) {
    EmptyHost host;
    NodeHub hub;
    auto context = linked_context(hub, host, driver_config(options_with({&SurveyOptions::only_extensions})));
    context.survey.info.scanId = "scan-7";
    // The script does nothing but send three messages; each becomes a step name of its own,
    // without a new step number.
    send_extensions(hub, one_extension("talker", R"(zorv.message("one") zorv.message("two") zorv.message("three"))"));
    ASSERT_THAT(agent::survey::run_inspections(context, StepCollectors{}), IsOk());
    EXPECT_THAT(reports(hub), ElementsAre("total 2", "1 Host Information", "2 Custom Extensions", "name one",
                                          "name two", "name three", "name All checks completed"));
    ASSERT_EQ(context.survey.extension_results.size(), 1u);
    // A script that only sends messages still leaves a result, which carries the id from the
    // payload.
    EXPECT_TRUE(context.survey.extension_results[0].success);
    EXPECT_EQ(context.survey.extension_results[0].id, std::optional<std::string>("e-1"));
}

TEST(SurveyDriver, AnExtensionPastItsRunTimeIsAbandonedStoppedAndItsResultLost) {
    EmptyHost host;
    struct Case {
        const char* script;
        std::uint64_t max_run_time;
        // The fake clock moves 100 ms a pass while the script runs for real;
        // the real one has always moved past 0 at the first check.
        bool fake_clock;
    };
    // A limit of 0 on the real clock is passed at once, while the loop is still counting. The
    // endless loop uses the fake clock, which gets past the 1 second limit without the test
    // waiting that long.
    for (const auto& c : {Case{R"(for i = 1, 1000000 do end zorv.message("lost"))", 0, false},
                          Case{"while true do end", 1, true}}) {
        SCOPED_TRACE(c.script);
        CaptureLog log;
        NodeHub hub;
        auto options = options_with({&SurveyOptions::only_extensions});
        options.max_extension_run_time = c.max_run_time;
        auto config = driver_config(options);
        config.options.max_extension_run_time = 3600;  // the survey's own limit wins
        auto context = linked_context(hub, host, config);
        send_extensions(hub, one_extension("slow", c.script));
        {
            std::optional<support::testing::FakeClock> clock;
            if (c.fake_clock) {
                clock.emplace();
                // Each fake sleep also pauses 20 ms for real, so the extension's thread gets to
                // run; eleven passes take some 220 ms.
                clock->set_on_sleep([](std::chrono::nanoseconds) { std::this_thread::sleep_for(20ms); });
            }
            ASSERT_THAT(agent::survey::run_inspections(context, StepCollectors{}), IsOk());
            // Abandoned only when strictly past the limit: at 1.1 s, not 1 s.
            if (clock) {
                // After ten passes the clock stands at exactly 1.0 s, which is not yet past the
                // limit; the eleventh brings 1.1 s.
                EXPECT_EQ(clock->sleeps(), std::vector<std::chrono::nanoseconds>(11, 100ms));
            }
        }
        EXPECT_TRUE(log.contains(Level::Warn, "Extension slow has exceeded the maximum runtime, not waiting any longer"));
        EXPECT_TRUE(context.survey.extension_results.empty());
        EXPECT_THAT(reports(hub), ElementsAre("total 2", "1 Host Information", "2 Custom Extensions",
                                              "name All checks completed"));
        // The thread ends (the endless loop by the stop) and its result finds
        // no one to take it. A short script on a busy machine may have sent
        // before the survey let go of the channel.
        const bool ended =
            wait_for_log(log, Level::Error, "Unable to save extension results: sending on a closed channel", 20s);
        // Only the endless loop can be held to this, as it cannot have finished with a result
        // before it was abandoned.
        if (c.fake_clock) {
            EXPECT_TRUE(ended);
        }
    }
}

TEST(SurveyDriver, LocalExtensionsRunFromADirectoryWithoutDescent) {
    EmptyHost host;
    TempDir dir;
    dir.write("extensions/a.lua", R"(zorv.out("from a"))");
    dir.write("extensions/b.lua", R"(zorv.out("from b"))");
    dir.write("extensions/nested/c.lua", R"(zorv.out("from c"))");
    dir.write("globals.json", R"({"k": "file", "only-file": 1})");
    dir.write("args.json", R"({"a": 1})");
    auto config = driver_config();
    config.options.extension = dir / "extensions";
    config.options.extension_globals = dir / "globals.json";
    // Globals from file and text combine key by key, and the text wins: "k" becomes "text" while
    // "only-file" stays from the file.
    config.options.extension_globals_json = R"({"k": "text"})";
    // No such file, so an error is logged and the arguments come from the text alone.
    config.options.extension_args = dir / "missing.json";
    config.options.extension_args_json = R"({"b": 2})";
    SurveyContext context(config, std::nullopt, std::nullopt, host.root());
    CaptureLog log;
    {
        // What the scripts write is theirs; the results are checked below.
        support::testing::StdoutCapture quiet(dir / "stdout.txt");
        ASSERT_THAT(agent::survey::run_inspections(context, StepCollectors{}), IsOk());
    }

    // A sorted multiset, because the order in which a directory lists its files is not fixed.
    std::multiset<std::string> outputs;
    for (const auto& result : context.survey.extension_results) {
        for (const auto& entry : result.output) outputs.insert(entry.entry);
    }
    EXPECT_THAT(outputs, ElementsAre("from a", "from b"));
    // The sources combine, the failing one counts as absent.
    EXPECT_TRUE(log.contains(Level::Error, "Cannot load argument variables: No such file or directory (os error 2)"));
    ASSERT_TRUE(context.extensions.has_value());
    ASSERT_EQ(context.extensions->size(), 2u);
    for (const auto& definition : *context.extensions) {
        EXPECT_EQ(definition.globals, nlohmann::json({{"k", "text"}, {"only-file", 1}}));
        EXPECT_EQ(definition.args, nlohmann::json({{"b", 2}}));
    }
}

TEST(SurveyDriver, ALocalSourceThatFailsIsLoggedAndNoLocalExtensionRunsAfterABadFile) {
    EmptyHost host;
    TempDir dir;
    dir.write("extensions/a.lua", R"(zorv.out("from a"))");
    // Opening this FIFO for reading would block the survey. It is rejected as not a regular file,
    // and that drops a.lua too, so the list stays unset and no script runs.
    ASSERT_EQ(::mkfifo((dir / "extensions/pipe").c_str(), 0600), 0);
    auto config = driver_config();
    config.options.extension = dir / "extensions";
    config.options.extension_globals_json = "{not json";
    config.options.extension_args_json = "[1,";
    // Reading a directory as a file fails, which gives the globals two failing sources, each
    // logged with its own message.
    config.options.extension_globals = dir / "extensions";  // a directory
    SurveyContext context(config, std::nullopt, std::nullopt, host.root());
    CaptureLog log;
    ASSERT_THAT(agent::survey::run_inspections(context, StepCollectors{}), IsOk());
    EXPECT_TRUE(context.survey.extension_results.empty());
    EXPECT_FALSE(context.extensions.has_value());
    const auto records = log.records();
    // Only the start is compared, since the rest is the detail of the particular failure.
    const auto logged = [&](Level level, std::string_view start) {
        return std::ranges::any_of(records, [&](const auto& r) { return r.level == level && r.message.starts_with(start); });
    };
    EXPECT_TRUE(logged(Level::Error, "Cannot load global variables: "));
    EXPECT_TRUE(logged(Level::Error, "Cannot load global variables from command line: "));
    EXPECT_TRUE(logged(Level::Error, "Cannot load argument variables from command line: "));
    EXPECT_TRUE(log.contains(Level::Warn, "Not a regular file"));

    auto missing = driver_config();
    missing.options.extension = dir / "nowhere";
    // A second survey in the same log; the missing directory costs a warning, and the run still
    // succeeds.
    SurveyContext none(missing, std::nullopt, std::nullopt, host.root());
    ASSERT_THAT(agent::survey::run_inspections(none, StepCollectors{}), IsOk());
    EXPECT_TRUE(log.contains(Level::Warn, "Path to extensions does not exist"));
}

TEST(SurveyDriver, AddedItemsGetTheirIdentifiersAndKeepArrivalOrder) {
    using agent_types::survey::artifact::SurveyArtifact;
    using agent_types::survey::autostart::SurveyAutoStart;
    std::vector<agent_types::extensions::addition::ExtensionResult> results(2);
    SurveyArtifact first;
    first.entry.path = "/tmp/first";
    // An identifier that came with the item must not be kept; the check for 40 characters below
    // would fail on these five.
    first.itemId = "stale";
    SurveyArtifact second;
    second.entry.path = "/tmp/second";
    SurveyAutoStart autostart;
    autostart.entry.path = "/etc/cron.d/x";
    // One result may mix kinds: the artifact and the autostart go to their own lists. `second`
    // comes from the next result and so ends up behind `first`.
    results[0].additions = {first, autostart};
    results[1].additions = {second};
    agent::survey::SurveyData survey;
    survey.artifacts.emplace_back();  // found by the steps: stays first, untouched
    agent::survey::add_extension_items(survey, results);
    ASSERT_EQ(survey.artifacts.size(), 3u);
    ASSERT_EQ(survey.autostarts.size(), 1u);
    // Items the steps found are left alone, so the one without an identifier stays without it.
    EXPECT_FALSE(survey.artifacts[0].itemId.has_value());
    EXPECT_EQ(survey.artifacts[1].entry.path, std::filesystem::path("/tmp/first"));
    EXPECT_EQ(survey.artifacts[2].entry.path, std::filesystem::path("/tmp/second"));
    for (std::size_t i = 1; i < 3; ++i) {
        ASSERT_TRUE(survey.artifacts[i].itemId.has_value());
        ASSERT_TRUE(survey.artifacts[i].instanceId.has_value());
        EXPECT_EQ(survey.artifacts[i].itemId->size(), 40u) << *survey.artifacts[i].itemId;
    }
    // The two artifacts differ in their path, so they have to differ in identifier.
    EXPECT_NE(survey.artifacts[1].itemId, survey.artifacts[2].itemId);
    ASSERT_TRUE(survey.autostarts[0].itemId.has_value());
    EXPECT_TRUE(survey.autostarts[0].instanceId.has_value());
}

}  // namespace
