/*
 * Renders a TOML error in two forms from the same fields: a sentence for people and a struct-like
 * dump for diagnostics.
 */
#include "agent/config/toml_error.hpp"

namespace agent::config {

namespace {
std::string opt_debug(std::optional<std::uint32_t> v) {
    return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
}
}  // namespace

std::string TomlError::display() const {
    std::string out = message_;
    if (line_) {
        out += " at line " + std::to_string(*line_);
        // A column without a line is dropped here, while debug() still shows it.
        if (column_) out += ", column " + std::to_string(*column_);
    }
    return out;
}

std::string TomlError::debug() const {
    return "TomlError { message: " + support::debug_quote(message_) + ", line: " + opt_debug(line_) +
           ", column: " + opt_debug(column_) + " }";
}

}  // namespace agent::config
