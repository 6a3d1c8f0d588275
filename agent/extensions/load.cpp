/*
 * Reads a host file and passes its text to the API reply parser; a failed read returns early with
 * its error boxed.
 */
#include "agent/extensions/load.hpp"

#include "agent/api/json_reply.hpp"
#include "support/host.hpp"

namespace agent::extensions::load {

std::expected<nlohmann::json, support::BoxedError> read_json_file(const std::filesystem::path& path) {
    auto text = support::read_host_file(path);
    if (!text) return std::unexpected(support::BoxedError(std::move(text.error())));
    return api::read_json_reply(*text);
}

}  // namespace agent::extensions::load
