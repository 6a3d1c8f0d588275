#pragma once
// The error of the JSON record readers: one line of text such as
// "missing field `pid`" or "invalid type: null, expected a string".
#include <optional>
#include <string>

#include "support/error.hpp"

namespace agent_types::json {

class ReadError {
public:
    explicit ReadError(std::string message) : message_(std::move(message)) {}
    const std::string& message() const { return message_; }
    std::string display() const { return message_; }
    std::string debug() const;
    std::optional<support::BoxedError> source() const { return std::nullopt; }
    friend bool operator==(const ReadError&, const ReadError&) = default;

private:
    std::string message_;
};

}  // namespace agent_types::json
