/*
 * Connects a running survey to the main loop: reports go out over the link and waiting signals are
 * read between steps. begin_step counts the step, announces it over the link or as a progress
 * line, and then looks for a stop, so a step's work starts after both. A stop or a closed channel
 * comes back as an error that callers pass up to end the survey. The context holds the shared
 * state: step number, pending stop and extension list, which poll_main_signals fills through
 * read_loaded_extensions. Without a link, sending and polling succeed at once.
 */
#include "agent/survey/context.hpp"

#include <unistd.h>

#include <utility>

#include <fmt/format.h>

#include "agent/errors.hpp"
#include "agent_types/json/reader.hpp"
#include "agent_types/signals.hpp"
#include "support/channel.hpp"
#include "agent_types/survey/readers.hpp"
#include "support/log.hpp"

namespace agent::survey {

namespace {

constexpr const char* kTarget = "agent::survey";

using agent_types::signals::InspectionEvent;
using agent_types::signals::WorkerSignal;

// The member a parsed JSON value holds for `key`: of repeated keys, the last
// (as the value's own conversion keeps it).
const agent_types::json::Value* member(const agent_types::json::Value& object, std::string_view key) {
    // The scan runs to the end so that a later match replaces an earlier one: for {"a":1,"a":2}
    // the result points at 2. The pointer leads into `object`, which must outlive it; it is null
    // when the key is absent.
    const agent_types::json::Value* found = nullptr;
    for (const auto& m : object.members()) {
        if (m.key == key) found = &m.value;
    }
    return found;
}

}  // namespace

std::expected<void, support::BoxedError> send_report(SurveyContext& context, InspectionEvent event) {
    if (!context.link) return {};
    if (!context.link->send_to_main(WorkerSignal::inspection(std::move(event)))) {
        return std::unexpected(support::BoxedError(AgentError::signal_error("sending on a closed channel")));
    }
    return {};
}

ProgressSink ProgressSink::standard_error() {
    // Redirected output gets the silent default sink, so no progress lines end up in a file or a
    // pipe.
    if (::isatty(STDERR_FILENO) != 1) return ProgressSink();
    return ProgressSink([](std::string_view text) {
        std::string line(text);
        line += '\n';
        // A terminal that went away costs the progress line, nothing more.
        (void)support::write_all(STDERR_FILENO, line);
    });
}

// Members are initialised in the order the struct declares them, and `survey` stands before `root`
// there. That lets create read the parameter before it is moved from; declaring `root` first would
// hand create a moved-from value.
SurveyContext::SurveyContext(config::AgentConfig config, std::optional<agent_types::db::DbHandle> db,
                             std::optional<flow::NodeLink> link, support::HostRoot root, ProgressSink progress)
    : config(std::move(config)),
      db(std::move(db)),
      link(std::move(link)),
      survey(SurveyData::create(root)),
      root(std::move(root)),
      progress(std::move(progress)) {}

std::expected<void, support::BoxedError> begin_step(SurveyContext& context, std::string_view name) {
    // Counted before anything is reported, so the first step is number 1.
    context.step += 1;
    support::log::debug(kTarget, "Step {}: {}", context.step, name);
    if (context.link) {
        if (auto sent = send_report(context, InspectionEvent::update_step(std::string(name), context.step)); !sent) {
            return sent;
        }
    } else {
        context.progress.line(fmt::format("[{}/{}] {}", context.step, context.total_steps, name));
    }
    // The flag is cleared as it is turned into the error, so one request ends the survey once. The
    // step has already been counted and announced by now, but its work does not start.
    if (context.stop_pending) {
        context.stop_pending = false;
        return std::unexpected(support::BoxedError(AgentError::stop_inspection_signal()));
    }
    return poll_main_signals(context);
}

std::expected<void, support::BoxedError> update_step_name(SurveyContext& context, std::string text) {
    support::log::trace(kTarget, "Step {}: {}", context.step, text);
    return send_report(context, InspectionEvent::update_step_name(std::move(text)));
}

std::expected<void, support::BoxedError> poll_main_signals(SurveyContext& context) {
    if (!context.link) return {};
    // Takes signals until the channel is empty and never waits for one, so several signals queued
    // during a long step are handled in one call.
    while (true) {
        auto received = context.link->from_main().try_recv();
        if (!received) {
            if (received.error() == support::TryRecvError::Empty) return {};
            return std::unexpected(support::BoxedError(
                AgentError::signal_error(support::TryRecvFailure{received.error()}.display())));
        }
        WorkerSignal& signal = *received;
        switch (signal.tag()) {
            case WorkerSignal::Tag::LoadedExtensions: {
                support::log::trace(kTarget, "Received extension payload from main thread");
                // A new list replaces the present one instead of adding to it. An unreadable
                // payload still stores an empty list, which counts as arrived and ends the
                // driver's wait for the server.
                context.extensions = read_loaded_extensions(signal.extensions());
                support::log::debug(kTarget, "Loaded {} extensions from the server", context.extensions->size());
                break;
            }
            // Returns at once; signals queued behind the stop stay unread.
            case WorkerSignal::Tag::Stop:
                return std::unexpected(support::BoxedError(AgentError::stop_inspection_signal()));
            default:
                support::log::trace(kTarget, "Received unexpected signal: {}", signal.debug());
                break;
        }
    }
}

std::vector<ExtensionDefinition> read_loaded_extensions(const std::optional<std::string>& payload) {
    if (!payload) return {};
    auto value = agent_types::json::parse(*payload);
    if (!value) return {};
    using agent_types::json::Value;
    if (value->kind() != Value::Kind::Object) return {};
    const Value* list = member(*value, "extensions");
    if (list == nullptr || list->kind() != Value::Kind::Array) return {};
    std::vector<ExtensionDefinition> definitions;
    definitions.reserve(list->items().size());
    for (const auto& element : list->items()) {
        auto definition = agent_types::extensions::read_extension_definition(element);
        // All or nothing: if the second of three elements cannot be read, the caller gets no
        // definitions, not one.
        if (!definition) return {};
        definitions.push_back(std::move(*definition));
    }
    nlohmann::json globals = nullptr;
    if (const Value* g = member(*value, "globalVariables")) globals = agent_types::json::to_nlohmann(*g);
    // Each definition gets its own copy of the globals, so none depends on the parsed payload
    // after the return.
    for (auto& definition : definitions) definition.globals = globals;
    return definitions;
}

}  // namespace agent::survey
