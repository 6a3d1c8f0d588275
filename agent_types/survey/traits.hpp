#pragma once
// Text forms from which item identifiers are composed.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/time.hpp"

namespace agent_types::survey {

// The text with every "0000" removed, scanning left to right; the result is
// not scanned again ("fe80:0000:0000::1" gives "fe80::::1", five zeros "0",
// eight zeros "").
std::string strip_zero_groups(std::string_view text);

namespace traits {

// An owned copy; absent stays absent.
std::optional<std::string> opt_str_to_string(std::optional<std::string_view> text);

// The text, or the empty text when absent.
std::string text_or_empty(const std::optional<std::string>& text);

// The path as UTF-8 text; the empty text when absent or not valid UTF-8.
std::string path_text_or_empty(const std::optional<std::filesystem::path>& path);
// The same for a path held as its raw bytes.
std::string path_text_or_empty(const std::optional<std::string>& path_bytes);

// The last component of a path as UTF-8 text. Trailing separators and "."
// components name the directory before them; nothing when the path has no
// such component ("/", "", "..", "a/..") or it is not valid UTF-8.
std::optional<std::string> file_name_text(const std::optional<std::filesystem::path>& path);

// The error's display text (what a hash block records for a failure).
template <class Error>
std::string error_text(const Error& error) {
    return error.display();
}

// Decimal digits, no sign, no leading zeros.
std::string number_text(std::uint32_t number);

// "2022-01-03 17:55:10.250 UTC" (fraction only when not zero: 3, 6 or 9
// digits); an absent time is the current UTC time, read at this call.
std::string time_text_or_now(const std::optional<support::UtcTime>& time);

}  // namespace traits
}  // namespace agent_types::survey
