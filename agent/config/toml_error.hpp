#pragma once
// An error of reading a TOML document: a syntax error, or a value that does
// not fit the expected record (wrong type, negative, out of range, repeated).
#include <cstdint>
#include <optional>
#include <string>

#include "support/error.hpp"

namespace agent::config {

class TomlError {
public:
    TomlError(std::string message, std::optional<std::uint32_t> line = std::nullopt,
              std::optional<std::uint32_t> column = std::nullopt)
        : message_(std::move(message)), line_(line), column_(column) {}

    const std::string& message() const { return message_; }
    std::optional<std::uint32_t> line() const { return line_; }
    std::optional<std::uint32_t> column() const { return column_; }

    // "<message> at line L, column C" (the position parts only when known).
    std::string display() const;
    // `TomlError { message: "...", line: Some(3), column: Some(1) }`
    std::string debug() const;
    std::optional<support::BoxedError> source() const { return std::nullopt; }

    friend bool operator==(const TomlError&, const TomlError&) = default;

private:
    std::string message_;
    std::optional<std::uint32_t> line_;
    std::optional<std::uint32_t> column_;
};

}  // namespace agent::config
