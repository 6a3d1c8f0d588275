// The Modules step over fixture /proc/<pid>/maps files: one item per shared
// object across the survey, the sub-step reports and a Stop read meanwhile.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/errors.hpp"
#include "agent/flow/nodes.hpp"
#include "agent/survey/steps.hpp"
#include "agent_types/signals.hpp"
#include "multi_hasher/multi_hasher.hpp"
#include "platforms/linux/tests/proc_fixture.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/testing/test_support.hpp"

namespace agent::survey {
namespace {

namespace fs = std::filesystem;
using agent_types::signals::InspectionEvent;
using agent_types::signals::WorkerSignal;
using agent_types::survey::module::SurveyModule;
using agent_types::survey::process::SurveyProcess;
using support::log::Level;
using support::testing::CaptureLog;
using support::testing::IsErrWith;
using support::testing::IsOk;
using support::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A maps line of a file mapping.
std::string module_maps_line(const std::string& path) { return "7f0000000000-7f0000001000 r-xp 00000000 08:01 42 " + path + "\n"; }

// Whether a line at `level` begins with `prefix`.
bool module_log_starts_with(const CaptureLog& log, Level level, std::string_view prefix) {
    // An empty prefix matches any message, which turns the helper into a test for whether anything
    // was logged at that level.
    for (const auto& r : log.records()) {
        if (r.level == level && r.message.starts_with(prefix)) return true;
    }
    return false;
}

support::UtcTime module_started_at(std::int64_t seconds) { return support::UtcTime::from_unix(seconds, 0); }

class ModuleStep : public ::testing::Test {
protected:
    // Most tests here map libraries that do not exist on disk and look at grouping, order and
    // signals. The test that checks a digest turns this option off again.
    ModuleStep() { context.config.options.no_intense_io = true; }

    // A surveyed process (with an executable path unless `path` is empty)
    // and its maps file when `maps` is given.
    void add_process(std::uint32_t pid, std::optional<std::string> maps, std::optional<support::UtcTime> started,
                     std::string path = "/usr/bin/app") {
        SurveyProcess process;
        process.process.pid = pid;
        // Leaves the path unset instead of storing an empty one, since the step tells the two
        // kinds of process apart by it.
        if (!path.empty()) process.process.path = fs::path(path);
        process.process.started = started;
        context.survey.processes.push_back(std::move(process));
        // The /proc entry is made even when `maps` is absent. Such a process exists but its maps
        // cannot be read, as if it had ended between listing and this step.
        proc_testing::add_proc(tmp, std::to_string(pid), proc_testing::FakeProc{.maps = std::move(maps)});
    }

    std::vector<std::string> module_paths() const {
        std::vector<std::string> paths;
        // Compares raw path bytes, so names that are not valid UTF-8 come through unchanged. The
        // path must be set, as it is dereferenced without a check.
        for (const auto& module : context.survey.modules) paths.push_back(module.entry.path->native());
        return paths;
    }

    TempDir tmp;
    // Needs `tmp` to be declared before it, since the root prefix is read from it during
    // construction. No database handle is given.
    SurveyContext context{config::AgentConfig{}, std::nullopt, std::nullopt, support::HostRoot{.prefix = tmp.path()}};
};

TEST_F(ModuleStep, ALibraryMappedByFortyProcessesIsOneItemBuiltForTheFirst) {
    // Digests are wanted here, so the library is a real file and the maps lines carry its full
    // path.
    context.config.options.no_intense_io = false;
    tmp.write("lib/libc.so.6", "not really libc");
    const std::string libc = (tmp / "lib/libc.so.6").native();
    // List order is not pid order, and the first process did not start first.
    std::map<std::uint32_t, std::optional<support::UtcTime>> want_times;
    for (std::uint32_t i = 0; i < 40; ++i) {
        // Pids fall from 2000 to 2000 - 39 * 7 = 1727 while the list goes forward, so a result in
        // pid order cannot be mistaken for list order.
        const std::uint32_t pid = 2000 - i * 7;
        // Start times fall by one second per process, so the first listed is the latest to start.
        // The sixth, pid 1965, has no start time and must still be recorded with an empty one.
        const auto started = i == 5 ? std::nullopt : std::optional(module_started_at(1'700'000'000 - i));
        // The library appears twice in each maps file, as real ones list a library once per
        // segment. The pid must nevertheless be counted once.
        add_process(pid, module_maps_line(libc) + module_maps_line(libc), started);
        want_times.emplace(pid, started);
    }
    // Without an executable path the process is passed over.
    add_process(99, module_maps_line(libc), module_started_at(1), "");

    collect_modules(context);

    ASSERT_EQ(context.survey.modules.size(), 1u);
    const SurveyModule& module = context.survey.modules[0];
    EXPECT_EQ(module.entry.path, fs::path(libc));
    // The entry is taken from the first process in the list, although 2000 is the highest pid and
    // its start time the latest.
    EXPECT_EQ(module.entry.pid, 2000u);
    EXPECT_EQ(module.entry.eventTime, module_started_at(1'700'000'000));
    // A std::map is walked by rising key, so the expected pids run from 1727 up to 2000, the
    // reverse of list order.
    std::vector<std::uint32_t> want_pids;
    for (const auto& [pid, started] : want_times) want_pids.push_back(pid);
    EXPECT_THAT(module.pids, ElementsAreArray(want_pids));
    EXPECT_EQ(module.start_times, want_times);
    EXPECT_EQ(module.hashes.sha256, multi_hasher::sha256_hex("not really libc"));
    EXPECT_TRUE(module.itemId.has_value());
}

TEST_F(ModuleStep, MapsLinesGiveModulesByTheirPathText) {
    // Seven lines give four modules. "plugin.sox" counts because ".so" occurs inside its name, and
    // the "(deleted)" suffix and the non-UTF-8 directory stay part of the path. "bash", the line
    // without a path and "[vdso]" contain no ".so" and are dropped.
    add_process(10,
                module_maps_line("/opt/app/plugin.sox") + module_maps_line("/usr/bin/bash") +
                    module_maps_line("/usr/lib/libgone.so.1 (deleted)") + module_maps_line("/opt/\xff\xfe/libodd.so") +
                    "7f0000002000-7f0000003000 rw-p 00000000 00:00 0\n" + module_maps_line("[vdso]") +
                    module_maps_line("/usr/lib/libz.so.1"),
                module_started_at(5));

    collect_modules(context);

    // Sorted by path component: "/opt/\xff\xfe" after "/opt/app".
    EXPECT_THAT(module_paths(), ElementsAre("/opt/app/plugin.sox", "/opt/\xff\xfe/libodd.so",
                                            "/usr/lib/libgone.so.1 (deleted)", "/usr/lib/libz.so.1"));
}

TEST_F(ModuleStep, PathsAreKeyedAndOrderedComponentByComponent) {
    // As text "/opt/a-b" sorts before "/opt/a/"; as paths "a" comes before "a-b".
    add_process(21, module_maps_line("/opt/a-b/libx.so") + module_maps_line("/opt/lib//libq.so"), module_started_at(21));
    // "/opt/lib//libq.so" and "/opt/lib/libq.so" are different strings but equal as paths, so both
    // processes belong to one module.
    add_process(22, module_maps_line("/opt/lib/libq.so") + module_maps_line("/opt/a/libx.so"), module_started_at(22));

    collect_modules(context);

    // The shared library keeps the spelling with the double slash, since the process that listed
    // it that way came first.
    EXPECT_THAT(module_paths(), ElementsAre("/opt/a/libx.so", "/opt/a-b/libx.so", "/opt/lib//libq.so"));
    const SurveyModule& shared = context.survey.modules[2];
    EXPECT_THAT(shared.pids, ElementsAre(21u, 22u));
    // Again the first process supplies the entry, while `pids` and `start_times` gather both.
    EXPECT_EQ(shared.entry.eventTime, module_started_at(21));
    EXPECT_EQ(shared.start_times.size(), 2u);
}

TEST_F(ModuleStep, AProcessWhoseMapsVanishedIsLoggedAndTheNextGoesOn) {
    // Without maps content, reading this process's module list fails. It is placed first to show
    // that the failure does not end the loop.
    add_process(31, std::nullopt, module_started_at(31));
    add_process(32, module_maps_line("/usr/lib/libssl.so.3"), module_started_at(32));
    CaptureLog log(Level::Trace);

    collect_modules(context);

    EXPECT_TRUE(module_log_starts_with(log, Level::Debug, "Unable to list modules for 31: "));
    // With the empty prefix this means no Error line at all: a process that ended meanwhile is an
    // ordinary event.
    EXPECT_FALSE(module_log_starts_with(log, Level::Error, ""));
    EXPECT_THAT(module_paths(), ElementsAre("/usr/lib/libssl.so.3"));
    EXPECT_THAT(context.survey.modules[0].pids, ElementsAre(32u));
}

TEST_F(ModuleStep, AStopReadDuringTheStepIsLoggedKeptAndTheStepFinishes) {
    flow::NodeHub hub;
    // The link has to exist before the broadcast below, so that the Stop is addressed to it and is
    // waiting when the step first reads its signals.
    context.link = flow::new_link(hub.registry());
    add_process(41, module_maps_line("/usr/lib/liba.so"), module_started_at(41));
    add_process(42, module_maps_line("/usr/lib/libb.so"), module_started_at(42));
    flow::broadcast_signal(hub, WorkerSignal::stop());
    CaptureLog log;

    collect_modules(context);

    EXPECT_TRUE(log.contains(Level::Error, "Signal received to stop in-progress inspection"));
    // The Stop is remembered instead of acted on, so both processes still give their modules.
    EXPECT_TRUE(context.stop_pending);
    EXPECT_THAT(module_paths(), ElementsAre("/usr/lib/liba.so", "/usr/lib/libb.so"));
    std::vector<InspectionEvent> reports;
    // Takes what the step sent to the hub. Each process is announced by name in list order, and
    // the second is still announced although a Stop was pending.
    hub.drain([&](WorkerSignal signal) { reports.push_back(signal.inspection_event()); });
    EXPECT_THAT(reports, ElementsAre(InspectionEvent::update_step_name("Modules for 41"),
                                     InspectionEvent::update_step_name("Modules for 42")));
    // The next step's start ends the survey with the kept Stop.
    EXPECT_THAT(begin_step(context, "Users"), IsErrWith("Signal received to stop in-progress inspection"));
}

TEST_F(ModuleStep, AFailedReportIsLoggedAndTheStepGoesOn) {
    {
        // The inner scope destroys the hub while the link lives on in the context, so the reports
        // the step sends have no receiver.
        flow::NodeHub gone;
        context.link = flow::new_link(gone.registry());
    }
    add_process(51, module_maps_line("/usr/lib/liba.so"), module_started_at(51));
    CaptureLog log;

    collect_modules(context);

    EXPECT_TRUE(module_log_starts_with(log, Level::Error, "Could not communicate between workers: "));
    // A failed send must not be taken for a Stop, or the next step would end the survey for a lost
    // report.
    EXPECT_FALSE(context.stop_pending);
    EXPECT_THAT(module_paths(), ElementsAre("/usr/lib/liba.so"));
}

}  // namespace
}  // namespace agent::survey
