/*
 * Builds the display and debug texts of four error classes, the top-level AgentError and the job,
 * database and API errors it can carry, and the cause for three of them. The switches on the
 * stored kind read the payload that belongs to it, so kind and payload must agree: std::get throws
 * std::bad_variant_access on a mismatch. AgentError calls display or debug on its payload, so
 * messages nest from the outside in. The source methods hand the inner error on in a box, or
 * return nothing.
 */
#include "agent/errors.hpp"

#include "support/text.hpp"

namespace agent {

// ---- AgentError ------------------------------------------------------------------

namespace {

// A path is raw bytes that need not be UTF-8; the lossy conversion keeps the message valid text,
// so the path shown can differ from the real one.
std::string path_text(const std::filesystem::path& path) { return support::utf8_lossy(path.native()); }

// Shared by both configuration kinds, with IoError or TomlError as Source. The path goes into
// debug_quote in its native form, without the lossy step of path_text.
template <class Source>
std::string config_debug(std::string_view name, const AgentError::ConfigFailure<Source>& f) {
    return std::string(name) + " { source: " + f.source.debug() + ", path: " + support::debug_quote(f.path.native()) +
           " }";
}

}  // namespace

// Asks the payload rather than the kind: get_if gives null when another alternative is held, so
// calling this on an error of a different kind is allowed and yields nullopt.
std::optional<std::filesystem::path> AgentError::config_path() const {
    if (const auto* f = std::get_if<ConfigFailure<support::IoError>>(&payload_)) return f->path;
    if (const auto* f = std::get_if<ConfigFailure<config::TomlError>>(&payload_)) return f->path;
    return std::nullopt;
}

std::string AgentError::display() const {
    switch (kind_) {
        case Kind::PlatformNotSupported: return "This platform is not currently supported";
        case Kind::ConfigFileNotFound: {
            const auto& f = std::get<ConfigFailure<support::IoError>>(payload_);
            return "Could not open configuration file " + path_text(f.path) + ": " + f.source.display();
        }
        case Kind::ConfigFileParseError: {
            const auto& f = std::get<ConfigFailure<config::TomlError>>(payload_);
            return "Could not parse configuration file " + path_text(f.path) + ": " + f.source.display();
        }
        case Kind::ChannelClosed: return "Internal communication channel has closed";
        // The inner text is reached through the cause only.
        case Kind::LoggingInitFailed: return "Failed to initialize logging";
        // Messages chain: an InvalidType error holding foo reads "Failed to process jobs: Invalid
        // job type: foo".
        case Kind::JobsError: return "Failed to process jobs: " + std::get<jobs::JobParseError>(payload_).display();
        case Kind::DatabaseError: return "Database error: " + std::get<db::DbError>(payload_).display();
        case Kind::ApiError:
            return "Error communicating with API: " + std::get<api::ApiClientError>(payload_).display();
        case Kind::ExtensionError:
            return "Error occurred while processing extension: " +
                   std::get<extensions::ExtensionLoadError>(payload_).display();
        case Kind::StopInspectionSignal: return "Signal received to stop in-progress inspection";
        // The payload is bare text rather than an error object, which is why source gives nothing
        // for this kind.
        case Kind::SignalError: return "Could not communicate between workers: " + std::get<std::string>(payload_);
    }
    // Reached only if kind_ holds no named enumerator. The switch has no default, so a compiler
    // can warn when a new kind gets no case.
    return {};
}

// Follows the enumerator names, with the payload's own debug text in brackets, so nesting stays
// visible. Unlike display, it includes the LoggingError.
std::string AgentError::debug() const {
    switch (kind_) {
        case Kind::PlatformNotSupported: return "PlatformNotSupported";
        case Kind::ConfigFileNotFound:
            return config_debug("ConfigFileNotFound", std::get<ConfigFailure<support::IoError>>(payload_));
        case Kind::ConfigFileParseError:
            return config_debug("ConfigFileParseError", std::get<ConfigFailure<config::TomlError>>(payload_));
        case Kind::ChannelClosed: return "ChannelClosed";
        case Kind::LoggingInitFailed: return "LoggingInitFailed(" + std::get<LoggingError>(payload_).debug() + ")";
        case Kind::JobsError: return "JobsError(" + std::get<jobs::JobParseError>(payload_).debug() + ")";
        case Kind::DatabaseError: return "DatabaseError(" + std::get<db::DbError>(payload_).debug() + ")";
        case Kind::ApiError: return "ApiError(" + std::get<api::ApiClientError>(payload_).debug() + ")";
        case Kind::ExtensionError:
            return "ExtensionError(" + std::get<extensions::ExtensionLoadError>(payload_).debug() + ")";
        case Kind::StopInspectionSignal: return "StopInspectionSignal";
        case Kind::SignalError: return "SignalError(" + support::debug_quote(std::get<std::string>(payload_)) + ")";
    }
    return {};
}

std::optional<support::BoxedError> AgentError::source() const {
    switch (kind_) {
        // Only the cause is boxed; the path stays behind and is available from config_path.
        case Kind::ConfigFileNotFound: return support::BoxedError(std::get<ConfigFailure<support::IoError>>(payload_).source);
        case Kind::ConfigFileParseError:
            return support::BoxedError(std::get<ConfigFailure<config::TomlError>>(payload_).source);
        case Kind::LoggingInitFailed: return support::BoxedError(std::get<LoggingError>(payload_));
        case Kind::JobsError: return support::BoxedError(std::get<jobs::JobParseError>(payload_));
        case Kind::DatabaseError: return support::BoxedError(std::get<db::DbError>(payload_));
        case Kind::ApiError: return support::BoxedError(std::get<api::ApiClientError>(payload_));
        case Kind::ExtensionError: return support::BoxedError(std::get<extensions::ExtensionLoadError>(payload_));
        // Covers PlatformNotSupported, ChannelClosed, StopInspectionSignal and SignalError, which
        // carry no error object. A new kind that does carry one would land here and lose its cause
        // without a warning.
        default: return std::nullopt;
    }
}

// ---- JobParseError -----------------------------------------------------------------

std::string jobs::JobParseError::display() const {
    // InvalidType needs a string payload and InvalidResponse a 32-bit number: 502 gives "Invalid
    // server response: 502". The Json text is fixed and carries no parser detail.
    switch (kind_) {
        case Kind::Json: return "Could not parse jobs json";
        case Kind::InvalidType: return "Invalid job type: " + std::get<std::string>(payload_);
        case Kind::NoJobType: return "Job contains no type";
        case Kind::InvalidResponse: return "Invalid server response: " + std::to_string(std::get<std::uint32_t>(payload_));
    }
    return {};
}

std::string jobs::JobParseError::debug() const {
    switch (kind_) {
        case Kind::Json: return "Json";
        // Quoting shows an empty or space-padded type that display would blur into its sentence.
        case Kind::InvalidType: return "InvalidType(" + support::debug_quote(std::get<std::string>(payload_)) + ")";
        case Kind::NoJobType: return "NoJobType";
        case Kind::InvalidResponse: return "InvalidResponse(" + std::to_string(std::get<std::uint32_t>(payload_)) + ")";
    }
    return {};
}

// ---- DbError -------------------------------------------------------------------------

std::string db::DbError::display() const {
    switch (kind_) {
        case Kind::SqlError:
            return "Sql encountered an error: " + std::get<agent_types::db::SqliteError>(payload_).display();
        case Kind::Json: return "Cannot serialize data: " + std::get<JsonError>(payload_).display();
        case Kind::NotConfigured: return "Database not configured";
        case Kind::Unusable: {
            // Path and reason are already strings, so path_text is not needed: /tmp/a.db and "not
            // a regular file" give "Cannot use database /tmp/a.db: not a regular file".
            const auto& u = std::get<UnusableDatabase>(payload_);
            return "Cannot use database " + u.path + ": " + u.reason;
        }
    }
    return {};
}

std::string db::DbError::debug() const {
    switch (kind_) {
        case Kind::SqlError: return "SqlError(" + std::get<agent_types::db::SqliteError>(payload_).debug() + ")";
        case Kind::Json: return "Json(" + std::get<JsonError>(payload_).debug() + ")";
        case Kind::NotConfigured: return "NotConfigured";
        case Kind::Unusable: {
            const auto& u = std::get<UnusableDatabase>(payload_);
            return "Unusable { path: " + support::debug_quote(u.path) + ", reason: " + support::debug_quote(u.reason) + " }";
        }
    }
    return {};
}

std::optional<support::BoxedError> db::DbError::source() const {
    switch (kind_) {
        case Kind::SqlError: return support::BoxedError(std::get<agent_types::db::SqliteError>(payload_));
        case Kind::Json: return support::BoxedError(std::get<JsonError>(payload_));
        case Kind::NotConfigured: return std::nullopt;
        // The reason is plain text that display already shows, so there is no inner error to hand
        // on.
        case Kind::Unusable: return std::nullopt;
    }
    return std::nullopt;
}

// ---- ApiClientError ---------------------------------------------------------------------

std::string api::ApiClientError::display() const {
    // web_ is dereferenced only for Generic and FetchUploadUrls, so an error of those kinds must
    // hold one; the other kinds do not touch it.
    switch (kind_) {
        case Kind::NoApi: return "No remote API configured";
        case Kind::Generic: return "Error communicating with API: " + web_->display();
        case Kind::Json: return "Error occurred while processing json";
        case Kind::FetchUploadUrls: return "Cannot fetch upload URL options: " + web_->display();
        case Kind::ExhaustedUploadUrls: return "Exhausted all upload URL options";
        case Kind::ExhaustedDownloadUrls: return "Exhausted all download URL options";
        case Kind::ExceededJobFetchRetries: return "Exceeded job fetch retries";
    }
    return {};
}

std::string api::ApiClientError::debug() const {
    switch (kind_) {
        case Kind::NoApi: return "NoApi";
        case Kind::Generic: return "Generic(" + web_->debug() + ")";
        case Kind::Json: return "Json";
        case Kind::FetchUploadUrls: return "FetchUploadUrls(" + web_->debug() + ")";
        case Kind::ExhaustedUploadUrls: return "ExhaustedUploadUrls";
        case Kind::ExhaustedDownloadUrls: return "ExhaustedDownloadUrls";
        case Kind::ExceededJobFetchRetries: return "ExceededJobFetchRetries";
    }
    return {};
}

std::optional<support::BoxedError> api::ApiClientError::source() const {
    // Generic alone hands on its web error as a cause; the one in FetchUploadUrls shows up only
    // through display and debug.
    if (kind_ == Kind::Generic) return support::BoxedError(*web_);
    return std::nullopt;
}

}  // namespace agent
