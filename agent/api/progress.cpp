// The survey progress report: one try of POST /api/agents/progress. The
// service loop makes the tries and reads the reply.
#include "agent/api/api_client.hpp"

namespace agent::api {

std::expected<Reply, support::BoxedError> ApiClient::post_progress(std::string_view body,
                                                                  const CallerHeaders& headers) {
    const auto api = config_.api_url();
    if (!api) return std::unexpected(support::BoxedError(ApiClientError::no_api()));
    const std::string auth = authorization();
    if (auto r = add_own({{"Authorization", auth}, {"Content-Type", "application/json"}, {"version", API_VERSION}});
        !r) {
        return std::unexpected(r.error());
    }
    add_caller(headers);
    auto reply = web_.post(*api + "/api/agents/progress", std::string(body));
    if (!reply) return std::unexpected(support::BoxedError(reply.error()));
    return std::move(*reply);
}

}  // namespace agent::api
