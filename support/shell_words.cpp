/*
 * Splits text into words by shell-like quoting rules in one left-to-right pass, expanding nothing:
 * an unquoted $, * or | is an ordinary character. Quoted and unquoted pieces that touch build up
 * one word, which ends at an unquoted space, tab or line feed. An unclosed quote drops the words
 * gathered so far and returns an error.
 */
#include "support/shell_words.hpp"

namespace support {

std::expected<std::vector<std::string>, MessageError> split_shell_words(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;  // a word has begun (possibly empty, from quotes)
    const std::size_t n = text.size();
    std::size_t i = 0;
    const auto unterminated = [] { return std::unexpected(MessageError{"unterminated quote"}); };
    while (i < n) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            // Testing in_word, not word.empty(), lets '' yield an empty word while a run of blanks
            // yields none.
            if (in_word) words.push_back(std::move(word));
            // A moved-from string has unspecified contents, so it must be emptied before reuse.
            word.clear();
            in_word = false;
            ++i;
        } else if (c == '#' && !in_word) {
            while (i < n && text[i] != '\n') ++i;
        } else if (c == '\\') {
            if (i + 1 >= n) {  // a trailing backslash stays itself
                word.push_back('\\');
                in_word = true;
                ++i;
            } else if (text[i + 1] == '\n') {
                // in_word stays as it was, so a word split across two lines is joined.
                i += 2;  // line continuation
            } else {
                word.push_back(text[i + 1]);
                in_word = true;
                i += 2;
            }
        } else if (c == '\'') {
            const std::size_t close = text.find('\'', i + 1);
            if (close == std::string_view::npos) return unterminated();
            word.append(text.substr(i + 1, close - i - 1));
            in_word = true;
            i = close + 1;
        } else if (c == '"') {
            ++i;
            bool closed = false;
            while (i < n) {
                const char d = text[i];
                if (d == '"') {
                    closed = true;
                    ++i;
                    break;
                }
                if (d == '\\') {
                    if (i + 1 >= n) return unterminated();
                    const char e = text[i + 1];
                    // Only these four lose their backslash: "\$x" gives $x, but "\d" keeps both
                    // characters. A backslash before a line feed vanishes with it.
                    if (e == '$' || e == '`' || e == '"' || e == '\\') {
                        word.push_back(e);
                    } else if (e != '\n') {
                        word.push_back('\\');
                        word.push_back(e);
                    }
                    i += 2;
                    continue;
                }
                word.push_back(d);
                ++i;
            }
            if (!closed) return unterminated();
            in_word = true;
        } else {
            word.push_back(c);
            in_word = true;
            ++i;
        }
    }
    // The last word may have no blank after it.
    if (in_word) words.push_back(std::move(word));
    return words;
}

}  // namespace support
