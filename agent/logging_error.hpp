/*
 * Carries the reason why the logging set-up failed as one of two alternatives, built through the
 * static functions. The text functions choose their wording by the alternative held, and just the
 * directory case has an inner I/O error.
 */
#pragma once
// The error of the logging set-up.
#include <optional>
#include <string>
#include <variant>

#include "support/error.hpp"
#include "support/io_error.hpp"

namespace agent {

class LoggingError {
public:
    // A logger was installed already.
    struct InitLogging {};
    // The log directory could not be created (or is not a directory).
    struct CreateLogDir {
        support::IoError error;
    };
    using Variant = std::variant<InitLogging, CreateLogDir>;

    LoggingError(Variant value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
    static LoggingError init_logging() { return {InitLogging{}}; }
    static LoggingError create_log_dir(support::IoError error) { return {CreateLogDir{std::move(error)}}; }

    const Variant& value() const { return value_; }

    // Leaves the I/O error out; a caller who needs its details must use debug() or value().
    std::string display() const {
        return std::holds_alternative<InitLogging>(value_) ? "Logging initialization failed"
                                                           : "Cannot create log directory";
    }
    std::string debug() const {
        if (std::holds_alternative<InitLogging>(value_)) return "InitLogging";
        // The other alternative has returned above, so std::get cannot throw here. A third
        // alternative would need its own branch.
        return "CreateLogDir(" + std::get<CreateLogDir>(value_).error.debug() + ")";
    }
    // Empty even for CreateLogDir, so following the chain of sources does not reach the I/O error.
    std::optional<support::BoxedError> source() const { return std::nullopt; }
    std::optional<support::BoxedError> cause() const { return source(); }
    std::string to_string() const { return display(); }

private:
    Variant value_;
};

}  // namespace agent
