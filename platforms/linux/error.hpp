#pragma once
// Errors of the Linux host-inspection layer.
//
// `LinuxSurveyError` is the layer's error; `ServiceInstallError`,
// `ProcessError` and `IpWithPortError` are the inner errors some of its
// variants carry. Every type offers display(), debug() and source() (with
// cause() as an older name of source()), and boxes into `support::BoxedError`.
#include <optional>
#include <string>
#include <variant>

#include "support/error.hpp"
#include "support/io_error.hpp"

namespace linux_survey {

// Failures while preparing the agent's install directory.
class ServiceInstallError {
public:
    struct SetupService {
        std::string reason;
    };
    struct CopyFiles {
        support::IoError error;
    };
    struct NoInstallDirectory {};
    using Variant = std::variant<SetupService, CopyFiles, NoInstallDirectory>;

    ServiceInstallError(Variant value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)

    static ServiceInstallError setup_service(std::string reason) { return {SetupService{std::move(reason)}}; }
    static ServiceInstallError copy_files(support::IoError error) { return {CopyFiles{std::move(error)}}; }
    static ServiceInstallError no_install_directory() { return {NoInstallDirectory{}}; }

    const Variant& value() const { return value_; }

    std::string display() const;
    std::string debug() const;
    std::optional<support::BoxedError> source() const;
    std::optional<support::BoxedError> cause() const { return source(); }
    std::string to_string() const { return display(); }

private:
    Variant value_;
};

// Failure to read a process's start time.
class ProcessError {
public:
    struct OpenProcess {
        support::IoError source;
    };
    using Variant = std::variant<OpenProcess>;

    ProcessError(Variant value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
    static ProcessError open_process(support::IoError source) { return {OpenProcess{std::move(source)}}; }

    const Variant& value() const { return value_; }

    std::string display() const;
    std::string debug() const;
    std::optional<support::BoxedError> source() const;
    std::optional<support::BoxedError> cause() const { return source(); }
    std::string to_string() const { return display(); }

private:
    Variant value_;
};

// A /proc/net address text that is not an address and port.
class IpWithPortError {
public:
    struct StringToIpWithPort {
        std::string text;
    };
    using Variant = std::variant<StringToIpWithPort>;

    IpWithPortError(Variant value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
    static IpWithPortError string_to_ip_with_port(std::string text) {
        return {StringToIpWithPort{std::move(text)}};
    }

    const Variant& value() const { return value_; }

    std::string display() const;
    std::string debug() const;
    std::optional<support::BoxedError> source() const { return std::nullopt; }
    std::optional<support::BoxedError> cause() const { return source(); }
    std::string to_string() const { return display(); }

private:
    Variant value_;
};

// The error of the host-inspection layer.
class LinuxSurveyError {
public:
    struct UninstallNotImplemented {};
    struct UnsupportedInitSystem {
        std::string text;
    };
    struct Uninstall {
        std::string text;
    };
    struct Install {
        std::string text;
    };
    struct NotAdmin {};
    struct StartTimeError {
        ProcessError error;
    };
    struct ConversionError {
        IpWithPortError error;
    };
    struct InstallError {
        ServiceInstallError error;
    };
    using Variant = std::variant<UninstallNotImplemented, UnsupportedInitSystem, Uninstall, Install, NotAdmin,
                                 StartTimeError, ConversionError, InstallError>;

    LinuxSurveyError(Variant value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)

    static LinuxSurveyError uninstall_not_implemented() { return {UninstallNotImplemented{}}; }
    static LinuxSurveyError unsupported_init_system(std::string text) {
        return {UnsupportedInitSystem{std::move(text)}};
    }
    static LinuxSurveyError uninstall(std::string text) { return {Uninstall{std::move(text)}}; }
    static LinuxSurveyError install(std::string text) { return {Install{std::move(text)}}; }
    static LinuxSurveyError not_admin() { return {NotAdmin{}}; }
    static LinuxSurveyError start_time_error(ProcessError error) { return {StartTimeError{std::move(error)}}; }
    static LinuxSurveyError conversion_error(IpWithPortError error) { return {ConversionError{std::move(error)}}; }
    static LinuxSurveyError install_error(ServiceInstallError error) { return {InstallError{std::move(error)}}; }

    const Variant& value() const { return value_; }

    std::string display() const;
    std::string debug() const;
    std::optional<support::BoxedError> source() const;
    std::optional<support::BoxedError> cause() const { return source(); }
    // The display text as a new string (for log lines).
    std::string to_string() const { return display(); }
    // The error boxed as a generic error object.
    support::BoxedError boxed() const { return support::BoxedError(*this); }

private:
    Variant value_;
};

}  // namespace linux_survey
