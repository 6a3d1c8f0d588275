/*
 * Produces the texts and the cause chain of the Linux layer's error types. Each error holds a
 * variant, and display() gives the message for people while debug() names the alternative and its
 * contents. Outer errors call display() or debug() on the inner error they carry, so nested texts
 * are built from the inside out. source() hands out the inner error, boxed, where an alternative
 * has one.
 */
#include "platforms/linux/error.hpp"

#include <fmt/format.h>

namespace linux_survey {

namespace {

// Joins several lambdas into one visitor, so that std::visit picks the lambda by the type of the
// active alternative. The using declaration brings all the call operators into one scope; without
// it a call would be ambiguous between the bases.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
// Lets `Overloaded{...}` deduce its template arguments from the lambdas, whose types cannot be
// written out.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace

std::string ServiceInstallError::display() const {
    return std::visit(Overloaded{
                          [](const SetupService& v) { return fmt::format("Cannot setup service: {}", v.reason); },
                          [](const CopyFiles& v) { return fmt::format("Cannot copy files: {}", v.error.display()); },
                          [](const NoInstallDirectory&) { return std::string("No install directory specified"); },
                      },
                      value_);
}

std::string ServiceInstallError::debug() const {
    return std::visit(Overloaded{
                          [](const SetupService& v) { return fmt::format("SetupService({})", support::debug_quote(v.reason)); },
                          [](const CopyFiles& v) { return fmt::format("CopyFiles({})", v.error.debug()); },
                          [](const NoInstallDirectory&) { return std::string("NoInstallDirectory"); },
                      },
                      value_);
}

// Only CopyFiles carries another error. The reason in SetupService is plain text and is already
// part of the message.
std::optional<support::BoxedError> ServiceInstallError::source() const {
    if (const auto* v = std::get_if<CopyFiles>(&value_)) return support::BoxedError(v->error);
    return std::nullopt;
}

// The message leaves out the underlying I/O error, which a caller gets from source() or debug().
std::string ProcessError::display() const { return "Error reading stat file"; }

std::string ProcessError::debug() const {
    // OpenProcess is the variant's only alternative, so std::get needs no check of which one is
    // active. A second alternative would require a visit here, as in ServiceInstallError.
    const auto& v = std::get<OpenProcess>(value_);
    // Doubled braces are fmt's escape for literal ones, so the text reads `OpenProcess { source:
    // ... }`.
    return fmt::format("OpenProcess {{ source: {} }}", v.source.debug());
}

std::optional<support::BoxedError> ProcessError::source() const {
    return support::BoxedError(std::get<OpenProcess>(value_).source);
}

std::string IpWithPortError::display() const {
    return fmt::format("Unable to convert {} to IpWithPort", std::get<StringToIpWithPort>(value_).text);
}

std::string IpWithPortError::debug() const {
    return fmt::format("StringToIpWithPort({})", support::debug_quote(std::get<StringToIpWithPort>(value_).text));
}

// Start time and conversion errors show a fixed sentence without their cause, while an install
// error includes the inner message. There is no catch-all lambda, so adding an alternative without
// a text for it fails to compile.
std::string LinuxSurveyError::display() const {
    return std::visit(
        Overloaded{
            [](const UninstallNotImplemented&) {
                return std::string("Uninstallation is not supported on this platform");
            },
            [](const UnsupportedInitSystem& v) { return fmt::format("Unsupported init system: {}", v.text); },
            [](const Uninstall& v) { return fmt::format("Uninstall error: {}", v.text); },
            [](const Install& v) { return fmt::format("Installation error: {}", v.text); },
            [](const NotAdmin&) { return std::string("Not an admin"); },
            [](const StartTimeError&) { return std::string("Cannot get process start time"); },
            [](const ConversionError&) { return std::string("Error occurred while performing conversion"); },
            [](const InstallError& v) { return fmt::format("Error installing agent service: {}", v.error.display()); },
        },
        value_);
}

std::string LinuxSurveyError::debug() const {
    using support::debug_quote;
    return std::visit(
        Overloaded{
            [](const UninstallNotImplemented&) { return std::string("UninstallNotImplemented"); },
            [](const UnsupportedInitSystem& v) { return fmt::format("UnsupportedInitSystem({})", debug_quote(v.text)); },
            [](const Uninstall& v) { return fmt::format("Uninstall({})", debug_quote(v.text)); },
            [](const Install& v) { return fmt::format("Install({})", debug_quote(v.text)); },
            [](const NotAdmin&) { return std::string("NotAdmin"); },
            [](const StartTimeError& v) { return fmt::format("StartTimeError({})", v.error.debug()); },
            [](const ConversionError& v) { return fmt::format("ConversionError({})", v.error.debug()); },
            [](const InstallError& v) { return fmt::format("InstallError({})", v.error.debug()); },
        },
        value_);
}

// The generic lambda answers for the alternatives without an inner error, since overload
// resolution prefers the exact, non-template ones. A new alternative that carries an error needs
// its own lambda, or it falls through to "no source" without a compile error. The return types are
// spelled out because std::visit needs the same type from each lambda.
std::optional<support::BoxedError> LinuxSurveyError::source() const {
    return std::visit(Overloaded{
                          [](const StartTimeError& v) -> std::optional<support::BoxedError> { return v.error; },
                          [](const ConversionError& v) -> std::optional<support::BoxedError> { return v.error; },
                          [](const InstallError& v) -> std::optional<support::BoxedError> { return v.error; },
                          [](const auto&) -> std::optional<support::BoxedError> { return std::nullopt; },
                      },
                      value_);
}

}  // namespace linux_survey
