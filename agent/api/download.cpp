// PLACEHOLDER (owner: helper U1): the package download of the self-update.
#include "agent/api/api_client.hpp"

namespace agent::api {

std::expected<std::string, support::BoxedError> ApiClient::download_agent() {
    return std::unexpected(support::BoxedError::message("All download sources failed"));
}

}  // namespace agent::api
