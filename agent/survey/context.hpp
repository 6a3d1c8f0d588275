#pragma once
// The state of one survey and the frame every step uses: step reports to the
// main loop, the main loop's signals read between steps, and the progress
// lines of the stand-alone survey.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/config/agent_config.hpp"
#include "agent/flow/nodes.hpp"
#include "agent_types/db/handle.hpp"
#include "agent_types/extensions/definition.hpp"
#include "agent_types/signals.hpp"
#include "agent_types/survey/artifact.hpp"
#include "agent_types/survey/hash_cache.hpp"
#include "agent_types/survey/results.hpp"
#include "platforms/linux/package_manager.hpp"
#include "support/error.hpp"
#include "support/host.hpp"

namespace agent::survey {

// The findings of one survey (one type with the results stream's record).
using SurveyData = agent_types::survey::results::SurveyOutput;
using agent_types::extensions::ExtensionDefinition;

// Where the stand-alone survey shows its progress. A default sink shows
// nothing; `standard_error()` writes lines to standard error only when it is
// a terminal.
class ProgressSink {
public:
    ProgressSink() = default;
    // Each line (without its "\n") handed to `write` (tests).
    explicit ProgressSink(std::function<void(std::string_view)> write) : write_(std::move(write)) {}
    static ProgressSink standard_error();

    bool active() const { return static_cast<bool>(write_); }
    void line(std::string_view text) const {
        if (write_) write_(text);
    }

private:
    std::function<void(std::string_view)> write_;
};

struct SurveyContext {
    // The survey's own copy of the configuration.
    config::AgentConfig config;
    // Absent: no temp tables; Users and Memory Scans collect nothing.
    std::optional<agent_types::db::DbHandle> db;
    // Absent in the stand-alone survey: no report is sent, no signal read.
    std::optional<flow::NodeLink> link;
    SurveyData survey;
    // The number of steps begun.
    std::uint32_t step = 0;
    agent_types::survey::HashCache hash_cache;
    // Never set on this platform: items keep their builders' signature data.
    std::optional<std::monostate> signature_checker;
    // Set when the survey starts.
    std::unique_ptr<linux_survey::package_manager::PackageVerifier> package_verifier;
    // Absent until a list arrives or local extensions are loaded.
    std::optional<std::vector<ExtensionDefinition>> extensions;

    // Seams: the host's files and commands, and the progress lines.
    support::HostRoot root;
    ProgressSink progress;

    // The artifact candidates gathered from the Processes step to the
    // artifact build.
    std::vector<agent_types::survey::artifact::ArtifactEntry> artifact_candidates;
    // 1 + the optional steps that are on (set when the survey starts).
    std::uint32_t total_steps = 0;
    // A stop request used up within the Modules step: the next step's start,
    // or the end of the survey, returns it.
    bool stop_pending = false;

    // A fresh `SurveyData` (startTime now, the host as read under `root`),
    // step 0, an empty digest cache, no verifier, no extension list.
    SurveyContext(config::AgentConfig config, std::optional<agent_types::db::DbHandle> db,
                  std::optional<flow::NodeLink> link, support::HostRoot root = support::HostRoot::real(),
                  ProgressSink progress = {});
};

// Sends `event` to the main loop (with a link; nothing without one). A failed
// send is `AgentError::signal_error` with the channel's text.
[[nodiscard]] std::expected<void, support::BoxedError> send_report(SurveyContext& context,
                                                                  agent_types::signals::InspectionEvent event);
// Counts the step, logs DEBUG "Step {}: {}", reports it (with a link; a
// progress line "[n/total] name" without one) and polls the signals.
[[nodiscard]] std::expected<void, support::BoxedError> begin_step(SurveyContext& context, std::string_view name);
// TRACE "Step {}: {}" with the current number; with a link, reports the text.
[[nodiscard]] std::expected<void, support::BoxedError> update_step_name(SurveyContext& context, std::string text);
// Reads the main loop's waiting signals: stores an extension list, ends on a
// Stop (`AgentError::stop_inspection_signal`) or a receive failure
// (`AgentError::signal_error`). Without a link: success at once.
[[nodiscard]] std::expected<void, support::BoxedError> poll_main_signals(SurveyContext& context);

// The extension list a LoadedExtensions payload carries: empty when there is
// no payload, it is not JSON, "extensions" is not an array or one element
// cannot be read; each definition's globals are the payload's
// "globalVariables" (null when missing). Nothing is logged.
std::vector<ExtensionDefinition> read_loaded_extensions(const std::optional<std::string>& payload);

}  // namespace agent::survey
