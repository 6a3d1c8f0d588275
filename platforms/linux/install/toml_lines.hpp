#pragma once
// Our own writer of flat `key = value` TOML lines. toml++ formats values in its
// own way (quoting, escapes, spacing, tables), so the files the agent writes
// would not match what administrators and older agents expect; this writer
// gives one fixed form for every writer of `config.toml`:
//   - one line per entry, in the given order: the key, " = ", the value, "\n";
//   - no table header;
//   - texts and paths as TOML basic strings: `"` and `\` escaped, \b \t \n \f \r
//     as such, every other character U+0000..U+001F and U+007F as \u00XX
//     (upper-case hex);
//   - integers in decimal; an unsigned value above 9223372036854775807 (which
//     TOML cannot hold) is written as 9223372036854775807;
//   - booleans as true or false.
// Everything written loads back as the same value (the clamped integers aside).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "support/error.hpp"

namespace linux_survey::install {

// A path is written like a text, but must be valid UTF-8.
struct TomlPath {
    std::filesystem::path path;
};

using TomlValue = std::variant<std::string, TomlPath, std::uint64_t, std::int64_t, bool>;

struct TomlEntry {
    std::string key;
    TomlValue value;
};

// An ordered list of present (key, value) pairs.
class TomlLines {
public:
    // Adds the pair when the value is present.
    template <class T>
    TomlLines& add(std::string key, const std::optional<T>& value) {
        if (value) add(std::move(key), *value);
        return *this;
    }
    TomlLines& add(std::string key, std::string value) {
        entries_.push_back({std::move(key), std::move(value)});
        return *this;
    }
    TomlLines& add(std::string key, const char* value) { return add(std::move(key), std::string(value)); }
    TomlLines& add(std::string key, const std::filesystem::path& value) {
        entries_.push_back({std::move(key), TomlPath{value}});
        return *this;
    }
    TomlLines& add(std::string key, bool value) {
        entries_.push_back({std::move(key), value});
        return *this;
    }
    template <class T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
    TomlLines& add(std::string key, T value) {
        if constexpr (std::is_signed_v<T>)
            entries_.push_back({std::move(key), static_cast<std::int64_t>(value)});
        else
            entries_.push_back({std::move(key), static_cast<std::uint64_t>(value)});
        return *this;
    }

    const std::vector<TomlEntry>& entries() const { return entries_; }

private:
    std::vector<TomlEntry> entries_;
};

// The writer's only failure: a text or path that is not valid UTF-8.
class TomlWriteError {
public:
    explicit TomlWriteError(std::string message) : message_(std::move(message)) {}
    std::string display() const { return message_; }
    std::string debug() const;
    std::optional<support::BoxedError> source() const { return std::nullopt; }

private:
    std::string message_;
};

// A TOML basic string for `text` (which must be valid UTF-8), quotes included.
std::string toml_basic_string(std::string_view text);

// Appends the lines to `out`. Fails with "path contains invalid UTF-8
// characters" (or "string contains invalid UTF-8 characters" for a text);
// then `out` is left as it was.
[[nodiscard]] std::expected<void, TomlWriteError> write_toml_lines(const std::vector<TomlEntry>& entries,
                                                                   std::string& out);
[[nodiscard]] std::expected<std::string, TomlWriteError> toml_lines_text(const TomlLines& lines);

}  // namespace linux_survey::install
