#pragma once
// Base64 (RFC 4648, standard alphabet, with padding).
#include <optional>
#include <string>
#include <string_view>

namespace support {

// What the decoder does with the bits of the last character that fall past the
// final byte ("Zh==" carries four of them, "Zm9=" two). The encoder always
// writes them as zero, so a strict reading refuses anything else; a lenient one
// drops them, as most decoders (and the shells that run encoded commands) do.
enum class Base64TrailingBits { MustBeZero, Ignored };

std::string base64_encode(std::string_view bytes);
// Absent for text that is not Base64 (a character outside the alphabet, bad
// padding, a length that is not a multiple of four, or, unless `trailing` says
// Ignored, non-zero bits after the last byte).
std::optional<std::string> base64_decode(std::string_view text,
                                         Base64TrailingBits trailing = Base64TrailingBits::MustBeZero);

}  // namespace support
