// The survey options of a scan job.
#include <string>
#include <vector>

#include "agent/jobs/execute.hpp"

namespace agent::jobs {

agent_types::options::SurveyOptions survey_options_from_scan(const ScanJob& job) {
    if (!job.options) {
        // The survey sub-command's defaults: the job runner's parse of a bare
        // program name, which cannot fail.
        const std::vector<std::string> argv{"agent.exe"};
        return agent_types::options::parse_survey_args(argv).value_or(agent_types::options::SurveyOptions{});
    }
    const ScanOptions& asked = *job.options;
    // A step runs only when its key is true; every "only-" option stays off.
    auto skipped = [](const std::optional<bool>& flag) { return flag != true; };
    agent_types::options::SurveyOptions options;
    options.no_artifacts = skipped(asked.artifact);
    options.no_autostarts = skipped(asked.autostart);
    options.no_connections = skipped(asked.network);
    options.no_drivers = skipped(asked.driver);
    options.no_events = skipped(asked.events);
    options.no_hooks = skipped(asked.hook);
    options.no_installed = skipped(asked.application);
    options.no_memscan = skipped(asked.memory);
    options.no_modules = skipped(asked.module);
    options.no_processes = skipped(asked.process);
    options.no_users = skipped(asked.account);
    options.max_extension_run_time = asked.max_extension_run_time;
    return options;
}

}  // namespace agent::jobs
