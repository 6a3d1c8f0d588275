#pragma once
// The survey driver: the twelve steps in their fixed order, their switches,
// the Host Information step, the extension phase and the end of a survey.
#include <expected>
#include <functional>
#include <span>
#include <string_view>

#include "agent/survey/context.hpp"
#include "agent_types/extensions/addition.hpp"
#include "support/error.hpp"

namespace agent::survey {

// The steps in the order they run.
enum class SurveyStep {
    HostInformation,
    Processes,
    Drivers,
    ImportantEvents,
    Autostarts,
    Artifacts,
    Modules,
    Users,
    NetworkConnections,
    InstalledApplications,
    MemoryScans,
    CustomExtensions
};

// The text the step's reports carry ("Host Information", ...).
std::string_view step_name(SurveyStep step);

// Whether the step runs. Without survey options every step runs; otherwise a
// step is off as soon as one of its blocking options is set. Host
// Information always runs.
bool step_enabled(const SurveyContext& context, SurveyStep step);

// The collection work the driver calls after each step's start, and the two
// builds at fixed places. The defaults are the functions of steps.hpp; tests
// replace them to act between two steps.
struct StepCollectors {
    std::function<void(SurveyContext&)> processes;
    std::function<void(SurveyContext&)> drivers;
    std::function<void(SurveyContext&)> autostarts;
    std::function<void(SurveyContext&)> artifact_build;
    std::function<void(SurveyContext&)> modules;
    std::function<void(SurveyContext&)> users;
    std::function<void(SurveyContext&)> connections;
    std::function<void(SurveyContext&)> memscans;
    std::function<void(SurveyContext&)> script_build;

    // The functions of steps.hpp.
    static StepCollectors standard();
};

// Runs one survey into `context.survey`. Ends early only with
// `AgentError::signal_error` (a report or a signal read failed) or
// `AgentError::stop_inspection_signal` (the main loop asked to stop); what
// was collected before stays in the context.
[[nodiscard]] std::expected<void, support::BoxedError> run_inspections(SurveyContext& context);
[[nodiscard]] std::expected<void, support::BoxedError> run_inspections(SurveyContext& context,
                                                                       const StepCollectors& collectors);

// Appends the artifacts and autostarts the results added, result by result,
// each with its identifiers computed.
void add_extension_items(SurveyData& survey,
                         std::span<const agent_types::extensions::addition::ExtensionResult> results);

}  // namespace agent::survey
