#pragma once
// Text helpers shared by every module.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support {

// Full Unicode lower-casing (libunistring u8_tolower, language NULL, no
// normalisation); locale-independent. Invalid UTF-8 is returned unchanged.
std::string to_lower(std::string_view text);

// Whether a code point has the Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);
// Trims Unicode White_Space from both ends (or one end).
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Lines of a file split on bytes at line feeds; a carriage return before a
// line feed is dropped. No empty line after a final line feed. The views point
// into `bytes`.
std::vector<std::string_view> split_lines(std::string_view bytes);
// Splits at runs of Unicode White_Space; no empty words.
std::vector<std::string_view> split_whitespace(std::string_view text);

bool is_valid_utf8(std::string_view bytes);

// The first bad sequence of strict UTF-8 (no surrogates, overlongs or values
// above U+10FFFF), measured as the maximal invalid subpart that `utf8_lossy`
// replaces: its 0-based byte index, its length (1 to 3 bytes) and whether the
// text ends inside it (a sequence cut short, as opposed to a wrong byte).
struct Utf8Fault {
    std::size_t index = 0;
    std::size_t length = 0;
    bool incomplete = false;
    bool operator==(const Utf8Fault&) const = default;
};
// Nothing when `bytes` is valid UTF-8.
std::optional<Utf8Fault> first_utf8_fault(std::string_view bytes);
// Decodes with each maximal invalid subpart replaced by U+FFFD (the Unicode
// recommended practice).
std::string utf8_lossy(std::string_view bytes);

// UTF-16LE bytes as UTF-8 text; nothing for an odd byte count or an unpaired
// surrogate.
std::optional<std::string> utf16le_to_utf8(std::string_view bytes);

// Decodes one code point at `pos` of valid UTF-8 and advances `pos`.
char32_t next_code_point(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t c);

}  // namespace support
