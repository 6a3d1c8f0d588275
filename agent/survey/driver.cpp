/*
 * Runs a whole survey: it counts the enabled steps, goes through them in a fixed order, and
 * finishes with the extensions and the end time. The survey options decide which steps run, and
 * each collector writes its findings into the shared context. Some steps build on earlier ones,
 * such as connections on the surveyed processes, so the order matters. An error from beginning a
 * step, from a report or from the wait for extensions ends the run early, while failed tables or
 * extensions are logged and passed over. Extensions run one after another on detached threads that
 * answer through a channel.
 */
#include "agent/survey/driver.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/api/json_reply.hpp"
#include "agent/api/local_ip.hpp"
#include "agent/errors.hpp"
#include "agent/extensions/extension_run.hpp"
#include "agent/extensions/load.hpp"
#include "agent/survey/extension_thread.hpp"
#include "agent/survey/steps.hpp"
#include "agent_types/db/client.hpp"
#include "agent_types/options.hpp"
#include "agent_types/signals.hpp"
#include "platforms/linux/os_description.hpp"
#include "platforms/linux/package_manager.hpp"
#include "support/channel.hpp"
#include "support/host.hpp"
#include "support/log.hpp"
#include "support/time.hpp"

namespace agent::survey {

namespace {

constexpr const char* kDriverTarget = "agent::survey";
// Used for messages about the local extension sources, which are logged under this target although
// the code is here.
constexpr const char* kExtensionLoadTarget = "agent::extensions::load";
constexpr std::string_view kSurveyVersion = "2.2.1";
constexpr std::string_view kAllChecksCompleted = "All checks completed";

using agent_types::extensions::addition::ExtensionResult;
using agent_types::options::SurveyOptions;
using agent_types::signals::InspectionEvent;
using Flag = bool SurveyOptions::*;

// other_only_set searches this table, so an "only" option missing from it would not switch off the
// other steps.
constexpr std::array<Flag, 12> kOnlyOptions = {
    &SurveyOptions::only_applications, &SurveyOptions::only_artifacts, &SurveyOptions::only_autostarts,
    &SurveyOptions::only_connections,  &SurveyOptions::only_drivers,   &SurveyOptions::only_events,
    &SurveyOptions::only_memscan,      &SurveyOptions::only_modules,   &SurveyOptions::only_processes,
    &SurveyOptions::only_users,        &SurveyOptions::only_host_info, &SurveyOptions::only_extensions,
};

bool any_set(const SurveyOptions& options, std::initializer_list<Flag> flags) {
    return std::ranges::any_of(flags, [&](Flag flag) { return options.*flag; });
}

// Some "only" option other than `own` is set.
bool other_only_set(const SurveyOptions& options, Flag own) {
    // The step's own option is left out of the search: with only_users alone, Users finds nothing
    // and runs, while Drivers finds only_users and is blocked.
    return std::ranges::any_of(kOnlyOptions, [&](Flag flag) { return flag != own && options.*flag; });
}

// Decides from the options alone, without looking at the context, so the count made at the start
// and the later checks agree as long as the options stay unchanged.
bool blocked(const SurveyOptions& o, SurveyStep step) {
    using S = SurveyOptions;
    switch (step) {
        // The host is part of every survey; no option turns this step off.
        case SurveyStep::HostInformation: return false;
        case SurveyStep::Processes:
            // Written out because four "only" options must leave this step on: only_processes,
            // only_connections, only_modules and only_memscan. With only_connections, for example,
            // collect_connections ties each socket to a surveyed process and would drop all of
            // them if none had been surveyed.
            return any_set(o, {&S::no_processes, &S::only_applications, &S::only_artifacts, &S::only_autostarts,
                               &S::only_drivers, &S::only_events, &S::only_extensions, &S::only_host_info,
                               &S::only_users});
        case SurveyStep::Drivers: return o.no_drivers || other_only_set(o, &S::only_drivers);
        case SurveyStep::ImportantEvents: return o.no_events || other_only_set(o, &S::only_events);
        case SurveyStep::Autostarts: return o.no_autostarts || other_only_set(o, &S::only_autostarts);
        case SurveyStep::Artifacts: return o.no_artifacts || other_only_set(o, &S::only_artifacts);
        // Turning off Processes turns off Modules too, even when no_modules is not set.
        case SurveyStep::Modules: return o.no_modules || o.no_processes || other_only_set(o, &S::only_modules);
        case SurveyStep::Users: return o.no_users || other_only_set(o, &S::only_users);
        case SurveyStep::NetworkConnections: return o.no_connections || other_only_set(o, &S::only_connections);
        case SurveyStep::InstalledApplications: return o.no_installed || other_only_set(o, &S::only_applications);
        case SurveyStep::MemoryScans:
            // Written out instead of using other_only_set because only_modules, like only_memscan,
            // does not block this step.
            return any_set(o, {&S::no_memscan, &S::only_applications, &S::only_artifacts, &S::only_autostarts,
                               &S::only_connections, &S::only_drivers, &S::only_events, &S::only_extensions,
                               &S::only_host_info, &S::only_processes, &S::only_users});
        // No "only" option blocks this step; with only_users, for example, the extensions still
        // run.
        case SurveyStep::CustomExtensions: return o.no_extensions;
    }
    return false;
}

// Used for counting the enabled steps; the running order is set in run_inspections. A step added
// there must be added here as well, or the announced total would fall short of the step numbers.
constexpr std::array<SurveyStep, 12> kSteps = {
    SurveyStep::HostInformation, SurveyStep::Processes,          SurveyStep::Drivers,
    SurveyStep::ImportantEvents, SurveyStep::Autostarts,         SurveyStep::Artifacts,
    SurveyStep::Modules,         SurveyStep::Users,              SurveyStep::NetworkConnections,
    SurveyStep::InstalledApplications, SurveyStep::MemoryScans, SurveyStep::CustomExtensions,
};

void host_information(SurveyContext& context) {
    auto host = linux_survey::os_description(context.root);
    // The address lookup and the full host name depend on a configured server URL; without one the
    // host keeps what was read from the system.
    if (auto url = context.config.api_url()) {
        api::local_ip_for_url(*url, host, context.root);
        host.set_fqdn_hostname();
    }
    host.agentId = context.config.agent_id;
    context.survey.host = std::move(host);
}

// Waits for the server's list: only with a link, only while none arrived,
// and until 120 whole seconds have passed.
std::expected<void, support::BoxedError> wait_for_server_extensions(SurveyContext& context) {
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    // A monotonic clock keeps the limit steady when the system time is changed during the wait.
    const auto start = support::monotonic_now();
    // The cast drops fractions: at 119.9 seconds the count is 119, so one more round with its
    // one-second sleep follows, and the wait can last almost 121 seconds. A list that arrived
    // during an earlier step means no wait at all.
    while (context.link && !context.extensions && duration_cast<seconds>(support::monotonic_now() - start).count() <= 119) {
        support::log::trace(kDriverTarget, "Waiting for extensions from server");
        support::sleep_for(seconds(1));
        // Polling is what stores the list and so ends the loop. A stop or a closed channel leaves
        // here as an error, whereas running out of time is a success and the survey goes on
        // without a server list.
        if (auto polled = poll_main_signals(context); !polled) return polled;
    }
    return {};
}

// One of the four local sources of globals and arguments; a failure is
// logged and counts as absent.
template <class Read>
std::optional<nlohmann::json> read_source(bool given, Read&& read, std::string_view what) {
    // `read` is not called for a source that was not given. The callers rely on this, because
    // their lambdas dereference the optional option.
    if (!given) return std::nullopt;
    auto value = read();
    if (!value) {
        support::log::error(kExtensionLoadTarget, "{}: {}", what, value.error().display());
        return std::nullopt;
    }
    return std::move(*value);
}

// The definitions at `path`: one file, or each entry of a directory that is
// not itself a directory (no descent).
std::expected<std::vector<ExtensionDefinition>, support::BoxedError> load_extension_path(
    const std::filesystem::path& path) {
    auto status = support::stat_path(path);
    if (!status) return std::unexpected(support::BoxedError::message("Path to extensions does not exist"));
    std::vector<ExtensionDefinition> definitions;
    if (!S_ISDIR(status->st_mode)) {
        auto definition = ExtensionDefinition::from_file(path);
        // One file that cannot be read fails the whole load, and the definitions read before it
        // are discarded with it.
        if (!definition) return std::unexpected(definition.error());
        definitions.push_back(std::move(*definition));
        return definitions;
    }
    std::error_code ec;
    std::filesystem::directory_iterator it(path, ec);
    if (ec) return std::unexpected(support::BoxedError(support::IoError::from_errno(ec.value())));
    // Entries come in the order the directory yields them, which is not sorted, so the extensions
    // of a directory have no fixed running order.
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        // A separate error code keeps a failed type check apart from the iteration. An entry whose
        // type cannot be read counts as no directory and is tried as a file.
        std::error_code kind_ec;
        if (it->is_directory(kind_ec)) continue;
        auto definition = ExtensionDefinition::from_file(it->path());
        if (!definition) return std::unexpected(definition.error());
        definitions.push_back(std::move(*definition));
    }
    return definitions;
}

void load_local_extensions(SurveyContext& context) {
    const auto& options = context.config.options;
    // Globals and arguments given without an extension path are not read, and a list from the
    // server stays as it is.
    if (!options.extension) {
        support::log::debug(kExtensionLoadTarget, "No local extensions defined");
        return;
    }
    using extensions::load::read_json_file;
    auto globals_file = read_source(
        options.extension_globals.has_value(), [&] { return read_json_file(*options.extension_globals); },
        "Cannot load global variables");
    auto globals_text = read_source(
        options.extension_globals_json.has_value(), [&] { return api::read_json_reply(*options.extension_globals_json); },
        "Cannot load global variables from command line");
    auto args_file = read_source(
        options.extension_args.has_value(), [&] { return read_json_file(*options.extension_args); },
        "Cannot load argument variables");
    auto args_text = read_source(
        options.extension_args_json.has_value(), [&] { return api::read_json_reply(*options.extension_args_json); },
        "Cannot load argument variables from command line");
    // File and command line are merged, once for globals and once for arguments. A source that
    // failed to load is absent here, so the other one still counts.
    const auto globals = extensions::merge_values(globals_file, globals_text);
    const auto arguments = extensions::merge_values(args_file, args_text);

    auto loaded = load_extension_path(*options.extension);
    if (!loaded) {
        // A bad local path costs the local extensions only; those from the server stay in the list
        // and still run.
        support::log::warn(kDriverTarget, "{}", loaded.error().display());
        return;
    }
    // Local definitions are added behind the server's, so both run. The list is created even when
    // the directory held no files, which makes it present but empty.
    if (!context.extensions) context.extensions.emplace();
    for (auto& definition : *loaded) {
        // Every local definition gets the same arguments and globals, in place of any it had.
        // Server definitions already in the list are not touched.
        definition.args = arguments;
        definition.globals = globals;
        context.extensions->push_back(std::move(definition));
    }
}

// The survey's own limit goes before the general one, and the built-in default comes last: with
// 600 in the survey options and 900 in the general ones, the result is 600. A value of 0 counts as
// set.
std::uint64_t max_run_time_seconds(const SurveyContext& context) {
    const auto& options = context.config.options;
    if (options.survey && options.survey->max_extension_run_time) return *options.survey->max_extension_run_time;
    if (options.max_extension_run_time) return *options.max_extension_run_time;
    return extensions::DEFAULT_MAX_RUN_TIME;
}

// Starts one extension's thread and collects what it sends until it ends or
// runs past `max_run_time`; then stops waiting and asks its script to stop.
void run_one_extension(SurveyContext& context, const extensions::ExtensionContext& run_context,
                       const ExtensionDefinition& definition, std::chrono::seconds max_run_time,
                       std::vector<ExtensionResult>& results) {
    const std::string name = definition.name.value_or("(Unknown)");
    auto [sender, receiver] = support::channel<extensions::ExtensionMessage>();
    std::stop_source stop;
    const auto started = support::monotonic_now();
    try {
        // Detached so that a script running past its limit cannot hold up the survey. std::thread
        // copies its arguments, so the thread may outlive this call and the definitions; passing
        // references instead would leave it with dangling ones. It gets no access to the context,
        // and everything it has to say comes through the channel.
        std::thread(extension_thread_main, run_context, definition, sender, sender, run_context.scan_id,
                    stop.get_token())
            .detach();
    } catch (const std::system_error& e) {
        // std::thread throws when the system cannot create a thread. This extension then gives no
        // result, and the caller goes on with the next.
        support::log::error(kDriverTarget, "Cannot start extension {}: {}", name, e.what());
        return;
    }
    // The thread holds the only senders now: the channel closes when it ends.
    { auto dropped = std::move(sender); }
    while (true) {
        // Checked before every receive, so an extension that keeps sending messages is cut off as
        // well. Results received up to then are kept.
        if (support::monotonic_now() - started > max_run_time) {
            support::log::warn(kDriverTarget, "Extension {} has exceeded the maximum runtime, not waiting any longer", name);
            stop.request_stop();
            return;
        }
        auto message = receiver.try_recv();
        if (!message) {
            // An error other than Empty means that nothing more will come, which is the normal way
            // for an extension to end.
            if (message.error() != support::TryRecvError::Empty) return;
            // The pause keeps the loop from spinning; it also means that the time limit and the
            // thread's end may be noticed about 100 ms late.
            support::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        std::visit(
            [&](auto& value) {
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, extensions::ExtensionMessage::Message>) {
                    // A report that cannot be sent is logged and does not end the run, so the
                    // extension's results are still collected.
                    if (auto updated = update_step_name(context, std::move(value.text)); !updated) {
                        support::log::error(kDriverTarget, "Could not update step (from extension): {}",
                                            updated.error().display());
                    }
                } else {
                    results.push_back(std::move(value.result));
                }
            },
            message->value);
    }
}

std::expected<void, support::BoxedError> extension_phase(SurveyContext& context) {
    if (auto begun = begin_step(context, step_name(SurveyStep::CustomExtensions)); !begun) return begun;
    // The server's list must come before the local one. Storing a received list replaces the
    // present one, and a list already present ends the wait, so local extensions loaded first
    // would skip the wait and could be overwritten by a later signal.
    if (auto waited = wait_for_server_extensions(context); !waited) return waited;
    load_local_extensions(context);
    // Neither source gave a list. This is a success, and the survey's extension results are left
    // as they were.
    if (!context.extensions) return {};

    const extensions::ExtensionContext run_context{
        .api_url = context.config.api_url(),
        .authenticator = context.config.authenticator(),
        .proxy = context.config.proxy(),
        .scan_id = context.survey.info.scanId,
    };
    const auto max_run_time = extensions::run_time_limit(max_run_time_seconds(context));
    std::vector<ExtensionResult> results;
    // One at a time, so the time limit applies to each extension and not to the phase: three
    // extensions with a limit of 600 seconds can take about 1800.
    for (const auto& definition : *context.extensions) {
        run_one_extension(context, run_context, definition, max_run_time, results);
    }
    // Must come before the move in the next statement, which empties `results`.
    add_extension_items(context.survey, results);
    context.survey.extension_results = std::move(results);
    return {};
}

// Gives the same error as a stop read by poll_main_signals, so callers need not tell the two
// apart.
std::expected<void, support::BoxedError> stop_signal() {
    return std::unexpected(support::BoxedError(AgentError::stop_inspection_signal()));
}

}  // namespace

// These names are what begin_step logs and what the main loop or the terminal is shown.
std::string_view step_name(SurveyStep step) {
    switch (step) {
        case SurveyStep::HostInformation: return "Host Information";
        case SurveyStep::Processes: return "Processes";
        case SurveyStep::Drivers: return "Drivers";
        case SurveyStep::ImportantEvents: return "Important Events";
        case SurveyStep::Autostarts: return "Autostarts";
        case SurveyStep::Artifacts: return "Artifacts";
        case SurveyStep::Modules: return "Modules";
        case SurveyStep::Users: return "Users";
        case SurveyStep::NetworkConnections: return "Network Connections";
        case SurveyStep::InstalledApplications: return "Installed Applications";
        case SurveyStep::MemoryScans: return "Memory Scans";
        case SurveyStep::CustomExtensions: return "Custom Extensions";
    }
    return "";
}

// Without survey options every step is on.
bool step_enabled(const SurveyContext& context, SurveyStep step) {
    const auto& survey = context.config.options.survey;
    return !survey || !blocked(*survey, step);
}

// Important Events, Artifacts and Installed Applications have no collector here because they are
// only announced. The artifact and script builds are not steps of their own and so take no step
// number.
StepCollectors StepCollectors::standard() {
    return StepCollectors{
        .processes = collect_processes,
        .drivers = collect_drivers,
        .autostarts = collect_autostarts,
        .artifact_build = build_artifact_items,
        .modules = collect_modules,
        .users = collect_users,
        .connections = collect_connections,
        .memscans = collect_memscans,
        .script_build = build_script_items,
    };
}

// Copies artifacts and autostarts found by extensions into the survey's own lists. Additions of
// other kinds are passed over and remain in the results alone.
void add_extension_items(SurveyData& survey, std::span<const ExtensionResult> results) {
    for (const auto& result : results) {
        for (const auto& addition : result.additions) {
            if (const auto* artifact = std::get_if<agent_types::survey::artifact::SurveyArtifact>(&addition)) {
                // Worked on as a copy because the results are const and are kept whole for the
                // survey's output; the ids are computed on the copy, not on the extension's
                // original.
                auto item = *artifact;
                item.compute_item_id();
                item.compute_instance_id();
                survey.artifacts.push_back(std::move(item));
            } else if (const auto* autostart =
                           std::get_if<agent_types::survey::autostart::SurveyAutoStart>(&addition)) {
                auto item = *autostart;
                item.compute_item_id();
                item.compute_instance_id();
                survey.autostarts.push_back(std::move(item));
            }
        }
    }
}

std::expected<void, support::BoxedError> run_inspections(SurveyContext& context) {
    return run_inspections(context, StepCollectors::standard());
}

std::expected<void, support::BoxedError> run_inspections(SurveyContext& context, const StepCollectors& collectors) {
    context.signature_checker.reset();
    // Set before any collector runs, and detected under the context's root so that it matches the
    // host being surveyed.
    context.package_verifier = linux_survey::package_manager::detect_package_manager({}, context.root);

    // Needed before the first step begins, since progress lines show it. Without survey options it
    // is 12; with only_users it is 3: Host Information, Users and Custom Extensions.
    context.total_steps = static_cast<std::uint32_t>(
        std::ranges::count_if(kSteps, [&](SurveyStep step) { return step_enabled(context, step); }));
    support::log::trace(kDriverTarget, "Total inspections to perform: {}", context.total_steps);
    if (auto sent = send_report(context, InspectionEvent::update_total_steps(context.total_steps)); !sent) return sent;

    if (context.db) {
        // A failure here is logged and the survey goes on, since most findings are kept in memory
        // and not in these tables.
        if (auto created = agent_types::db::client::create_temp_tables(*context.db); !created) {
            support::log::error(kDriverTarget, "{}", created.error().display());
        }
    }

    // Begun directly, without asking step_enabled, because this step cannot be blocked. It is
    // always number 1.
    if (auto begun = begin_step(context, step_name(SurveyStep::HostInformation)); !begun) return begun;
    host_information(context);

    // Steps 2 to 11 with their collection work; the two builds run at their
    // places whatever the switches say.
    const auto step = [&](SurveyStep which, const std::function<void(SurveyContext&)>& collect)
        -> std::expected<void, support::BoxedError> {
        // A disabled step is a success and is not counted, so the reported numbers have no gaps
        // and end at the total.
        if (!step_enabled(context, which)) return {};
        if (auto begun = begin_step(context, step_name(which)); !begun) return begun;
        // An empty function marks a step that is announced and does no work; calling it would
        // throw.
        if (collect) collect(context);
        return {};
    };
    const std::function<void(SurveyContext&)> report_only;
    // The running order. The entries point at the functions instead of copying them, so
    // `report_only` and `collectors` must live as long as the loop.
    const std::array<std::pair<SurveyStep, const std::function<void(SurveyContext&)>*>, 10> places = {{
        {SurveyStep::Processes, &collectors.processes},
        {SurveyStep::Drivers, &collectors.drivers},
        {SurveyStep::ImportantEvents, &report_only},
        {SurveyStep::Autostarts, &collectors.autostarts},
        {SurveyStep::Artifacts, &report_only},
        {SurveyStep::Modules, &collectors.modules},
        {SurveyStep::Users, &collectors.users},
        {SurveyStep::NetworkConnections, &collectors.connections},
        {SurveyStep::InstalledApplications, &report_only},
        {SurveyStep::MemoryScans, &collectors.memscans},
    }};
    for (const auto& [which, collect] : places) {
        if (auto done = step(which, *collect); !done) return done;
        // Runs after Autostarts and the Artifacts report, once the candidates gathered since
        // Processes are complete. It sits outside `step`, so it runs even when Artifacts is off; a
        // stop returned above skips it.
        if (which == SurveyStep::Artifacts && collectors.artifact_build) collectors.artifact_build(context);
        if (which == SurveyStep::MemoryScans && collectors.script_build) collectors.script_build(context);
    }

    // Kept out of the table because this phase can fail with an error of its own, which a
    // collector returning void could not pass on.
    if (step_enabled(context, SurveyStep::CustomExtensions)) {
        if (auto done = extension_phase(context); !done) return done;
    }

    // A stop used up within the last step that ran.
    if (context.stop_pending) {
        context.stop_pending = false;
        return stop_signal();
    }

    support::log::trace(kDriverTarget, "Step {}: {}", context.step, kAllChecksCompleted);
    // Sent as a new text for the last step, so the step number does not go past the total.
    if (auto sent = send_report(context, InspectionEvent::update_step_name(std::string(kAllChecksCompleted))); !sent) {
        return sent;
    }
    // Reached after a complete run alone; a survey that was stopped or lost its channel returns
    // earlier and does not get this end time and version.
    context.survey.info.endTime = support::UtcTime::now();
    context.survey.info.surveyVersion = std::string(kSurveyVersion);
    support::log::debug(kDriverTarget, "{}", context.hash_cache.summary_text());
    support::log::info(kDriverTarget, "System inspections complete");
    return {};
}

}  // namespace agent::survey
