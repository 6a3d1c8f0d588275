/*
 * Pins down what LinuxSurveyError shows to callers: its display and debug texts, its variant order
 * and the chain of errors it wraps. A table covers the texts and whether a source exists, and the
 * later tests walk the chain link by link and check escaping. Expected texts that include a system
 * error are built from that IoError's own display() and debug(), so they do not depend on the
 * platform's wording.
 */
#include "platforms/linux/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace linux_survey {
namespace {

using support::IoError;

struct Case {
    LinuxSurveyError error;
    std::string display;
    std::string debug;
    // True for the rows that wrap another error object; variants that carry only a text, or
    // nothing, have no source.
    bool has_source;
};

TEST(LinuxSurveyError, DisplayDebugAndSourceOfEveryVariant) {
    const IoError denied = IoError::from_errno(EACCES);
    const IoError missing = IoError::from_errno(ENOENT);
    const std::vector<Case> cases = {
        {LinuxSurveyError::uninstall_not_implemented(), "Uninstallation is not supported on this platform",
         "UninstallNotImplemented", false},
        {LinuxSurveyError::unsupported_init_system("Unknown"), "Unsupported init system: Unknown",
         "UnsupportedInitSystem(\"Unknown\")", false},
        {LinuxSurveyError::uninstall("gone"), "Uninstall error: gone", "Uninstall(\"gone\")", false},
        {LinuxSurveyError::install("DIZ Oruzi is already installed via systemd"),
         "Installation error: DIZ Oruzi is already installed via systemd",
         "Install(\"DIZ Oruzi is already installed via systemd\")", false},
        {LinuxSurveyError::not_admin(), "Not an admin", "NotAdmin", false},
        {LinuxSurveyError::start_time_error(ProcessError::open_process(missing)), "Cannot get process start time",
         "StartTimeError(OpenProcess { source: " + missing.debug() + " })", true},
        {LinuxSurveyError::conversion_error(IpWithPortError::string_to_ip_with_port("0100007F:zz")),
         "Error occurred while performing conversion", "ConversionError(StringToIpWithPort(\"0100007F:zz\"))", true},
        {LinuxSurveyError::install_error(ServiceInstallError::copy_files(denied)),
         "Error installing agent service: Cannot copy files: " + denied.display(),
         "InstallError(CopyFiles(" + denied.debug() + "))", true},
        {LinuxSurveyError::install_error(ServiceInstallError::no_install_directory()),
         "Error installing agent service: No install directory specified", "InstallError(NoInstallDirectory)", true},
        {LinuxSurveyError::install_error(ServiceInstallError::setup_service("path contains invalid UTF-8 characters")),
         "Error installing agent service: Cannot setup service: path contains invalid UTF-8 characters",
         "InstallError(SetupService(\"path contains invalid UTF-8 characters\"))", true},
    };
    for (const Case& c : cases) {
        // The debug text labels the row because it spells out the variant and its payload.
        SCOPED_TRACE(c.debug);
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.to_string(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
        EXPECT_EQ(c.error.source().has_value(), c.has_source);
        EXPECT_EQ(c.error.cause().has_value(), c.has_source);
        // Boxing erases the static type, so the texts must still come through unchanged and the
        // downcast must find the concrete type again.
        support::BoxedError boxed = c.error;
        EXPECT_EQ(boxed.display(), c.display);
        EXPECT_EQ(boxed.debug(), c.debug);
        ASSERT_NE(boxed.downcast<LinuxSurveyError>(), nullptr);
    }
}

// Position in the variant is checked at the start, middle and end. Inserting an alternative ahead
// of NotAdmin, for instance, would move it from 4 to 5 and fail here.
TEST(LinuxSurveyError, VariantIndexFollowsTheDeclaredOrder) {
    EXPECT_EQ(LinuxSurveyError::uninstall_not_implemented().value().index(), 0u);
    EXPECT_EQ(LinuxSurveyError::not_admin().value().index(), 4u);
    EXPECT_EQ(LinuxSurveyError::install_error(ServiceInstallError::setup_service("x")).value().index(), 7u);
}

TEST(LinuxSurveyError, InnerErrorsAreReachableThroughTheSourceChain) {
    const IoError denied = IoError::from_errno(EACCES);
    // Builds a chain of three: LinuxSurveyError, then ServiceInstallError, then IoError, which
    // ends it. Each ASSERT_TRUE guards the dereference of an optional that follows.
    auto err = LinuxSurveyError::install_error(ServiceInstallError::copy_files(denied));
    auto inner = err.source();
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->display(), "Cannot copy files: " + denied.display());
    ASSERT_NE(inner->downcast<ServiceInstallError>(), nullptr);
    auto io = inner->source();
    ASSERT_TRUE(io);
    ASSERT_NE(io->downcast<IoError>(), nullptr);
    EXPECT_EQ(*io->downcast<IoError>(), denied);
    EXPECT_FALSE(io->source());

    // Here the outer display text omits the inner one, so the stat file message is reached only
    // through source().
    auto start = LinuxSurveyError::start_time_error(ProcessError::open_process(denied));
    auto process = start.source();
    ASSERT_TRUE(process);
    EXPECT_EQ(process->display(), "Error reading stat file");
    ASSERT_TRUE(process->source());
    EXPECT_EQ(process->source()->display(), denied.display());

    auto conversion = LinuxSurveyError::conversion_error(IpWithPortError::string_to_ip_with_port("abc"));
    ASSERT_TRUE(conversion.source());
    EXPECT_EQ(conversion.source()->display(), "Unable to convert abc to IpWithPort");
    // The conversion error holds just the rejected text, so its chain stops one link down.
    EXPECT_FALSE(conversion.source()->source());
}

TEST(LinuxSurveyError, CarriedTextsAreEscapedInTheDebugForm) {
    auto err = LinuxSurveyError::install("say \"hi\"\nback\\slash\ttab\x01");
    EXPECT_EQ(err.debug(), "Install(\"say \\\"hi\\\"\\nback\\\\slash\\ttab\\u{1}\")");
    EXPECT_EQ(err.display(), "Installation error: say \"hi\"\nback\\slash\ttab\x01");
    // The nested error types must escape their own text too, since their debug form is embedded in
    // the outer one.
    auto conv = IpWithPortError::string_to_ip_with_port("a\"b\r");
    EXPECT_EQ(conv.debug(), "StringToIpWithPort(\"a\\\"b\\r\")");
}

}  // namespace
}  // namespace linux_survey
