// The Base64 decoder that takes its padding or leaves it out. Any input
// either decodes or gives one of the three fault texts; what decodes encodes
// back to the input (padded or bare), and agrees with the strict decoder
// wherever that one accepts.
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_target.hpp"
#include "support/base64.hpp"

ZORV_FUZZ_TARGET(unbase64)(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = zorv::fuzz::as_text(data, size);
    const auto decoded = support::base64_decode_padding_optional(text);
    if (decoded) {
        const std::string again = support::base64_encode(*decoded);
        const std::string bare = again.substr(0, again.find('='));
        if (text != again && text != bare && text != bare + "=") std::abort();
    } else {
        const std::string& e = decoded.error();
        const bool known = e == "Encoded text cannot have a 6-bit remainder." ||
                           (e.starts_with("Invalid byte ") && e.ends_with(".")) ||
                           (e.starts_with("Invalid last symbol ") && e.ends_with("."));
        if (!known) std::abort();
    }
    if (const auto strict = support::base64_decode(text)) {
        if (!decoded || *decoded != *strict) std::abort();
    }
    // The input's bytes themselves make a round trip.
    const std::string encoded = support::base64_encode(text);
    const auto back = support::base64_decode_padding_optional(encoded);
    if (!back || *back != text) std::abort();
    return 0;
}
