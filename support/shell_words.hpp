#pragma once
// Shell-style word splitting: POSIX quoting without any expansion. Written
// here because no packaged library splits exactly by these rules (wordexp
// expands, and runs commands for $(...)).
//   - Space, tab and line feed outside quotes separate words (carriage return
//     is an ordinary character); runs count as one; no empty words at the ends.
//   - '...' is literal. "..." runs to the next unescaped '"'; inside it a
//     backslash before $ ` " \ gives that character, before a line feed both
//     are dropped, before anything else both are kept.
//   - Outside quotes a backslash takes the next character (a backslash and a
//     line feed are dropped); a backslash ending the text is kept.
//   - Touching parts form one word; "" or '' alone is an empty word.
//   - '#' where a word would begin starts a comment to the end of the line.
//   - A text ending inside quotes fails.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace support {

// The words, or MessageError "unterminated quote".
[[nodiscard]] std::expected<std::vector<std::string>, MessageError> split_shell_words(std::string_view text);

}  // namespace support
