/*
 * Carries one extension from preparation to its result; the function returns nothing, so the
 * result leaves only through the `results` channel.
 */
#include "agent/survey/extension_thread.hpp"

#include <utility>

#include "support/log.hpp"

namespace agent::survey {

void extension_thread_main(extensions::ExtensionContext context, extensions::ExtensionDefinition definition,
                           std::optional<support::Sender<extensions::ExtensionMessage>> message_sender,
                           support::Sender<extensions::ExtensionMessage> results, std::optional<std::string> scan_id,
                           std::stop_token stop) {
    // Must come before prepare_extension, which then receives the context with the survey's id in
    // place.
    context.scan_id = std::move(scan_id);
    auto run = extensions::prepare_extension(context, definition, std::move(message_sender));
    auto result = extensions::run_extension(std::move(run), {.stop = std::move(stop)});
    auto sent = results.send(extensions::ExtensionMessage{extensions::ExtensionMessage::Result{std::move(result)}});
    // No caller waits for an error here, so the log is its only trace.
    if (!sent) support::log::error("agent::survey", "Unable to save extension results: {}", sent.error().display());
}

}  // namespace agent::survey
