#pragma once
// The body of the thread the survey driver starts for one extension.
#include <optional>
#include <stop_token>
#include <string>

#include "agent/extensions/extension_run.hpp"
#include "support/channel.hpp"

namespace agent::survey {

// Prepares and runs `definition` in `context` (its scan id replaced by
// `scan_id`, the survey's), then sends the result over `results`. A closed
// channel costs only the result: ERROR "Unable to save extension results: {}"
// (target agent::survey). `stop` ends a script that runs too long (the driver
// requests it when it stops waiting).
void extension_thread_main(extensions::ExtensionContext context, extensions::ExtensionDefinition definition,
                           std::optional<support::Sender<extensions::ExtensionMessage>> message_sender,
                           support::Sender<extensions::ExtensionMessage> results, std::optional<std::string> scan_id,
                           std::stop_token stop);

}  // namespace agent::survey
