#pragma once
// Enrolment with the server when the agent is started with a server address
// and an authenticator, and the end of a copy started beside the installed
// service while that service runs.
#include <expected>

#include "agent/api/request.hpp"
#include "agent/config/agent_config.hpp"
#include "support/error.hpp"
#include "support/host.hpp"

namespace agent::registration {

// What the start does after the registration.
enum class StartRegistration {
    // Go on with the start.
    Continue,
    // The installed service runs: this copy told the server so and removed
    // what of its own files it may remove; the start ends with status 1.
    DuplicateRemoved,
};

// The registration request: this host's description (its address towards the
// API URL, its fully qualified name), the agent id, the server key, the
// friendly name, the authenticator and whether this is the service; with
// `duplicate`, the error that the installed service runs already.
[[nodiscard]] api::ApiRequest registration_request(const config::AgentConfig& config, bool duplicate,
                                                   const support::HostRoot& root = support::HostRoot::real());

// Sends the registration (POST /api/agents/register) with this host's
// description, the agent id, the server key, the friendly name and the
// authenticator. Whatever the server answers is not examined; a request that
// fails is logged at ERROR and the start goes on.
//
// When the service is installed and systemd runs it, the request carries the
// error "DIZ Oruzi already installed and running", and afterwards this copy
// removes its executable and its database, each only when it is not the
// service's own (see `linux_survey::install::removable_beside_service`); a
// kept file is logged at ERROR. The program's own path and its database are
// host paths under the root prefix, like the unit's. Fails only when the
// program's own path is unknown at that point. An API client that cannot be
// built stops the program.
[[nodiscard]] std::expected<StartRegistration, support::BoxedError> register_at_start(
    const config::AgentConfig& config, const support::HostRoot& root = support::HostRoot::real());

}  // namespace agent::registration
