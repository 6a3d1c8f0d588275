/*
 * Renders text as a double-quoted, escaped literal for debug output: one pass escapes ASCII
 * specials, control characters and malformed bytes, and copies other valid UTF-8 unchanged.
 */
#include "support/error.hpp"

#include <fmt/format.h>

#include "support/text.hpp"

namespace support {

std::string MessageError::debug() const { return debug_quote(text); }

std::string debug_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            switch (b) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\0': out += "\\0"; break;
                default:
                    if (b < 0x20 || b == 0x7f) {
                        out += fmt::format("\\u{{{:x}}}", b);
                    } else {
                        out.push_back(static_cast<char>(b));
                    }
            }
            ++i;
            continue;
        }
        // Multi-byte: validate one sequence.
        std::size_t len = (b >= 0xf0) ? 4 : (b >= 0xe0) ? 3 : (b >= 0xc0) ? 2 : 0;
        // A stray continuation byte gives len 0, and the bounds test catches a sequence cut off by
        // the end; the decoding below relies on both.
        if (len == 0 || i + len > text.size() || !is_valid_utf8(text.substr(i, len))) {
            out += fmt::format("\\x{{{:x}}}", b);
            // Advancing one byte, not len, keeps what follows a bad lead: C3 28 gives \x{c3} and
            // then (.
            ++i;
            continue;
        }
        std::size_t pos = i;
        const char32_t c = next_code_point(text, pos);
        if (c >= 0x80 && c <= 0x9f) {
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
            out.append(text.substr(i, len));
        }
        i += len;
    }
    out.push_back('"');
    return out;
}

// An empty string gives Some(""), which stays distinct from an absent one.
std::string debug_optional(const std::optional<std::string>& text) {
    return text ? "Some(" + debug_quote(*text) + ")" : std::string("None");
}

}  // namespace support
