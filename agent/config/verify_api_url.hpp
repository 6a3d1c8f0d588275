#pragma once
// Finding the address under which a server instance answers, from what an
// administrator typed.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/config/agent_config.hpp"
#include "support/error.hpp"

namespace agent::config {

// One probe of a candidate address: true when a server answered like one.
using StatusProbe = std::function<std::expected<bool, support::BoxedError>(
    const AgentConfig& config, std::string_view candidate, const std::optional<std::string>& proxy)>;

// `agent::api::check_api_status` on the real host with the shipped limits.
const StatusProbe& api_status_probe();

// Probes, in order, until one answers: the text trimmed, lower-cased and
// without final slashes (success returns the text as given); that candidate
// as https (a leading "http:" becomes "https:", anything else without
// "https://" gets it in front); then that with the maker's domain appended
// unless it already ends with it. Only the last probe's failure comes back,
// or "Cannot reach a valid ZORV instance" when it answered unlike a server.
[[nodiscard]] std::expected<std::string, support::BoxedError> verify_api_url(
    const AgentConfig& config, std::string_view text, const std::optional<std::string>& proxy,
    const StatusProbe& probe = api_status_probe());

}  // namespace agent::config
