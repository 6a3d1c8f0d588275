// The Modules step: every surveyed process's mapped shared objects, one item
// per file across the survey.
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/errors.hpp"
#include "agent/survey/steps.hpp"
#include "agent_types/survey/module.hpp"
#include "platforms/linux/modules.hpp"
#include "support/log.hpp"

namespace agent::survey {

namespace {

constexpr const char* kModuleTarget = "agent::survey";

using agent_types::survey::module::ModuleEntry;
using agent_types::survey::module::SurveyModule;

// What one process maps, read before any item is built.
struct Sighting {
    std::uint32_t pid = 0;
    std::optional<support::UtcTime> started;
    linux_survey::modules::ModulePaths paths;
};

// The sub-step report and the signal poll for one process. Neither ends the
// step: an error is logged, and a Stop is kept for the next step's start.
void report_process(SurveyContext& context, std::uint32_t pid) {
    auto polled = update_step_name(context, fmt::format("Modules for {}", pid));
    if (polled) polled = poll_main_signals(context);
    if (polled) return;
    support::log::error(kModuleTarget, "{}", polled.error().display());
    const auto* agent_error = polled.error().downcast<AgentError>();
    if (agent_error != nullptr && agent_error->kind() == AgentError::Kind::StopInspectionSignal) {
        context.stop_pending = true;
    }
}

}  // namespace

void collect_modules(SurveyContext& context) {
    // Every process's maps first, in list order.
    std::vector<Sighting> sightings;
    for (const auto& process : context.survey.processes) {
        if (!process.process.path) continue;
        const std::uint32_t pid = process.process.pid;
        report_process(context, pid);
        sightings.push_back(
            Sighting{pid, process.process.started, linux_survey::modules::mapped_module_paths(pid, context.root)});
    }

    // The first process to map a file builds its item. Paths are keys
    // component by component, so "a/b" and "a//b" are one file.
    std::set<std::filesystem::path> claimed;
    std::vector<ModuleEntry> entries;
    for (const auto& sighting : sightings) {
        auto next = linux_survey::modules::module_entries_next(sighting.paths, sighting.pid);
        while (auto entry = next.next()) {
            if (!claimed.insert(*entry->path).second) continue;
            entry->eventTime = sighting.started;
            entries.push_back(std::move(*entry));
        }
    }
    // One builder over every new file, so the package lookup is asked for
    // the whole step at once.
    std::map<std::filesystem::path, SurveyModule> modules;
    auto builder = agent_types::survey::module::build_modules(std::move(entries), context.config.options.no_intense_io,
                                                              context.hash_cache, context.package_verifier.get());
    while (auto module = builder.next()) {
        std::filesystem::path key = *module->entry.path;
        modules.emplace(std::move(key), std::move(*module));
    }

    for (const auto& sighting : sightings) {
        for (const auto& path : sighting.paths) {
            auto found = modules.find(std::filesystem::path(path));
            if (found == modules.end()) continue;
            found->second.pids.insert(sighting.pid);
            found->second.start_times.emplace(sighting.pid, sighting.started);
        }
    }

    context.survey.modules.clear();
    context.survey.modules.reserve(modules.size());
    for (auto& [key, module] : modules) context.survey.modules.push_back(std::move(module));
}

}  // namespace agent::survey
