/*
 * Turns a list of key/value entries into flat TOML text. toml_lines_text hands the entries of a
 * TomlLines to write_toml_lines, which picks the written form from the type each variant holds and
 * sends quoted keys, texts and paths through append_basic_string. That helper escapes but does not
 * check UTF-8, so write_toml_lines validates first, while toml_basic_string leaves the check to
 * its caller.
 */
#include "platforms/linux/install/toml_lines.hpp"

#include <fmt/format.h>

#include "support/text.hpp"

namespace linux_survey::install {

namespace {

constexpr std::uint64_t TOML_INTEGER_MAX = 9223372036854775807ull;

// An empty key or one with any other character must be quoted: a bare `a.b` would be read as key
// `b` inside table `a`.
bool is_bare_key(std::string_view key) {
    if (key.empty()) return false;
    for (char c : key) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

void append_basic_string(std::string& out, std::string_view text) {
    out.push_back('"');
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7f)
                    fmt::format_to(std::back_inserter(out), "\\u{:04X}", static_cast<unsigned>(c));
                else
                    out.push_back(ch);
        }
    }
    out.push_back('"');
}

}  // namespace

std::string TomlWriteError::debug() const { return support::debug_quote(message_); }

std::string toml_basic_string(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_basic_string(out, text);
    return out;
}

std::expected<void, TomlWriteError> write_toml_lines(const std::vector<TomlEntry>& entries, std::string& out) {
    // Lines gather here, so an early return on a bad entry leaves `out` untouched.
    std::string text;
    text.reserve(128);
    for (const auto& entry : entries) {
        if (is_bare_key(entry.key)) {
            text += entry.key;
        } else {
            // Bare keys are pure ASCII, so only quoted ones need this check.
            if (!support::is_valid_utf8(entry.key))
                return std::unexpected(TomlWriteError("key contains invalid UTF-8 characters"));
            append_basic_string(text, entry.key);
        }
        text += " = ";
        if (const auto* s = std::get_if<std::string>(&entry.value)) {
            if (!support::is_valid_utf8(*s))
                return std::unexpected(TomlWriteError("string contains invalid UTF-8 characters"));
            append_basic_string(text, *s);
        } else if (const auto* p = std::get_if<TomlPath>(&entry.value)) {
            const std::string& bytes = p->path.native();
            if (!support::is_valid_utf8(bytes))
                return std::unexpected(TomlWriteError("path contains invalid UTF-8 characters"));
            append_basic_string(text, bytes);
        } else if (const auto* u = std::get_if<std::uint64_t>(&entry.value)) {
            // TOML integers are signed 64-bit; larger values all mean "never".
            fmt::format_to(std::back_inserter(text), "{}", *u > TOML_INTEGER_MAX ? TOML_INTEGER_MAX : *u);
        } else if (const auto* i = std::get_if<std::int64_t>(&entry.value)) {
            fmt::format_to(std::back_inserter(text), "{}", *i);
        } else {
            // bool is the one alternative left, so this get cannot throw.
            text += std::get<bool>(entry.value) ? "true" : "false";
        }
        text += '\n';
    }
    out += text;
    return {};
}

std::expected<std::string, TomlWriteError> toml_lines_text(const TomlLines& lines) {
    std::string out;
    if (auto r = write_toml_lines(lines.entries(), out); !r) return std::unexpected(r.error());
    return out;
}

}  // namespace linux_survey::install
