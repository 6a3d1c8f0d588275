#pragma once
// A JSON error (reading or writing) as a value, for the error types that
// carry one.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/error.hpp"
#include "support/json_writer.hpp"

namespace agent {

class JsonError {
public:
    explicit JsonError(std::string message) : message_(std::move(message)) {}
    // The reader's or converter's exception text.
    static JsonError from_exception(const nlohmann::json::exception& e) { return JsonError(e.what()); }
    // The writer's refusal.
    static JsonError from_write_error(const support::JsonWriteError& e) { return JsonError(e.display()); }

    const std::string& message() const { return message_; }
    std::string display() const { return message_; }
    // `JsonError("...")`
    std::string debug() const { return "JsonError(" + support::debug_quote(message_) + ")"; }
    std::optional<support::BoxedError> source() const { return std::nullopt; }

    friend bool operator==(const JsonError&, const JsonError&) = default;

private:
    std::string message_;
};

}  // namespace agent
