#pragma once
// Base64 (RFC 4648, standard alphabet, with padding).
#include <expected>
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

// Decoding that accepts the text with or without its padding ("QQ", "QQ=" and
// "QQ==" all give "A") and says what is wrong otherwise, checked in this order:
//   - a length of 4k+1: "Encoded text cannot have a 6-bit remainder.", unless
//     the last byte is outside the alphabet and not "=", which is reported as
//     an invalid byte (below);
//   - the first byte, from the start, outside the alphabet or a "=" that is
//     not padding (padding is at most two "=" ending the text, inside its last
//     group of four, at the group's third or fourth place):
//     "Invalid byte N, offset P." (N the byte's value, P its 0-based offset);
//   - bits set past the last byte in the last symbol:
//     "Invalid last symbol N, offset P.".
// White space is not skipped. The error is the text above.
[[nodiscard]] std::expected<std::string, std::string> base64_decode_padding_optional(std::string_view text);

}  // namespace support
