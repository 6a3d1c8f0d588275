// The package download of the self-update.
#include <array>
#include <string>
#include <string_view>

#include "agent/api/api_client.hpp"
#include "agent/host_statics.hpp"
#include "support/command.hpp"
#include "support/log.hpp"

namespace agent::api {

namespace {

constexpr std::string_view DOWNLOAD_TARGET = "agent::api";

// Where the server may hold the package, asked in this order.
constexpr std::array<std::string_view, 3> DOWNLOAD_SOURCES = {"cloudfront", "s3", "local"};

}  // namespace

std::expected<std::string, support::BoxedError> ApiClient::download_agent() {
    const auto api = config_.api_url();
    if (!api) return std::unexpected(support::BoxedError(ApiClientError::no_api()));
    const std::string auth = authorization();
    // Each request uses up the pending headers, so both GETs of a source set them.
    const auto set_headers = [&] {
        return add_own({{"Authorization", auth}, {"platform", agent::platform_name()}, {"version", API_VERSION}});
    };
    for (const std::string_view source : DOWNLOAD_SOURCES) {
        support::log::info(DOWNLOAD_TARGET, "Downloading new agent from {}", source);
        if (auto set = set_headers(); !set) return std::unexpected(std::move(set.error()));
        auto address = web_.get(*api + "/api/agents/downloadUrl?source=" + std::string(source));
        if (!address) return std::unexpected(support::BoxedError(std::move(address.error())));
        // An error body is no address: never GET it.
        if (!address->is_success()) {
            support::log::warn(DOWNLOAD_TARGET, "Download via {} failed: HTTP status {}", source, address->status);
            continue;
        }
        auto url = support::utf8_text(std::move(address->body));
        if (!url) return std::unexpected(support::BoxedError(std::move(url.error())));
        support::log::debug(DOWNLOAD_TARGET, "Received download url: {}", *url);

        if (auto set = set_headers(); !set) return std::unexpected(std::move(set.error()));
        auto package = web_.get(*url);
        if (!package) {
            support::log::warn(DOWNLOAD_TARGET, "Download via {} failed: {}", source, package.error().display());
            continue;
        }
        // A storage error page is no package either.
        if (!package->is_success()) {
            support::log::warn(DOWNLOAD_TARGET, "Download via {} failed: HTTP status {}", source, package->status);
            continue;
        }
        return std::move(package->body);
    }
    return std::unexpected(support::BoxedError::message("All download sources failed"));
}

}  // namespace agent::api
