/*
 * Probes a candidate address with a throwaway client, so the caller's own client, its pending
 * headers and its remembered host are not involved.
 */
#include "agent/api/api_status.hpp"

#include "agent/api/api_client.hpp"
#include "agent/api/json_reply.hpp"

namespace agent::api {

std::expected<bool, support::BoxedError> check_api_status(const config::AgentConfig& config,
                                                          std::string_view candidate,
                                                          const std::optional<std::string>& proxy,
                                                          const support::HostRoot& root,
                                                          const agent_web::modern::Limits& limits) {
    config::AgentConfig probe = config.with_api_url(std::string(candidate));
    // Must precede `create`, which reads the proxy from the config it is given. The override lands
    // in the copy, so the caller's config keeps its own proxy.
    if (proxy) probe.options.proxy = *proxy;
    auto client = ApiClient::create(std::move(probe), std::nullopt, root);
    if (!client) return std::unexpected(std::move(client.error()));
    client->web().set_limits(limits);
    if (auto added = client->web().add_header("version", API_VERSION); !added) {
        return std::unexpected(support::BoxedError(std::move(added.error())));
    }
    auto reply = client->web().get(std::string(candidate) + "/api/status");
    if (!reply) return std::unexpected(support::BoxedError(std::move(reply.error())));
    switch (reply->status) {
        case 200: return read_json_reply(reply->body).has_value();
        // The probe sends no "Authorization", so a refusal for lack of it still counts as a
        // server; the body is not examined.
        case 401: return true;
        default: return false;
    }
}

}  // namespace agent::api
