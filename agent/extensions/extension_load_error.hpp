#pragma once
// The error of loading extension definitions sent by the server.
#include <optional>
#include <string>

#include "agent/json_error.hpp"
#include "support/error.hpp"

namespace agent::extensions {

class ExtensionLoadError {
public:
    enum class Kind { Parse };

    ExtensionLoadError(JsonError e) : json_(std::move(e)) {}  // NOLINT: a JSON error becomes Parse

    Kind kind() const { return Kind::Parse; }
    const JsonError& json_error() const { return json_; }
    std::string display() const { return "Unable to parse extensions from server: " + json_.display(); }
    std::string debug() const { return "Parse(" + json_.debug() + ")"; }
    std::optional<support::BoxedError> source() const { return support::BoxedError(json_); }

    friend bool operator==(const ExtensionLoadError&, const ExtensionLoadError&) = default;

private:
    JsonError json_;
};

}  // namespace agent::extensions
