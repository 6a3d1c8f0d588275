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
