// The heartbeat request: the host's description and availability posted to
// /api/agents/heartbeat, with up to three tries.
#include <chrono>
#include <string>
#include <string_view>

#include "agent/api/api_client.hpp"
#include "agent/version.hpp"
#include "support/log.hpp"
#include "support/time.hpp"

namespace agent::api {

namespace {

constexpr std::string_view HEARTBEAT_LOG_TARGET = "agent::api";
constexpr int HEARTBEAT_TRIES = 3;
constexpr auto HEARTBEAT_RETRY_WAIT = std::chrono::seconds(5);

}  // namespace

// Returns the first reply whatever its status: an HTTP 500 ends the loop just as a 200 does. Only
// a POST without a reply uses up a try.
std::expected<Reply, support::BoxedError> ApiClient::heartbeat(const ApiRequest& request, bool versioning_disabled) {
    const auto api = config_.api_url();
    if (!api) return std::unexpected(support::BoxedError(ApiClientError::no_api()));
    const std::string url = *api + "/api/agents/heartbeat";
    for (int remaining = HEARTBEAT_TRIES; remaining > 0;) {
        // Serialized anew in each round because the post below moves the text away.
        auto body = request.serialize();
        if (!body) return std::unexpected(support::BoxedError(ApiClientError::json()));
        // A request takes the pending headers with it, so every try sets them again.
        if (dudiz_hash_) {
            if (auto r = web_.add_dudiz_hash_header(*dudiz_hash_); !r) {
                return std::unexpected(support::BoxedError(r.error()));
            }
        }
        // The flag is passed on unchanged, whereas `register_agent` inverts its setting, which
        // says enabled rather than disabled.
        if (auto r = add_own({{"ignoreVersioning", versioning_disabled ? "true" : "false"},
                              {"Content-Type", "application/json"},
                              {"version", BUILD_VERSION}});
            !r) {
            return std::unexpected(r.error());
        }
        auto reply = web_.post(url, std::move(*body));
        if (reply) return std::move(*reply);
        // Lowered before logging, so three failures report 2, 1 and 0 remaining.
        --remaining;
        support::log::error(HEARTBEAT_LOG_TARGET, "Unable to fetch jobs from API ({} retries remain): {})", remaining,
                            reply.error().display());
        // Blocks the calling thread; with the wait after the last try, three failures add 15
        // seconds to the time the requests take.
        support::sleep_for(HEARTBEAT_RETRY_WAIT);
    }
    return std::unexpected(support::BoxedError(ApiClientError::exceeded_job_fetch_retries()));
}

}  // namespace agent::api
