#include "support/base64.hpp"

#include <array>
#include <cstddef>
#include <string>

namespace support {

namespace {
constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<signed char, 256> decode_table() {
    std::array<signed char, 256> t{};
    for (auto& v : t) v = -1;
    for (std::size_t i = 0; i < ALPHABET.size(); ++i) t[static_cast<unsigned char>(ALPHABET[i])] = static_cast<signed char>(i);
    return t;
}
constexpr auto DECODE = decode_table();
}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out += ALPHABET[v >> 18];
        out += ALPHABET[(v >> 12) & 63];
        out += ALPHABET[(v >> 6) & 63];
        out += ALPHABET[v & 63];
    }
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << 16;
        const bool two = i + 1 < bytes.size();
        if (two) v |= static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out += ALPHABET[v >> 18];
        out += ALPHABET[(v >> 12) & 63];
        out += two ? ALPHABET[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text, Base64TrailingBits trailing) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int pad = 0;
        unsigned v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            if (c == '=' && last && k >= 2) {
                ++pad;
                v <<= 6;
                continue;
            }
            const int d = DECODE[static_cast<unsigned char>(c)];
            if (d < 0 || pad > 0) return std::nullopt;
            v = (v << 6) | static_cast<unsigned>(d);
        }
        // One pad leaves the low 8 bits of v past the data (2 from the text),
        // two pads leave 16 (4 from the text).
        const unsigned unused = pad == 0 ? 0u : pad == 1 ? 0xffu : 0xffffu;
        if (trailing == Base64TrailingBits::MustBeZero && (v & unused) != 0) return std::nullopt;
        out.push_back(static_cast<char>(v >> 16));
        if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xff));
        if (pad < 1) out.push_back(static_cast<char>(v & 0xff));
    }
    return out;
}

namespace {

std::string invalid_byte(std::string_view text, std::size_t offset) {
    return "Invalid byte " + std::to_string(static_cast<unsigned char>(text[offset])) + ", offset " +
           std::to_string(offset) + ".";
}

}  // namespace

std::expected<std::string, std::string> base64_decode_padding_optional(std::string_view text) {
    const std::size_t length = text.size();
    if (length % 4 == 1) {
        const char last = text[length - 1];
        if (last == '=' || DECODE[static_cast<unsigned char>(last)] >= 0) {
            return std::unexpected("Encoded text cannot have a 6-bit remainder.");
        }
        return std::unexpected(invalid_byte(text, length - 1));
    }
    // Padding: the run of "=" that ends the text, when it starts at the third
    // or fourth place of the last group of four (so it holds one or two).
    std::size_t symbols = length;
    while (symbols > 0 && text[symbols - 1] == '=') --symbols;
    if (symbols != length) {
        const std::size_t last_group = (length - 1) / 4 * 4;
        if (symbols < last_group + 2) symbols = length;  // not padding: every "=" is then misplaced
    }
    for (std::size_t i = 0; i < symbols; ++i) {
        if (DECODE[static_cast<unsigned char>(text[i])] < 0) return std::unexpected(invalid_byte(text, i));
    }
    // `symbols` is now 4k, 4k+2 or 4k+3: 4k+1 had no padding (checked above)
    // or padding that starts too early (refused in the loop).
    std::string out;
    out.reserve(symbols / 4 * 3 + 2);
    unsigned v = 0;
    int held = 0;  // symbols in v
    for (std::size_t i = 0; i < symbols; ++i) {
        v = (v << 6) | static_cast<unsigned>(DECODE[static_cast<unsigned char>(text[i])]);
        if (++held == 4) {
            out.push_back(static_cast<char>(v >> 16));
            out.push_back(static_cast<char>((v >> 8) & 0xff));
            out.push_back(static_cast<char>(v & 0xff));
            v = 0;
            held = 0;
        }
    }
    if (held == 1) return std::unexpected("Encoded text cannot have a 6-bit remainder.");  // not reached
    if (held > 0) {
        // Two symbols carry one byte and 4 spare bits, three carry two bytes and 2.
        const unsigned spare = held == 2 ? 0xfu : 0x3u;
        if ((v & spare) != 0) {
            const std::size_t offset = symbols - 1;
            return std::unexpected("Invalid last symbol " +
                                   std::to_string(static_cast<unsigned char>(text[offset])) + ", offset " +
                                   std::to_string(offset) + ".");
        }
        if (held == 2) {
            out.push_back(static_cast<char>(v >> 4));
        } else {
            out.push_back(static_cast<char>(v >> 10));
            out.push_back(static_cast<char>((v >> 2) & 0xff));
        }
    }
    return out;
}

}  // namespace support
