#pragma once
// The error of reading the job list of a heartbeat reply.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "support/error.hpp"

namespace agent::jobs {

class JobParseError {
public:
    enum class Kind { Json, InvalidType, NoJobType, InvalidResponse };

    static JobParseError json() { return JobParseError(Kind::Json, std::monostate{}); }
    static JobParseError invalid_type(std::string type) { return JobParseError(Kind::InvalidType, std::move(type)); }
    static JobParseError no_job_type() { return JobParseError(Kind::NoJobType, std::monostate{}); }
    static JobParseError invalid_response(std::uint32_t status) {
        return JobParseError(Kind::InvalidResponse, status);
    }

    Kind kind() const { return kind_; }
    std::string display() const;
    std::string debug() const;
    std::optional<support::BoxedError> source() const { return std::nullopt; }

    friend bool operator==(const JobParseError&, const JobParseError&) = default;

private:
    using Payload = std::variant<std::monostate, std::string, std::uint32_t>;
    JobParseError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
    Kind kind_;
    Payload payload_;
};

}  // namespace agent::jobs
