#pragma once
// The error of reading the job list of a heartbeat reply.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "agent_types/json/read_error.hpp"
#include "support/error.hpp"

namespace agent::jobs {

class JobParseError {
public:
    enum class Kind { Json, InvalidType, NoJobType, InvalidResponse };

    static JobParseError json() { return JobParseError(Kind::Json, std::monostate{}); }
    // A `Json` error that keeps the reader's message. Its texts are those of
    // `json()`: the message is for tests and debugging, not for the logs.
    static JobParseError json(agent_types::json::ReadError cause) {
        return JobParseError(Kind::Json, std::move(cause));
    }
    static JobParseError invalid_type(std::string type) { return JobParseError(Kind::InvalidType, std::move(type)); }
    static JobParseError no_job_type() { return JobParseError(Kind::NoJobType, std::monostate{}); }
    static JobParseError invalid_response(std::uint32_t status) {
        return JobParseError(Kind::InvalidResponse, status);
    }

    Kind kind() const { return kind_; }
    // The reader's error behind a `Json` error, when it was kept.
    const agent_types::json::ReadError* read_error() const {
        return std::get_if<agent_types::json::ReadError>(&payload_);
    }
    std::string display() const;
    std::string debug() const;
    std::optional<support::BoxedError> source() const { return std::nullopt; }

    friend bool operator==(const JobParseError&, const JobParseError&) = default;

private:
    using Payload = std::variant<std::monostate, std::string, std::uint32_t, agent_types::json::ReadError>;
    JobParseError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
    Kind kind_;
    Payload payload_;
};

}  // namespace agent::jobs
