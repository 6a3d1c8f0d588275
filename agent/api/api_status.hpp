#pragma once
// Whether a candidate address is a server instance: GET <candidate>/api/status.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agent/config/agent_config.hpp"
#include "agent_web/modern.hpp"
#include "support/error.hpp"
#include "support/host.hpp"

namespace agent::api {

// Sends GET "<candidate>/api/status" (plain concatenation) with the header
// version on a client built from `config` with the candidate as its server
// address (and `proxy` as its proxy when given), without a dudizHash. True for
// 401, and for 200 with a JSON body; false for any other reply. Failures to
// build the client, add the header or send the request come back as they are.
[[nodiscard]] std::expected<bool, support::BoxedError> check_api_status(
    const config::AgentConfig& config, std::string_view candidate, const std::optional<std::string>& proxy,
    const support::HostRoot& root = support::HostRoot::real(), const agent_web::modern::Limits& limits = {});

}  // namespace agent::api
