/*
 * Carries a failure as one value: a kind that says what happened and a variant holding the
 * matching cause, path or text. Values come from the named factories or the converting
 * constructors, and both set kind and payload together through the private constructor. Callers
 * branch on kind, print display or debug, and follow source to the inner error.
 */
#pragma once
// The top-level failure of start-up and the service.
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "agent/api/api_client_error.hpp"
#include "agent/config/toml_error.hpp"
#include "agent/db/db_error.hpp"
#include "agent/extensions/extension_load_error.hpp"
#include "agent/jobs/job_parse_error.hpp"
#include "agent/logging_error.hpp"
#include "support/error.hpp"
#include "support/io_error.hpp"

namespace agent {

class AgentError {
public:
    // A new enumerator needs a case in display and debug, and one in source if it carries a cause.
    enum class Kind {
        PlatformNotSupported,
        ConfigFileNotFound,
        ConfigFileParseError,
        ChannelClosed,
        LoggingInitFailed,
        JobsError,
        DatabaseError,
        ApiError,
        ExtensionError,
        StopInspectionSignal,
        SignalError,
    };

    // A configuration error: the cause and the file's path.
    template <class Source>
    struct ConfigFailure {
        Source source;
        std::filesystem::path path;
        friend bool operator==(const ConfigFailure&, const ConfigFailure&) = default;
    };

    // The monostate payload marks a kind with nothing to add to its name.
    static AgentError platform_not_supported() { return AgentError(Kind::PlatformNotSupported, std::monostate{}); }
    static AgentError config_file_not_found(support::IoError source, std::filesystem::path path) {
        return AgentError(Kind::ConfigFileNotFound,
                          ConfigFailure<support::IoError>{std::move(source), std::move(path)});
    }
    static AgentError config_file_parse_error(config::TomlError source, std::filesystem::path path) {
        return AgentError(Kind::ConfigFileParseError,
                          ConfigFailure<config::TomlError>{std::move(source), std::move(path)});
    }
    static AgentError channel_closed() { return AgentError(Kind::ChannelClosed, std::monostate{}); }
    static AgentError stop_inspection_signal() { return AgentError(Kind::StopInspectionSignal, std::monostate{}); }
    static AgentError signal_error(std::string text) { return AgentError(Kind::SignalError, std::move(text)); }

    // Conversions that wrap a cause into its variant.
    AgentError(LoggingError e) : AgentError(Kind::LoggingInitFailed, std::move(e)) {}               // NOLINT
    // Being implicit, this lets a function that returns AgentError return a JobParseError as it
    // is; its neighbours do the same for their types.
    AgentError(jobs::JobParseError e) : AgentError(Kind::JobsError, std::move(e)) {}                // NOLINT
    AgentError(db::DbError e) : AgentError(Kind::DatabaseError, std::move(e)) {}                    // NOLINT
    AgentError(api::ApiClientError e) : AgentError(Kind::ApiError, std::move(e)) {}                 // NOLINT
    AgentError(extensions::ExtensionLoadError e) : AgentError(Kind::ExtensionError, std::move(e)) {}  // NOLINT

    Kind kind() const { return kind_; }
    // The path of the two configuration variants.
    std::optional<std::filesystem::path> config_path() const;

    std::string display() const;
    std::string debug() const;
    // Empty for the kinds without an inner error, SignalError among them.
    std::optional<support::BoxedError> source() const;

private:
    using Payload = std::variant<std::monostate, ConfigFailure<support::IoError>, ConfigFailure<config::TomlError>,
                                 LoggingError, jobs::JobParseError, db::DbError, api::ApiClientError,
                                 extensions::ExtensionLoadError, std::string>;
    // Does not check that the payload fits the kind; a wrong pair compiles and can make display,
    // debug or source throw std::bad_variant_access later.
    AgentError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
    // Needed beside the variant because PlatformNotSupported, ChannelClosed and
    // StopInspectionSignal all hold monostate, so the active alternative alone cannot tell them
    // apart.
    Kind kind_;
    Payload payload_;
};

}  // namespace agent
