#pragma once
// Base64 (RFC 4648, standard alphabet, with padding).
#include <optional>
#include <string>
#include <string_view>

namespace support {

std::string base64_encode(std::string_view bytes);
// Absent for text that is not Base64 (a character outside the alphabet, bad
// padding, or a length that is not a multiple of four).
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace support
