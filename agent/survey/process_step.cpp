/*
 * Turns the processes the host lists into the survey's process items, and those items into script
 * items. The process pass takes one listing, hands the argument-file candidates found from it to
 * the context, fetches package answers and digests in bulk, and then builds one item per process
 * through the shared hash cache. The script pass reads the process items stored in the context, so
 * it has to run after the process pass.
 */
#include "agent/survey/process_step.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "agent/survey/argument_files.hpp"
#include "agent/survey/steps.hpp"
#include "agent_types/survey/item_builder.hpp"
#include "agent_types/survey/script.hpp"
#include "support/text.hpp"

namespace agent::survey {

namespace {

using agent_types::survey::process::SurveyProcess;
using linux_survey::processes::HostProcess;

}  // namespace

std::optional<SurveyProcess> build_survey_process(HostProcess process, const std::vector<HostProcess>& listed,
                                                  bool no_intense_io, agent_types::survey::HashCache& cache,
                                                  const std::optional<std::monostate>& signature_checker,
                                                  linux_survey::package_manager::PackageVerifier* verifier,
                                                  const support::HostRoot& root) {
    namespace process_items = agent_types::survey::process;
    if (!process.path) return std::nullopt;
    // Whatever event time the listing held is replaced by the start time.
    process.eventTime = process.started;
    if (!process.parentPath) {
        auto parent = std::ranges::find(listed, process.ppid, &HostProcess::pid);
        // A parent that is listed without a path is treated like one not listed: both go to the
        // /proc read.
        if (parent != listed.end() && parent->path) {
            process.parentPath = parent->path;
        } else {
            process.parentPath = linux_survey::processes::read_process_exe_text(process.ppid, root);
        }
    }
    if (!process.processName) {
        // `filename()` returns a temporary, so its text is copied before that is gone.
        // "/usr/bin/cat" gives "cat"; a path ending in a slash gives an empty name, and the
        // process name then stays absent.
        const std::string name = process.path->filename().native();
        if (!name.empty() && support::is_valid_utf8(name)) process.processName = name;
    }
    SurveyProcess item = process_items::replace_process_fields(SurveyProcess::create(),
                                                               process_items::from_process_record(std::move(process)));
    // No file is hashed and no identifier computed here; `collect_processes` calls `compute_ids`
    // on these items later.
    if (no_intense_io) return item;
    process_items::fill_hashes(item, cache, root);
    process_items::fill_file_times(item, root);
    item.compute_item_id();
    item.compute_instance_id();
    item = process_items::fill_signature(signature_checker, std::move(item));
    if (verifier != nullptr) item = process_items::fill_package(*verifier, std::move(item));
    return item;
}

void collect_processes(SurveyContext& context) {
    // One snapshot serves the whole pass, so parent lookups, prefetching and items agree on which
    // processes exist.
    const std::vector<HostProcess> listed = linux_survey::processes::list_processes(context.root);

    auto candidates = argument_file_entries::processes(listed, context.root);
    context.artifact_candidates.insert(context.artifact_candidates.end(), std::make_move_iterator(candidates.begin()),
                                       std::make_move_iterator(candidates.end()));

    const bool no_intense_io = context.config.options.no_intense_io;
    auto* verifier = context.package_verifier.get();
    if (!no_intense_io) {
        // A path appears here once per process that runs it, so two processes of one executable
        // give two equal entries.
        std::vector<std::string> paths;
        for (const HostProcess& process : listed) {
            // A deleted executable is never opened (its item says so).
            if (process.path && !agent_types::survey::deleted_file_reason(*process.path)) {
                paths.push_back(process.path->native());
            }
        }
        // One batched package query for every path before the first answer,
        // and the distinct executables hashed in parallel before the items ask.
        if (verifier != nullptr) {
            agent_types::survey::FileInspector(no_intense_io, context.hash_cache, verifier).prefetch(paths);
        }
        context.hash_cache.hash_all(std::vector<std::filesystem::path>(paths.begin(), paths.end()), context.root);
    }

    std::vector<SurveyProcess> items;
    items.reserve(listed.size());
    // The builder gets its own copy of the process, because `listed` must stay intact for the
    // parent lookups of later ones.
    for (const HostProcess& process : listed) {
        auto item = build_survey_process(process, listed, no_intense_io, context.hash_cache,
                                         context.signature_checker, verifier, context.root);
        if (item) items.push_back(std::move(*item));
    }
    // Covers the items that returned early under `no_intense_io` too.
    for (SurveyProcess& item : items) item.compute_ids();
    context.survey.processes = std::move(items);
}

void build_script_items(SurveyContext& context) {
    std::vector<agent_types::survey::script::ScriptItem> scripts;
    // The scripts are drawn one by one from the sequence over the stored processes, until `next`
    // gives nothing. The new list then replaces the survey's old one.
    auto items = agent_types::survey::script::build_scripts(context.survey.processes);
    while (auto item = items.next()) scripts.push_back(std::move(*item));
    context.survey.scripts = std::move(scripts);
}

}  // namespace agent::survey
