// The Drivers and Autostarts steps and the artifact build.
#include <filesystem>
#include <utility>
#include <vector>

#include "agent/survey/argument_files.hpp"
#include "agent/survey/steps.hpp"
#include "agent_types/survey/artifact.hpp"
#include "agent_types/survey/autostart.hpp"
#include "agent_types/survey/driver.hpp"
#include "platforms/linux/autostarts.hpp"
#include "platforms/linux/drivers.hpp"

namespace agent::survey {

namespace {

// Every item a builder gives, in order.
template <class Builder>
auto drain(Builder builder) {
    // A builder must name its item type as `Record` and mark its end with an empty result from
    // next(). A builder with no items gives an empty vector.
    std::vector<typename Builder::Record> items;
    while (auto item = builder.next()) items.push_back(std::move(*item));
    return items;
}

bool no_intense_io(const SurveyContext& context) { return context.config.options.no_intense_io; }

}  // namespace

void collect_drivers(SurveyContext& context) {
    auto entries = linux_survey::drivers::collect_driver_entries(context.root);
    context.survey.drivers = drain(agent_types::survey::driver::build_drivers(
        std::move(entries), no_intense_io(context), context.hash_cache, context.package_verifier.get()));
}

void collect_autostarts(SurveyContext& context) {
    // Cron starts its commands in "/", whatever directory the agent runs in.
    const std::filesystem::path cron_directory("/");
    // The entries stay in a local list because they are used three times: their paths are made
    // absolute, artifact candidates are drawn from them, and the builder then takes them over.
    auto entries = linux_survey::autostarts::collect_autostart_entries(cron_directory, context.root);
    for (auto& entry : entries) {
        // A relative "jobs/run.sh" becomes "/jobs/run.sh"; absolute, empty and missing paths stay
        // as they are.
        if (entry.path && !entry.path->empty() && entry.path->is_relative()) entry.path = cron_directory / *entry.path;
    }

    // Has to run after the paths are fixed and before build_autostarts, which moves the entries
    // away.
    auto candidates = argument_file_entries::autostarts(entries, context.root);
    // Appends, so candidates already in the context are kept for build_artifact_items.
    context.artifact_candidates.insert(context.artifact_candidates.end(), std::make_move_iterator(candidates.begin()),
                                       std::make_move_iterator(candidates.end()));

    context.survey.autostarts = drain(agent_types::survey::autostart::build_autostarts(
        std::move(entries), no_intense_io(context), context.hash_cache, context.package_verifier.get()));
}

// Run this after the steps that add candidates: one added later is not in the list built here. The
// result replaces `survey.artifacts` and does not extend it.
void build_artifact_items(SurveyContext& context) {
    context.survey.artifacts = drain(agent_types::survey::artifact::build_artifacts(
        context.artifact_candidates, no_intense_io(context), context.hash_cache, context.package_verifier.get()));
}

}  // namespace agent::survey
