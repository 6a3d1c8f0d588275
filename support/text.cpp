/*
 * Decodes, checks, trims, splits and converts text held as UTF-8 bytes. The UTF-8 checks and the
 * decoder rest on one classifier, which tells how many bytes form a good sequence or a bad
 * stretch, so they agree on where each one ends. Trimming and splitting at white space step
 * through the text with the decoder. The trimming and splitting functions return views into the
 * caller's text, which must outlive them. Non-ASCII lower-casing and UTF-16 conversion go through
 * libunistring, whose allocated results are copied into strings and then freed.
 */
#include "support/text.hpp"

#include <cstdint>
#include <cstdlib>
#include <vector>

#include <unicase.h>
#include <unistr.h>

namespace support {

namespace {

// Length of the well-formed sequence at `i`, or the length of its maximal
// invalid subpart as a negative number (at least 1 byte).
int sequence_at(std::string_view s, std::size_t i) {
    // Needs i < s.size(); there is no check here.
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return 1;
    int need;
    // Bounds for the second byte only. Some lead bytes narrow them, which rules out bad values
    // before the sequence is complete.
    unsigned char lo = 0x80, hi = 0xbf;
    if (b >= 0xc2 && b <= 0xdf) {
        need = 1;
    } else if (b == 0xe0) {
        need = 2;
        // E0 followed by 80 to 9F would be an overlong form of a value below U+0800.
        lo = 0xa0;
    } else if ((b >= 0xe1 && b <= 0xec) || b == 0xee || b == 0xef) {
        need = 2;
    } else if (b == 0xed) {
        need = 2;
        // ED followed by A0 or more would encode a surrogate, D800 to DFFF.
        hi = 0x9f;
    } else if (b == 0xf0) {
        need = 3;
        // F0 followed by 80 to 8F would be an overlong form of a value below U+10000.
        lo = 0x90;
    } else if (b >= 0xf1 && b <= 0xf3) {
        need = 3;
    } else if (b == 0xf4) {
        need = 3;
        // F4 followed by 90 or more would pass U+10FFFF.
        hi = 0x8f;
    } else {
        // Continuation bytes without a lead, C0 and C1 (always overlong) and F5 to FF can start
        // nothing.
        return -1;
    }
    int got = 1;
    for (int k = 0; k < need; ++k) {
        const std::size_t at = i + 1 + static_cast<std::size_t>(k);
        // Cut off by the end: for E2 82 alone, got is 2 when the third byte is missing, so the
        // result is -2.
        if (at >= s.size()) return -got;
        const unsigned char c = static_cast<unsigned char>(s[at]);
        const unsigned char l = k == 0 ? lo : 0x80;
        const unsigned char h = k == 0 ? hi : 0xbf;
        // The byte that does not fit is left out of the count, so the caller looks at it again as
        // a possible start. In E2 82 41 the A survives.
        if (c < l || c > h) return -got;
        ++got;
    }
    return got;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        // ASCII fast path.
        while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
        // The inner loop may have reached the end, and sequence_at must not be called there.
        if (i >= bytes.size()) break;
        const int n = sequence_at(bytes, i);
        if (n < 0) return false;
        i += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<Utf8Fault> first_utf8_fault(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
        if (i >= bytes.size()) break;
        const int n = sequence_at(bytes, i);
        if (n > 0) {
            i += static_cast<std::size_t>(n);
            continue;
        }
        // A wrong byte is not counted, so the stretch then stops short of the end. For 78 F0 9F
        // 98, i is 1 and length is 3, which reaches the size of 4: incomplete. The lead test below
        // keeps a lone FF at the end from counting as such.
        const auto length = static_cast<std::size_t>(-n);
        const unsigned char lead = static_cast<unsigned char>(bytes[i]);
        // A lead byte that can start a sequence, followed only by fitting
        // bytes up to the end: the text stops inside the sequence.
        const bool incomplete = lead >= 0xc2 && lead <= 0xf4 && i + length == bytes.size();
        return Utf8Fault{.index = i, .length = length, .incomplete = incomplete};
    }
    return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    // Only a starting size: a single bad byte grows to the three bytes of U+FFFD.
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const int n = sequence_at(bytes, i);
        if (n > 0) {
            out.append(bytes.substr(i, static_cast<std::size_t>(n)));
            i += static_cast<std::size_t>(n);
        } else {
            out.append("\xEF\xBF\xBD");
            i += static_cast<std::size_t>(-n);
        }
    }
    return out;
}

// Needs pos < s.size(). Invalid bytes give U+FFFD and pos moves past the whole bad stretch, so
// loops over unchecked text still advance and finish.
char32_t next_code_point(std::string_view s, std::size_t& pos) {
    const unsigned char b = static_cast<unsigned char>(s[pos]);
    const int n = sequence_at(s, pos);
    if (n <= 0) {
        pos += static_cast<std::size_t>(n < 0 ? -n : 1);
        return U'\uFFFD';
    }
    char32_t c;
    if (n == 1) {
        c = b;
    } else if (n == 2) {
        c = b & 0x1f;
    } else if (n == 3) {
        c = b & 0x0f;
    } else {
        c = b & 0x07;
    }
    // Each continuation byte adds six bits. For E2 82 AC, c starts as 2, becomes 0x82 and then
    // 0x20AC.
    for (int k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[pos + static_cast<std::size_t>(k)]) & 0x3f);
    pos += static_cast<std::size_t>(n);
    return c;
}

// Picks the shortest form for the value, but does not check it: the caller must pass neither a
// surrogate nor a value above U+10FFFF. U+20AC gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
}

bool is_unicode_whitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

std::string_view trim_start(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Decoding moves next past the character, so pos is only updated once that character
        // proves to be white space.
        std::size_t next = pos;
        if (!is_unicode_whitespace(next_code_point(text, next))) break;
        pos = next;
    }
    return text.substr(pos);
}

// Runs forward over the whole text, because the decoder can only step forward. If all is white
// space, end stays 0 and the result is empty.
std::string_view trim_end(std::string_view text) {
    std::size_t pos = 0;
    std::size_t end = 0;  // just past the last non-white-space code point
    while (pos < text.size()) {
        const bool white = is_unicode_whitespace(next_code_point(text, pos));
        if (!white) end = pos;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::vector<std::string_view> split_lines(std::string_view bytes) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\n', start);
        std::size_t next = end == std::string_view::npos ? bytes.size() : end + 1;
        std::string_view line = bytes.substr(start, (end == std::string_view::npos ? bytes.size() : end) - start);
        // Only one carriage return goes, and only before a line feed; a last line without a line
        // feed keeps its own.
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = next;
    }
    return lines;
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    // npos means that no word is open.
    std::size_t word_start = std::string_view::npos;
    while (pos < text.size()) {
        // Start of the character about to be decoded, which is where an open word ends if it is
        // white space.
        const std::size_t here = pos;
        const bool white = is_unicode_whitespace(next_code_point(text, pos));
        if (white) {
            if (word_start != std::string_view::npos) {
                words.push_back(text.substr(word_start, here - word_start));
                word_start = std::string_view::npos;
            }
        } else if (word_start == std::string_view::npos) {
            word_start = here;
        }
    }
    // A word that runs to the end has no white space after it to close it.
    if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
    return words;
}

std::string to_lower(std::string_view text) {
    // ASCII needs no library call.
    bool ascii = true;
    for (char ch : text) {
        if (static_cast<unsigned char>(ch) >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii) {
        std::string out(text);
        for (char& ch : out) {
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        }
        return out;
    }
    if (!is_valid_utf8(text)) return std::string(text);
    std::size_t len = 0;
    // With no result buffer given, the library allocates one with malloc, hence the free below.
    uint8_t* lowered = u8_tolower(reinterpret_cast<const uint8_t*>(text.data()), text.size(), nullptr, nullptr,
                                  nullptr, &len);
    // On failure the caller gets the text back with its case unchanged.
    if (lowered == nullptr) return std::string(text);
    std::string out(reinterpret_cast<const char*>(lowered), len);
    std::free(lowered);
    return out;
}

std::optional<std::string> utf16le_to_utf8(std::string_view bytes) {
    if (bytes.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint16_t> units(bytes.size() / 2);
    for (std::size_t i = 0; i < units.size(); ++i) {
        // Low byte first: 3D D8 becomes D83D. The casts to unsigned char stop bytes of 80 and
        // above from being sign-extended into the other half.
        units[i] = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                              (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    }
    if (units.empty()) return std::string();
    // u16_check returns the first bad unit, or null if all are well formed, so an unpaired
    // surrogate is refused before conversion.
    if (::u16_check(units.data(), units.size()) != nullptr) return std::nullopt;
    std::size_t length = 0;
    std::uint8_t* converted = ::u16_to_u8(units.data(), units.size(), nullptr, &length);
    if (converted == nullptr) return std::nullopt;
    std::string out(reinterpret_cast<const char*>(converted), length);
    std::free(converted);
    return out;
}

}  // namespace support
