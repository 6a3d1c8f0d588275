#pragma once
// Local JSON files of extension globals and arguments.
#include <expected>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "support/error.hpp"

namespace agent::extensions::load {

// The file's one JSON value. Read through the host-file reader (FIFOs and
// devices are refused unopened) and parsed as server JSON is: invalid UTF-8
// and nesting deeper than 1,000 are errors. The error is the boxed `IoError`
// or `JsonError`.
[[nodiscard]] std::expected<nlohmann::json, support::BoxedError> read_json_file(const std::filesystem::path& path);

}  // namespace agent::extensions::load
