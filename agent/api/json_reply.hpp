#pragma once
// Reading a server's JSON reply: strict UTF-8, well-formed JSON, nesting of at
// most 1,000 arrays and objects. No library exception escapes.
#include <cstddef>
#include <expected>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/error.hpp"

namespace agent::api {

inline constexpr std::size_t MAX_JSON_DEPTH = 1000;

// The text-decoding error (an `IoError`) or a `JsonError`.
[[nodiscard]] std::expected<nlohmann::json, support::BoxedError> read_json_reply(std::string_view body);

}  // namespace agent::api
