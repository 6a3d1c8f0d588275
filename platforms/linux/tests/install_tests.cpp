// Installation and removal against a root prefix and fake init-system commands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <toml++/toml.h>

#include <functional>

#include "install_fixture.hpp"
#include "platforms/linux/install/install.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/text.hpp"

namespace {

using namespace install_testing;
using namespace linux_survey::install;
using support::testing::slurp;
using support::testing::IsErrWith;
using support::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// These values yield exactly the three lines "interval = 120", "enforce-https-certs = true" and
// "log-level = \"info\"" that later tests expect in config.toml. The directory is kept as a string
// so that callers can also pass unusable ones.
InstallOptions options_for(const std::string& dir) {
    InstallOptions o;
    o.install_directory = dir;
    o.interval = 120;
    o.enforce_https_certs = true;
    o.log_level = "info";
    return o;
}

// Gives success a text of its own, so an install that unexpectedly succeeds shows up as a readable
// mismatch.
std::string error_text(const std::expected<void, support::BoxedError>& r) {
    return r ? std::string("(success)") : r.error().display();
}

// Gives null both for success and for an error that is not a LinuxSurveyError. Callers that use
// the result directly must first have established which error they hold.
const linux_survey::LinuxSurveyError* survey_error(const std::expected<void, support::BoxedError>& r) {
    return r ? nullptr : r.error().downcast<linux_survey::LinuxSurveyError>();
}

// Tells which kind of LinuxSurveyError was returned, since messages alone do not prove the type.
// Success or a foreign error gives false through the null check.
template <class V>
bool holds(const std::expected<void, support::BoxedError>& r) {
    auto* e = survey_error(r);
    return e && std::holds_alternative<V>(e->value());
}

// ---- the TOML lines ----

TEST(SerializeInstallOptions, WritesPresentValuesInKeyOrderWithoutHeader) {
    // The install directory and no_verify steer the installer and have no line in the agent's
    // config, so a record with nothing else set gives an empty text.
    InstallOptions only_dir;
    only_dir.install_directory = "/opt/quelnor/agent";
    only_dir.no_verify = true;
    std::string out;
    ASSERT_THAT(serialize_install_options(only_dir, out), IsOk());
    EXPECT_EQ(out, "");

    ASSERT_THAT(serialize_install_options(options_for("/opt/quelnor/agent"), out), IsOk());
    EXPECT_EQ(out, "interval = 120\nenforce-https-certs = true\nlog-level = \"info\"\n");
}

TEST(SerializeInstallOptions, FullRecordMatchesGoldenFileAndLoadsBack) {
    InstallOptions o;
    o.log_directory = "/var/log/agent logs/";
    o.api_url = "https://console.example.com";
    o.interval = UINT64_MAX;  // above what TOML holds: written as its largest integer
    o.enforce_https_certs = true;
    o.log_level = "info";
    // Holds a quote, a backslash and a tab, all of which need escaping within a basic TOML string.
    o.server_key = "k\"ey\\with\ttab";
    // The length is given because the text contains a NUL: four characters for "Web ", then the
    // NUL, a space, two digits, DEL, escape and line feed make 11.
    o.friendly_name = std::string("Web \0 01\x7f\x1b\n", 11);
    o.log_backup_count = 7;
    o.proxy = "http://user:p@ss@proxy:3128";
    o.ignore_versioning = false;
    o.database_name = "/opt/quelnor/agent/data.db";
    o.file_retrieval_jobs = 10;
    o.authenticator = "tok\\en";
    o.retention = 72;
    o.log_retention = 30;
    std::string out;
    ASSERT_THAT(serialize_install_options(o, out), IsOk());
    EXPECT_EQ(out, golden("install_options.toml"));

    // The golden file fixes the exact bytes; parsing them again shows that the escapes decode to
    // the original values.
    auto table = toml::parse(out);
    // TOML integers are signed 64-bit, so 18446744073709551615 is written as 9223372036854775807.
    EXPECT_EQ(table["interval"].value<std::int64_t>(), INT64_MAX);
    EXPECT_EQ(table["server-key"].value<std::string>(), *o.server_key);
    EXPECT_EQ(table["friendly-name"].value<std::string>(), *o.friendly_name);
    EXPECT_EQ(table["authenticator"].value<std::string>(), *o.authenticator);
    EXPECT_EQ(table["log-directory"].value<std::string>(), "/var/log/agent logs/");
}

TEST(SerializeInstallOptions, EveryControlCharacterRoundTrips) {
    std::string all;
    // Covers the whole ASCII range, so besides the control characters the quote, the backslash and
    // DEL are included.
    for (int c = 0; c < 0x80; ++c) all += static_cast<char>(c);
    all += "\u00e9\u2028";
    TomlLines lines;
    lines.add("value", all);
    auto text = toml_lines_text(lines);
    ASSERT_THAT(text, IsOk());
    EXPECT_THAT(*text, HasSubstr("\\u001F"));
    EXPECT_EQ(toml::parse(*text)["value"].value<std::string>(), all);
}

TEST(SerializeInstallOptions, PathThatIsNotUtf8Fails) {
    InstallOptions o;
    o.api_url = "https://x";
    o.database_name = std::filesystem::path("/opt/\xff.db");
    // Filled beforehand to show that a failure leaves the caller's string alone, with no
    // half-written config in it, although api_url on its own could have been written.
    std::string out = "kept";
    auto r = serialize_install_options(o, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "path contains invalid UTF-8 characters");
    EXPECT_EQ(out, "kept");
}

// ---- probes and the installed check ----

TEST(InstallProbes, FirstAnsweringInitSystemWinsAndLaterOnesAreNotProbed) {
    FakeHost host;
    // Both programs can be found, so the result depends on the probing order. The single recorded
    // call proves that detection stopped at systemctl.
    host.init_systems({"systemctl", "chkconfig"});
    EXPECT_EQ(detect_init_system(host.root()), InitSystem::Systemd);
    EXPECT_THAT(host.calls(), ElementsAre("which systemctl"));
    // The separate probes ask for their own program and do not depend on which system detection
    // picked.
    EXPECT_TRUE(has_chkconfig(host.root()));
    EXPECT_FALSE(has_initctl(host.root()));
}

TEST(InstallProbes, WhichOutputMustBeAnAbsolutePath) {
    FakeHost host;
    // The fields are the exit status, standard error and standard output. A status of 0 with a
    // message in place of a path still means that the program was not found.
    host.command("which", {0, "", "systemctl not found\n"});
    EXPECT_FALSE(has_systemctl(host.root()));
    host.command("which", {1, "", "/usr/bin/systemctl\n"});  // the status is not consulted
    EXPECT_TRUE(has_systemctl(host.root()));
}

TEST(InstallProbes, IsInstalledFollowsTheDefinitionFile) {
    FakeHost host;
    host.init_systems({});
    // Without a known init system there is no definition to look for, so the check fails.
    // is_installed then answers true: whatever is not clearly absent counts as installed.
    EXPECT_EQ(error_text(check_not_installed(host.root())), "Unsupported init system: Unknown");
    EXPECT_TRUE(is_installed(host.root()));

    host.init_systems({"initctl"});
    EXPECT_FALSE(is_installed(host.root()));
    // A dangling link counts as present.
    fs::create_symlink("/nonexistent", host.path("/etc/init/zorv-agent.conf"));
    EXPECT_EQ(error_text(check_not_installed(host.root())), "DIZ Oruzi is already installed via upstart");

    // The upstart link from the previous step is still there, but with chkconfig detected the file
    // in /etc/init.d is the one that counts.
    host.init_systems({"chkconfig"});
    host.tmp().write("root/etc/init.d/ZORVAgent", "x");
    EXPECT_EQ(error_text(check_not_installed(host.root())), "DIZ Oruzi is already installed via systemv/init.d");
}

// The definition cannot be examined: the check fails with the reason and an
// install writes nothing and runs nothing.
void expect_cannot_examine(FakeHost& host, const std::string& error) {
    // The message names the path with the root prefix applied, the one actually examined.
    const std::string examined =
        "Cannot examine " + host.path("/etc/systemd/system/ZORVAgent.service").native() + ": " + error;
    EXPECT_EQ(error_text(check_not_installed(host.root())), examined);
    // A definition that cannot be examined is treated as present, so that doubt leads to a refusal
    // and not to overwriting an existing service.
    EXPECT_TRUE(is_installed(host.root()));
    auto r = install_service(options_for("/opt/quelnor/agent"), host.root());
    EXPECT_EQ(error_text(r), "Installation error: " + examined);
    EXPECT_TRUE(holds<linux_survey::LinuxSurveyError::Install>(r));
    EXPECT_FALSE(fs::exists(host.path("/opt/quelnor")));
    EXPECT_TRUE(host.commands().empty());
}

TEST(InstallProbes, OnlyAMissingDefinitionIsNotInstalled) {
    struct Case {
        std::string label;
        std::function<void(FakeHost&)> arrange;
        std::string error;  // empty: not installed
    };
    const std::vector<Case> cases = {
        {"absent", [](FakeHost&) {}, ""},
        {"a file in place of its folder (ENOTDIR)",
         [](FakeHost& h) {
             // With a regular file where the folder should be, no definition can exist below it.
             // ENOTDIR therefore counts as absent, just like a missing file.
             fs::remove(h.path("/etc/systemd/system"));
             h.tmp().write("root/etc/systemd/system", "x");
         },
         ""},
        {"a link loop on its path (ELOOP)",
         [](FakeHost& h) {
             // The relative target "system" is resolved in the link's own folder, so the link
             // points to itself and following it ends in ELOOP.
             fs::remove(h.path("/etc/systemd/system"));
             fs::create_symlink("system", h.path("/etc/systemd/system"));
         },
         "Too many levels of symbolic links (os error 40)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FakeHost host;
        host.init_systems({"systemctl"});
        // The commands are made available so that an empty record later means the installer chose
        // not to run them, not that they could not be found.
        host.all_commands();
        c.arrange(host);
        if (c.error.empty()) {
            EXPECT_THAT(check_not_installed(host.root()), IsOk());
            EXPECT_FALSE(is_installed(host.root()));
        } else {
            expect_cannot_examine(host, c.error);
        }
    }
}

TEST(InstallProbes, DefinitionBehindAFolderThatCannotBeSearched) {
    // Mode 0 keeps ordinary users from looking inside the folder, but root passes such permission
    // checks and would see no error.
    if (::geteuid() == 0) GTEST_SKIP() << "root searches a folder of mode 0; needs another user";
    FakeHost host;
    host.init_systems({"systemctl"});
    host.all_commands();
    const fs::path folder = host.path("/etc/systemd/system");
    ASSERT_EQ(::chmod(folder.c_str(), 0), 0);
    expect_cannot_examine(host, "Permission denied (os error 13)");
    ::chmod(folder.c_str(), 0755);  // so the fixture can remove it
}

// ---- installation ----

TEST(InstallService, SystemdWritesFilesRunsCommandsAndRefusesASecondInstall) {
    FakeHost host;
    // chkconfig is present as well, yet the files and commands below must all be those of systemd.
    host.init_systems({"systemctl", "chkconfig"});
    host.all_commands();
    ::testing::internal::CaptureStdout();
    auto r = install_service(options_for("/opt/quelnor/agent"), host.root());
    std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_THAT(r, IsOk());

    EXPECT_EQ(slurp(host.path("/etc/systemd/system/ZORVAgent.service")), golden("ZORVAgent.service.golden"));
    // The order matters: systemd has to reload its units before it knows the new one, and only
    // then can it be enabled and started.
    EXPECT_EQ(host.commands(), (std::vector<std::string>{"systemctl daemon-reload", "systemctl enable ZORVAgent",
                                                         "systemctl start ZORVAgent"}));
    EXPECT_EQ(slurp(host.path("/opt/quelnor/agent/agent.exe")), slurp(host.path("/proc/self/exe")));
    EXPECT_EQ(slurp(host.path("/opt/quelnor/agent/config.toml")),
              "interval = 120\nenforce-https-certs = true\nlog-level = \"info\"\n");
    // The config can hold the server key and proxy credentials, so neither group nor others may
    // read it.
    EXPECT_EQ(mode_of(host.path("/opt/quelnor/agent/config.toml")), 0600u);
    // The fake host has no /run/systemd/system folder, so systemd counts as not running and the
    // install ends with a notice.
    EXPECT_EQ(printed, "The service is installed; the init system is not running, so it was not started.\n");

    auto again = install_service(options_for("/opt/quelnor/agent"), host.root());
    EXPECT_EQ(error_text(again), "Installation error: DIZ Oruzi is already installed via systemd");
    EXPECT_TRUE(holds<linux_survey::LinuxSurveyError::Install>(again));
    // Still the three commands of the first install: the refused second attempt ran none.
    EXPECT_EQ(host.commands().size(), 3u);
}

TEST(InstallService, FailedStartFailsOnlyWhileSystemdRuns) {
    FakeHost host;
    host.init_systems({"systemctl"});
    host.all_commands();
    // Applies to each systemctl call, so reload and enable fail too. They do not end the install;
    // the failed start decides the result.
    host.command("systemctl", {1, "Job for ZORVAgent.service failed.\n"});
    // Marks systemd as running, which turns a failed start from a notice into an error.
    fs::create_directories(host.path("/run/systemd/system"));
    support::testing::CaptureLog log;
    auto r = install_service(options_for("/opt/quelnor/agent"), host.root());
    EXPECT_EQ(error_text(r),
              "Installation error: the service was installed but did not start: Job for ZORVAgent.service failed.");
    EXPECT_TRUE(fs::exists(host.path("/etc/systemd/system/ZORVAgent.service")));
    EXPECT_TRUE(fs::exists(host.path("/opt/quelnor/agent/agent.exe")));
    // The log names the complete command line and its status, with the final line feed of the
    // error text trimmed.
    EXPECT_TRUE(log.contains(support::log::Level::Warn,
                             "Command \"systemctl start ZORVAgent\" failed with exit status 1: "
                             "Job for ZORVAgent.service failed."));

    // Without a standard error text the status is named.
    fs::remove(host.path("/etc/systemd/system/ZORVAgent.service"));
    // Only a status is given this time, so there is no error text to quote and the message falls
    // back to the status.
    host.command("systemctl", {3});
    EXPECT_EQ(error_text(install_service(options_for("/opt/quelnor/agent"), host.root())),
              "Installation error: the service was installed but did not start: exit status 3");

    // systemd not running: the install stands.
    fs::remove(host.path("/etc/systemd/system/ZORVAgent.service"));
    // Only the marker folder changes compared with the failing run: systemctl still exits with 3,
    // and the install nevertheless succeeds.
    fs::remove(host.path("/run/systemd/system"));
    ::testing::internal::CaptureStdout();
    r = install_service(options_for("/opt/quelnor/agent"), host.root());
    ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(r, IsOk());
}

TEST(InstallService, SystemVScriptModesPausesAndDetachedStart) {
    FakeHost host;
    host.init_systems({"chkconfig"});
    host.all_commands();
    auto started = std::chrono::steady_clock::now();
    auto r = install_service(options_for("/opt/quelnor/agent"), host.root());
    ASSERT_THAT(r, IsOk());
    // The System V path pauses between its steps, at least a second in total; an install that
    // skipped the pauses would finish sooner and fail here.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
    auto script = host.path("/etc/init.d/ZORVAgent");
    EXPECT_EQ(slurp(script), golden("ZORVAgent.initd.golden"));
    EXPECT_EQ(mode_of(script), 0751u);
    // The start command runs detached, so it may not have been recorded when install_service
    // returns. Without this wait the comparison of the command list below could miss its third
    // entry.
    EXPECT_TRUE(host.wait_for_call("service ZORVAgent start"));
    EXPECT_EQ(host.commands(), (std::vector<std::string>{"chkconfig --add ZORVAgent",
                                                         "chkconfig --level 2345 ZORVAgent on",
                                                         "service ZORVAgent start"}));
}

TEST(InstallService, UpstartJobAndStartJudgedByInitctlVersion) {
    FakeHost host;
    host.init_systems({"initctl"});
    host.all_commands();
    ::testing::internal::CaptureStdout();
    auto r = install_service(options_for("/opt/quelnor/agent"), host.root());
    ::testing::internal::GetCapturedStdout();
    ASSERT_THAT(r, IsOk());
    auto job = host.path("/etc/init/zorv-agent.conf");
    EXPECT_EQ(slurp(job), golden("zorv-agent.conf.golden"));
    EXPECT_EQ(mode_of(job), 0751u);
    // The job file is checked before it is started. The version query comes last, and its answer
    // tells whether upstart is running at all.
    EXPECT_EQ(host.commands(),
              (std::vector<std::string>{"init-checkconf " + job.native(), "initctl start zorv-agent",
                                        "initctl version"}));

    // upstart running (version answers 0) and start failing: an error.
    fs::remove(job);
    // This replacement answers "version" with success and fails anything else, so upstart seems to
    // run while the start fails. init-checkconf is a separate program and is not affected.
    host.tmp().write("fakes/initctl",
                     "#!/bin/sh\ncase \"$1\" in version) exit 0;; esac\necho 'Job failed to start' >&2\nexit 1\n",
                     0755);
    support::testing::CaptureLog log;
    EXPECT_EQ(error_text(install_service(options_for("/opt/quelnor/agent"), host.root())),
              "Installation error: the service was installed but did not start: Job failed to start");
    EXPECT_TRUE(log.contains(support::log::Level::Warn,
                             "Command \"initctl start zorv-agent\" failed with exit status 1: Job failed to start"));
}

TEST(InstallService, MissingInitSystemOrInstallDirectory) {
    FakeHost host;
    host.init_systems({});
    auto r = install_service(options_for("/opt/quelnor/agent"), host.root());
    EXPECT_EQ(error_text(r), "Installation error: Unsupported init system: Unknown");

    host.init_systems({"systemctl"});
    host.all_commands();
    InstallOptions none = options_for("");
    // Covers the option being absent; the call with options_for("") covers a present but empty
    // value. Both must give the same error.
    none.install_directory.reset();
    r = install_service(none, host.root());
    EXPECT_EQ(error_text(r), "Error installing agent service: No install directory specified");
    // The debug form shows the nested reason. Its message begins "Error installing agent service",
    // unlike the "Installation error" used for the other refusals.
    EXPECT_EQ(survey_error(r)->debug(), "InstallError(NoInstallDirectory)");
    r = install_service(options_for(""), host.root());
    EXPECT_EQ(error_text(r), "Error installing agent service: No install directory specified");
    EXPECT_TRUE(host.commands().empty());
}

TEST(InstallService, RefusesUnsafeInstallDirectoriesBeforeWritingAnything) {
    FakeHost host;
    host.init_systems({"systemctl"});
    host.all_commands();
    // The mode is set with a separate chmod so that the umask cannot trim it.
    fs::create_directories(host.path("/opt/lax"));
    ::chmod(host.path("/opt/lax").c_str(), 0777);
    fs::create_directories(host.path("/opt/foreign"));
    // Giving a directory to another user takes root rights, so the test has to run with them.
    ASSERT_EQ(::chown(host.path("/opt/foreign").c_str(), 65534, 65534), 0);
    host.tmp().write("root/opt/plainfile", "x");

    // "/", "//" and "/opt/.." all come down to the root directory. Blanks, line feeds, quotes, "="
    // and "%" could alter the meaning of a service definition, where systemd for one expands "%".
    // The last three exist but are writable by anyone, owned by another user, or not a directory.
    for (std::string dir : {"/", "//", "/opt/..", "opt/a b", "/opt/a%b", "/opt/a\nb", "/opt/a=b", "/opt/a\"b",
                            "/opt/\xff", "/opt/lax", "/opt/foreign", "/opt/plainfile"}) {
        auto r = install_service(options_for(dir), host.root());
        // The message repeats the directory as it was given, not as resolved. The byte ff is not
        // valid UTF-8, so the expected text takes the same lossy conversion.
        EXPECT_EQ(error_text(r), "Installation error: Invalid install directory: " + support::utf8_lossy(dir))
            << dir;
    }
    EXPECT_FALSE(fs::exists(host.path("/etc/systemd/system/ZORVAgent.service")));
    // A refusal must come before the executable is copied, so both directories are still empty.
    EXPECT_TRUE(fs::is_empty(host.path("/opt/lax")));
    EXPECT_TRUE(fs::is_empty(host.path("/opt/foreign")));
    EXPECT_TRUE(host.commands().empty());
}

TEST(InstallService, RefusesAnInstallDirectoryWritableByGroupOrOthers) {
    // Ownership is judged as well: without root the directory would belong to the test's user, and
    // the final install could not succeed.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the directory must be owned by root";
    // Each mode gives write permission to group or to others; 0720 and 0702 do so without the
    // matching read permission, so the write bit alone must be enough for a refusal.
    for (mode_t mode : {mode_t{0770}, mode_t{0775}, mode_t{0757}, mode_t{0720}, mode_t{0702}}) {
        SCOPED_TRACE(::testing::Message() << "mode 0" << std::oct << mode);
        FakeHost host;
        host.init_systems({"systemctl"});
        host.all_commands();
        const fs::path dir = host.path("/opt/quelnor/agent");
        fs::create_directories(dir);
        ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
        auto r = install_service(options_for("/opt/quelnor/agent"), host.root());
        EXPECT_EQ(error_text(r), "Installation error: Invalid install directory: /opt/quelnor/agent");
        // The directory step refuses by itself too, with its own message prefix, so calling it
        // directly does not get past the check.
        EXPECT_THAT(setup_install_directory(options_for("/opt/quelnor/agent"), host.root()),
                    IsErrWith(std::string("Cannot copy files: Invalid install directory: /opt/quelnor/agent")));
        EXPECT_TRUE(fs::is_empty(dir));
        // An existing directory is refused as it stands; its mode is not corrected.
        EXPECT_EQ(mode_of(dir), mode);
        EXPECT_FALSE(fs::exists(host.path("/etc/systemd/system/ZORVAgent.service")));
        EXPECT_TRUE(host.commands().empty());
    }
    // The same directory closed to group and others is taken.
    FakeHost host;
    host.init_systems({"systemctl"});
    host.all_commands();
    // Only the mode differs from the refused runs, which shows that the write bits were the
    // reason.
    fs::create_directories(host.path("/opt/quelnor/agent"));
    ASSERT_EQ(::chmod(host.path("/opt/quelnor/agent").c_str(), 0755), 0);
    ::testing::internal::CaptureStdout();
    auto r = install_service(options_for("/opt/quelnor/agent"), host.root());
    ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(r, IsOk());
}

TEST(InstallService, ConfigTextThatCannotBeWrittenKeepsItsReason) {
    FakeHost host;
    host.init_systems({"systemctl"});
    host.all_commands();
    InstallOptions o = options_for("/opt/quelnor/agent");
    // A path is bytes to the file system but must be UTF-8 in the config, so this one can be used
    // as a path and still cannot be written as TOML.
    o.log_directory = fs::path("/var/log/\xff");
    auto r = install_service(o, host.root());
    EXPECT_EQ(error_text(r),
              "Error installing agent service: Cannot setup service: path contains invalid UTF-8 characters");
    // The reason from serialize_install_options is carried inside the SetupService error and not
    // replaced by a general text.
    EXPECT_EQ(survey_error(r)->debug(), "InstallError(SetupService(\"path contains invalid UTF-8 characters\"))");
    EXPECT_FALSE(fs::exists(host.path("/opt/quelnor/agent/config.toml")));
    // The service definition must not exist either, or a later attempt would be refused as already
    // installed.
    EXPECT_FALSE(fs::exists(host.path("/etc/systemd/system/ZORVAgent.service")));
    EXPECT_TRUE(host.commands().empty());
}

TEST(InstallService, RelativeDirectoryIsMadeAbsoluteAndNormalised) {
    InstallOptions o;
    // The single dot and the doubled slash vanish, "y/.." cancels out and the final slash is
    // dropped, which leaves opt/x/agent below the current directory.
    o.install_directory = "opt/./x//y/../agent/";
    // The prefix does not appear in the result: the resolved path is the one the service will use,
    // and the prefix matters only for file access.
    auto dir = resolve_install_directory(o, support::HostRoot{.prefix = "/nonexistent-prefix"});
    ASSERT_THAT(dir, IsOk());
    EXPECT_EQ(*dir, (fs::current_path() / "opt/x/agent").lexically_normal());
}

// The parameter is the umask in force while install_service runs.
class InstallUnderUmask : public ::testing::TestWithParam<mode_t> {};

TEST_P(InstallUnderUmask, ModesDoNotDependOnALaxUmask) {
    FakeHost host;
    host.init_systems({"systemctl"});
    host.all_commands();
    // Set after the fake host is built, so the fixture's own files keep their usual modes. It is
    // restored before the first assertion, because ASSERT_THAT leaves the function on failure and
    // would carry the changed umask into later tests.
    mode_t old = ::umask(GetParam());
    ::testing::internal::CaptureStdout();
    auto r = install_service(options_for("/opt/quelnor/agent"), host.root());
    ::testing::internal::GetCapturedStdout();
    ::umask(old);
    ASSERT_THAT(r, IsOk());
    // The executable and the config get fixed modes under both umasks, so even 077 does not make
    // agent.exe 0700.
    EXPECT_EQ(mode_of(host.path("/opt/quelnor/agent/agent.exe")), 0755u);
    EXPECT_EQ(mode_of(host.path("/opt/quelnor/agent/config.toml")), 0600u);
    // The directory and the unit do follow the umask. With 077 they become 0700 and 0600, with 0
    // they are 0755 and 0644; even without a umask, group and others get no write permission.
    const unsigned expected_dir = 0755u & ~GetParam();
    EXPECT_EQ(mode_of(host.path("/opt/quelnor/agent")), expected_dir);
    EXPECT_EQ(mode_of(host.path("/etc/systemd/system/ZORVAgent.service")), 0644u & ~GetParam());
}

// The two extremes: a umask that removes nothing and one that removes all group and other
// permissions.
INSTANTIATE_TEST_SUITE_P(Umasks, InstallUnderUmask, ::testing::Values(mode_t{0}, mode_t{077}));

TEST(InstallService, PlantedLinksAreReplacedAndTheirTargetsKept) {
    FakeHost host;
    host.init_systems({"systemctl"});
    host.all_commands();
    auto sentinel = host.tmp().write("sentinel", "do not touch");
    fs::create_directories(host.path("/opt/quelnor/agent"));
    // Both files the installer writes are links beforehand. Opening either for writing would put
    // the program or the config into the sentinel.
    fs::create_symlink(sentinel, host.path("/opt/quelnor/agent/agent.exe"));
    fs::create_symlink(sentinel, host.path("/opt/quelnor/agent/config.toml"));
    ::testing::internal::CaptureStdout();
    auto r = install_service(options_for("/opt/quelnor/agent"), host.root());
    ::testing::internal::GetCapturedStdout();
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(slurp(sentinel), "do not touch");
    EXPECT_FALSE(fs::is_symlink(host.path("/opt/quelnor/agent/agent.exe")));
    EXPECT_FALSE(fs::is_symlink(host.path("/opt/quelnor/agent/config.toml")));
    EXPECT_EQ(slurp(host.path("/opt/quelnor/agent/config.toml")),
              "interval = 120\nenforce-https-certs = true\nlog-level = \"info\"\n");
}

TEST(InstallService, ConfigThatDoesNotLoadIsKeptAsBackup) {
    FakeHost host;
    host.init_systems({"systemctl"});
    host.all_commands();
    // The doubled equals sign is a TOML syntax error, so the existing config cannot be loaded and
    // its text would otherwise be lost.
    host.tmp().write("root/opt/quelnor/agent/config.toml", "interval = = broken\n");
    ::testing::internal::CaptureStdout();
    ASSERT_THAT(install_service(options_for("/opt/quelnor/agent"), host.root()), IsOk());
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(slurp(host.path("/opt/quelnor/agent/config.toml.bak")), "interval = = broken\n");

    // A file that loads is simply replaced.
    fs::remove(host.path("/etc/systemd/system/ZORVAgent.service"));
    // The earlier backup has to go first, or its presence would hide whether the second install
    // made a new one. The config now in place comes from the first install and loads.
    fs::remove(host.path("/opt/quelnor/agent/config.toml.bak"));
    ::testing::internal::CaptureStdout();
    ASSERT_THAT(install_service(options_for("/opt/quelnor/agent"), host.root()), IsOk());
    ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(fs::exists(host.path("/opt/quelnor/agent/config.toml.bak")));
}

TEST(InstallService, LargestIntervalInstallsAConfigThatLoads) {
    FakeHost host;
    host.init_systems({"systemctl"});
    host.all_commands();
    InstallOptions o = options_for("/opt/quelnor/agent");
    // Takes the value that exceeds TOML's range through a complete install, so the file on disk
    // must hold the reduced number and still parse.
    o.interval = 18446744073709551615ull;
    ::testing::internal::CaptureStdout();
    ASSERT_THAT(install_service(o, host.root()), IsOk());
    ::testing::internal::GetCapturedStdout();
    auto table = toml::parse(slurp(host.path("/opt/quelnor/agent/config.toml")));
    EXPECT_EQ(table["interval"].value<std::int64_t>(), INT64_MAX);
}

TEST(InstallService, RunningFromTheInstallDirectoryKeepsTheExecutableWhole) {
    FakeHost host;
    host.init_systems({"systemctl"});
    host.all_commands();
    // Large and uniform, so a truncated or partly copied executable would show in the comparison.
    const std::string body(300000, 'x');
    auto installed = host.tmp().write("root/opt/quelnor/agent/agent.exe", body, 0755);
    fs::remove(host.path("/proc/self/exe"));
    // Makes source and destination the same file. Emptying agent.exe before reading the image
    // would destroy the only copy.
    fs::create_symlink(installed, host.path("/proc/self/exe"));
    ::testing::internal::CaptureStdout();
    auto r = install_service(options_for("/opt/quelnor/agent"), host.root());
    ::testing::internal::GetCapturedStdout();
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(slurp(installed), body);
}

TEST(SetupInstallDirectory, ExecutableThatCannotBeReadGivesCopyFiles) {
    FakeHost host;
    fs::remove(host.path("/proc/self/exe"));
    // The missing image surfaces as a copy error that keeps the system's own reason.
    auto r = setup_install_directory(options_for("/opt/quelnor/agent"), host.root());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Cannot copy files: No such file or directory (os error 2)");
}

// ---- removal: parsing ----

TEST(UninstallParse, AgentPathFromEachDefinition) {
    struct Case {
        InitSystem system;
        std::string text;
        // No value means the definition has no line naming the program; an empty string means the
        // line is there but names nothing. The uninstaller reports the two differently.
        std::optional<std::string> agent;
    };
    // Further equals signs after the first belong to the arguments and must not split the value.
    // An indented ExecStart is not recognised, whereas an indented exec in an upstart job is, and
    // the folder named exec must not be taken for the keyword.
    const std::vector<Case> cases = {
        {InitSystem::Systemd, golden("ZORVAgent.service.golden"), "/opt/quelnor/agent/agent.exe"},
        {InitSystem::Systemd, "ExecStart=/opt/a/agent.exe --service=x=y\n", "/opt/a/agent.exe"},
        {InitSystem::Systemd, "ExecStart=\n", ""},
        {InitSystem::Systemd, "[Service]\n ExecStart=/x\n", std::nullopt},
        {InitSystem::SystemV, golden("ZORVAgent.initd.golden"), "/opt/quelnor/agent/agent.exe"},
        {InitSystem::SystemV, "DAEMON=/opt/a/agent.exe & --service\n", "/opt/a/agent.exe"},
        {InitSystem::Upstart, golden("zorv-agent.conf.golden"), "/opt/quelnor/agent/agent.exe"},
        {InitSystem::Upstart, "  exec /opt/exec/agent.exe --service &\n", "/opt/exec/agent.exe"},
        {InitSystem::Upstart, "script\nend script\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(agent_path_from_definition(c.system, c.text), c.agent) << c.text;
}

TEST(UninstallParse, OnlyAgentInstallDirectoriesAreCleared) {
    // No value means that nothing may be cleared. Repeated and final slashes are tolerated, but
    // "." and ".." are refused and not resolved, since that could lead to another directory. The
    // path must be absolute, end in agent.exe, lie below the root and contain no control
    // characters, U+0085 included.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"/opt/quelnor/agent/agent.exe", "/opt/quelnor/agent"},
        {"/opt/quelnor/agent/agent.exe --debug", "/opt/quelnor/agent"},
        {"//opt//x///agent.exe", "/opt/x"},
        {"/opt/agent.exe", "/opt"},
        {"/agent.exe", std::nullopt},
        {"", std::nullopt},
        {"opt/x/agent.exe", std::nullopt},
        {"/opt/x/../agent.exe", std::nullopt},
        {"/opt/./agent.exe", std::nullopt},
        {"/usr/bin/bash", std::nullopt},
        {"/opt/x/agent.exe/", "/opt/x"},
        {"/opt/x\x01y/agent.exe", std::nullopt},
        {"/opt/x\u0085y/agent.exe", std::nullopt},
    };
    for (const auto& [path, dir] : cases) EXPECT_EQ(agent_install_directory(path), dir) << path;
}

// ---- removal ----

struct InstalledTree {
    // Fills the install directory with files the uninstaller knows as the agent's, in the top
    // folder, logs and agent. The link added at the end is the exception: its name merely
    // resembles one of them, so it counts as foreign and keeps the directory. Tests that expect
    // the directory to go remove it first.
    explicit InstalledTree(FakeHost& host, const std::string& dir = "/opt/quelnor/agent") {
        // The fake file system lies in the "root" folder of the temporary directory, so paths
        // given to write need that part in front, while host.path adds it itself.
        const std::string rel = "root" + dir + "/";
        for (const char* f : {"agent.exe", "agent.outgoing.exe", "config.toml", "config.toml.bak", "config.json",
                              "config.json.bak", "zorv-agent.pid", "data.db", "data.db-journal", "data.db-wal",
                              "data.db-shm", ".zorv-install-0123abcd", "logs/agent-2022-01-03.log",
                              "logs/agent-2022-01-04.log", "agent/data.db", "agent/data.db-wal"})
            host.tmp().write(rel + f, "x");
        sentinel = host.tmp().write("sentinel", "keep me");
        fs::create_symlink(sentinel, host.path(dir + "/zorv-agent.pid.link"));
    }
    // Lies beside the fake root and not in it; its text changes or vanishes only if a link is
    // followed.
    fs::path sentinel;
};

// Writes a unit with a single line besides the section header, enough for the uninstaller to find
// the program, or to fail to.
void write_unit(FakeHost& host, const std::string& exec_line) {
    host.tmp().write("root/etc/systemd/system/ZORVAgent.service", "[Service]\n" + exec_line + "\n");
}

TEST(UninstallService, SystemdRemovesTheAgentFilesAndStopsTheService) {
    for (std::string line : {"ExecStart=/opt/quelnor/agent/agent.exe --service",
                             "ExecStart=/opt/quelnor/agent/agent.exe --service --debug"}) {
        FakeHost host;
        host.init_systems({"systemctl"});
        host.all_commands();
        InstalledTree tree(host);
        fs::remove(host.path("/opt/quelnor/agent/zorv-agent.pid.link"));
        // The name begins like an agent file but is not one, so the link counts as foreign.
        fs::create_symlink(tree.sentinel, host.path("/opt/quelnor/agent/agent.exe.bak-link"));
        // A link named as one of ours is removed, not followed.
        fs::remove(host.path("/opt/quelnor/agent/config.json"));
        fs::create_symlink(tree.sentinel, host.path("/opt/quelnor/agent/config.json"));
        write_unit(host, line);
        support::testing::CaptureLog log;
        auto r = uninstall_service({}, host.root());
        EXPECT_THAT(r, IsOk());
        EXPECT_FALSE(fs::exists(host.path("/etc/systemd/system/ZORVAgent.service")));
        EXPECT_EQ(slurp(tree.sentinel), "keep me");
        // The unit is deleted before the reload, so systemd forgets it, and the service is then
        // stopped.
        EXPECT_EQ(host.commands(), (std::vector<std::string>{"systemctl daemon-reload", "systemctl stop ZORVAgent"}));
        // The foreign link stays, with its directory.
        EXPECT_TRUE(fs::is_symlink(host.path("/opt/quelnor/agent/agent.exe.bak-link")));
        EXPECT_FALSE(fs::exists(host.path("/opt/quelnor/agent/agent.exe")));
        EXPECT_FALSE(fs::exists(host.path("/opt/quelnor/agent/logs")));
        EXPECT_FALSE(fs::exists(host.path("/opt/quelnor/agent/agent")));
        EXPECT_TRUE(log.contains(support::log::Level::Info, "Uninstalling linux agent..."));
        // Only the foreign link is listed; the agent's files, including the link named
        // config.json, were removed without a remark.
        EXPECT_TRUE(log.contains(support::log::Level::Warn,
                                 "Not removing what the agent did not create in /opt/quelnor/agent: "
                                 "agent.exe.bak-link"));
    }
}

TEST(UninstallService, EmptiedDirectoryIsRemovedAndForeignFilesStay) {
    FakeHost host;
    host.init_systems({"systemctl"});
    host.all_commands();
    InstalledTree tree(host);
    fs::remove(host.path("/opt/quelnor/agent/zorv-agent.pid.link"));
    write_unit(host, "ExecStart=/opt/quelnor/agent/agent.exe --service");
    support::testing::CaptureLog log;
    ASSERT_THAT(uninstall_service({}, host.root()), IsOk());
    // With the foreign link gone everything left is the agent's, so the directory itself is
    // removed, but not its parent.
    EXPECT_FALSE(fs::exists(host.path("/opt/quelnor/agent")));
    EXPECT_TRUE(fs::exists(host.path("/opt/quelnor")));

    FakeHost other;
    other.init_systems({"systemctl"});
    other.all_commands();
    InstalledTree tree2(other);
    fs::remove(other.path("/opt/quelnor/agent/zorv-agent.pid.link"));
    other.tmp().write("root/opt/quelnor/agent/keep.txt", "mine");
    // A foreign file inside logs keeps that folder, while the agent's own log beside it is still
    // deleted.
    other.tmp().write("root/opt/quelnor/agent/logs/notes.txt", "mine");
    write_unit(other, "ExecStart=/opt/quelnor/agent/agent.exe --service");
    ASSERT_THAT(uninstall_service({}, other.root()), IsOk());
    EXPECT_EQ(slurp(other.path("/opt/quelnor/agent/keep.txt")), "mine");
    EXPECT_EQ(slurp(other.path("/opt/quelnor/agent/logs/notes.txt")), "mine");
    EXPECT_FALSE(fs::exists(other.path("/opt/quelnor/agent/logs/agent-2022-01-03.log")));
    EXPECT_FALSE(fs::exists(other.path("/opt/quelnor/agent/config.toml")));
    // Everything kept is reported in one warning, with names relative to the install directory, so
    // the subfolder shows.
    EXPECT_TRUE(log.contains(support::log::Level::Warn,
                             "Not removing what the agent did not create in /opt/quelnor/agent: keep.txt, "
                             "logs/notes.txt"));
}

// The install job's database copy lands in agent/ under the run's database
// name; only "data.db" (with its journal files) is the agent's there.
TEST(UninstallService, TheDatabaseCopyGoesOnlyUnderTheNameDataDb) {
    FakeHost host;
    host.init_systems({"systemctl"});
    host.all_commands();
    InstalledTree tree(host);
    fs::remove(host.path("/opt/quelnor/agent/zorv-agent.pid.link"));
    host.tmp().write("root/opt/quelnor/agent/agent/data.db-journal", "x");
    // A database under another name may belong to the user. It keeps both the agent folder and the
    // install directory in place.
    host.tmp().write("root/opt/quelnor/agent/agent/custom.db", "copy under another name");
    write_unit(host, "ExecStart=/opt/quelnor/agent/agent.exe --service");
    support::testing::CaptureLog log;
    ASSERT_THAT(uninstall_service({}, host.root()), IsOk());
    for (const char* gone : {"agent/data.db", "agent/data.db-wal", "agent/data.db-journal", "agent.exe"})
        EXPECT_FALSE(fs::exists(host.path(std::string("/opt/quelnor/agent/") + gone))) << gone;
    EXPECT_EQ(slurp(host.path("/opt/quelnor/agent/agent/custom.db")), "copy under another name");
    EXPECT_TRUE(log.contains(support::log::Level::Warn,
                             "Not removing what the agent did not create in /opt/quelnor/agent: agent/custom.db"));
}

TEST(UninstallService, AgentDirectlyInOptRemovesOnlyItsFiles) {
    FakeHost host;
    host.init_systems({"systemctl"});
    host.all_commands();
    // Puts the agent's files straight into /opt, a directory shared with other software, so it
    // must not be cleared as a whole.
    InstalledTree tree(host, "/opt");
    host.tmp().write("root/opt/other-product/bin/tool", "tool");
    host.tmp().write("root/opt/readme", "readme");
    write_unit(host, "ExecStart=/opt/agent.exe --service");
    ASSERT_THAT(uninstall_service({}, host.root()), IsOk());
    EXPECT_EQ(slurp(host.path("/opt/other-product/bin/tool")), "tool");
    EXPECT_EQ(slurp(host.path("/opt/readme")), "readme");
    EXPECT_FALSE(fs::exists(host.path("/opt/agent.exe")));
    EXPECT_FALSE(fs::exists(host.path("/opt/data.db")));
    // The link is not one of the known names, so it stays here too, and so does its target.
    EXPECT_TRUE(fs::is_symlink(host.path("/opt/zorv-agent.pid.link")));
    EXPECT_EQ(slurp(tree.sentinel), "keep me");
}

TEST(UninstallService, DefinitionsNotNamingAnAgentDirectoryChangeNothingElse) {
    struct Case {
        std::string line;
        std::string error;
    };
    // The message names the part of the path before the last slash, as it was written:
    // /usr/bin/bash gives /usr/bin, and the ".." is not resolved. The last case has no ExecStart
    // line at all, and its empty error text stands for the parse failure built below.
    const std::vector<Case> cases = {
        {"ExecStart=/agent.exe --service", "Cannot remove install directory /: not an agent install directory"},
        {"ExecStart=", "Cannot remove install directory : not an agent install directory"},
        {"ExecStart=opt/quelnor/agent/agent.exe", "Cannot remove install directory opt/quelnor/agent: not an agent "
                                                  "install directory"},
        {"ExecStart=/opt/quelnor/agent/../agent.exe",
         "Cannot remove install directory /opt/quelnor/agent/..: not an agent install directory"},
        {"ExecStart=/usr/bin/bash --service", "Cannot remove install directory /usr/bin: not an agent install directory"},
        {"Description=no exec line", ""},
    };
    for (const auto& c : cases) {
        FakeHost host;
        host.init_systems({"systemctl"});
        host.all_commands();
        InstalledTree tree(host);
        // Real files at the places the refused definitions point to, so a removal that went ahead
        // would be noticed.
        host.tmp().write("root/agent.exe", "root-level");
        host.tmp().write("root/usr/bin/bash", "bash");
        write_unit(host, c.line);
        support::testing::CaptureLog log;
        auto r = uninstall_service({}, host.root());
        const std::string expected =
            c.error.empty() ? "Unable to parse service config file " +
                                  host.path("/etc/systemd/system/ZORVAgent.service").native()
                            : c.error;
        EXPECT_EQ(error_text(r), "Uninstall error: " + expected) << c.line;
        EXPECT_TRUE(holds<linux_survey::LinuxSurveyError::Uninstall>(r));
        // The failure is logged as well as returned, with the same text behind a fixed prefix.
        EXPECT_TRUE(log.contains(support::log::Level::Error, "Unable to uninstall agent: Uninstall error: " + expected));
        EXPECT_TRUE(fs::exists(host.path("/opt/quelnor/agent/agent.exe"))) << c.line;
        EXPECT_EQ(slurp(host.path("/agent.exe")), "root-level");
        EXPECT_EQ(slurp(host.path("/usr/bin/bash")), "bash");
        // A definition that names no program stops the uninstall before anything is changed. One
        // that names an unacceptable place still loses its unit; only the clearing of files is
        // refused.
        if (c.error.empty()) {
            EXPECT_TRUE(host.commands().empty());
            EXPECT_TRUE(fs::exists(host.path("/etc/systemd/system/ZORVAgent.service")));
        } else {
            // The service is still de-registered and stopped.
            EXPECT_FALSE(fs::exists(host.path("/etc/systemd/system/ZORVAgent.service")));
            EXPECT_EQ(host.commands(),
                      (std::vector<std::string>{"systemctl daemon-reload", "systemctl stop ZORVAgent"}));
        }
    }
}

TEST(UninstallService, DirectoryThatIsALinkIsUnlinkedNotFollowed) {
    FakeHost host;
    host.init_systems({"systemctl"});
    host.all_commands();
    host.tmp().write("elsewhere/agent.exe", "real");
    host.tmp().write("elsewhere/config.toml", "real");
    fs::create_directories(host.path("/opt"));
    // The install directory itself is a link here. Only the link may go, because the files behind
    // it lie in a place the definition does not name.
    fs::create_directory_symlink(host.tmp() / "elsewhere", host.path("/opt/agentdir"));
    write_unit(host, "ExecStart=/opt/agentdir/agent.exe --service");
    ASSERT_THAT(uninstall_service({}, host.root()), IsOk());
    // Tests the name without following it; a plain exists would also be false for a link left
    // dangling.
    EXPECT_FALSE(fs::exists(fs::symlink_status(host.path("/opt/agentdir"))));
    EXPECT_EQ(slurp(host.tmp() / "elsewhere/agent.exe"), "real");
    EXPECT_EQ(slurp(host.tmp() / "elsewhere/config.toml"), "real");
}

TEST(UninstallService, MissingDefinitionIsLoggedAndSucceeds) {
    FakeHost host;
    host.init_systems({"systemctl"});
    host.all_commands();
    support::testing::CaptureLog log;
    // With no definition there is nothing to uninstall. The missing file is logged as an error,
    // but the caller sees success, so repeating an uninstall does no harm.
    EXPECT_THAT(uninstall_service({}, host.root()), IsOk());
    EXPECT_TRUE(log.contains(support::log::Level::Error,
                             "Unable to uninstall agent: Uninstall error: No such file or directory (os error 2)"));
    EXPECT_TRUE(host.commands().empty());
}

TEST(UninstallService, DefinitionThatIsAFifoIsNotOpened) {
    FakeHost host;
    host.init_systems({"systemctl"});
    host.all_commands();
    // Opening a FIFO for reading normally waits for a writer, so the type must be settled without
    // such a wait. Unlike a missing definition, this one is returned as an error.
    ASSERT_EQ(::mkfifo(host.path("/etc/systemd/system/ZORVAgent.service").c_str(), 0644), 0);
    auto r = uninstall_service({}, host.root());
    EXPECT_EQ(error_text(r), "Uninstall error: Not a regular file");
    EXPECT_TRUE(host.commands().empty());
}

TEST(UninstallService, ReloadThatCannotStartStopsTheRemoval) {
    FakeHost host;
    // The probe finds systemctl, but running it fails, so the reload cannot even be started.
    host.init_systems({"systemctl"});  // but no systemctl program
    InstalledTree tree(host);
    write_unit(host, "ExecStart=/opt/quelnor/agent/agent.exe --service");
    support::testing::CaptureLog log;
    auto r = uninstall_service({}, host.root());
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().display(), HasSubstr("Uninstall error: Cannot reload services: "));
    // The failure falls between two steps: the unit has already been deleted, but the agent's
    // files have not been touched yet.
    EXPECT_TRUE(fs::exists(host.path("/opt/quelnor/agent/agent.exe")));
    EXPECT_FALSE(fs::exists(host.path("/etc/systemd/system/ZORVAgent.service")));
}

TEST(UninstallService, SystemVAndUpstartOrders) {
    {
        FakeHost host;
        host.init_systems({"chkconfig"});
        host.all_commands();
        InstalledTree tree(host);
        host.tmp().write("root/etc/init.d/ZORVAgent", golden("ZORVAgent.initd.golden"));
        ASSERT_THAT(uninstall_service({}, host.root()), IsOk());
        // As with systemd, the service is deregistered first and stopped afterwards.
        EXPECT_EQ(host.commands(), (std::vector<std::string>{"chkconfig --del ZORVAgent", "service ZORVAgent stop"}));
        EXPECT_FALSE(fs::exists(host.path("/opt/quelnor/agent/agent.exe")));
        EXPECT_FALSE(fs::exists(host.path("/etc/init.d/ZORVAgent")));
    }
    {
        FakeHost host;
        host.init_systems({"initctl"});
        host.all_commands();
        InstalledTree tree(host);
        host.tmp().write("root/etc/init/zorv-agent.conf", golden("zorv-agent.conf.golden"));
        support::testing::CaptureLog log;
        ASSERT_THAT(uninstall_service({}, host.root()), IsOk());
        // Upstart needs neither a deregistration nor a reload command; deleting the job file and
        // stopping the job is all.
        EXPECT_EQ(host.commands(), (std::vector<std::string>{"initctl stop zorv-agent"}));
        EXPECT_FALSE(fs::exists(host.path("/opt/quelnor/agent/agent.exe")));
        EXPECT_FALSE(fs::exists(host.path("/etc/init/zorv-agent.conf")));
    }
}

TEST(UninstallService, StopOutputIsTracedAndNoInitSystemIsNotImplemented) {
    FakeHost host;
    host.init_systems({"systemctl"});
    host.all_commands();
    // The second field is standard error and the third standard output; the two trace lines below
    // must keep them apart.
    host.command("systemctl", {0, "warning: stopped\n", "ok\n"});
    // No agent files are laid out, so the install directory named here does not exist; the
    // uninstall must succeed all the same.
    write_unit(host, "ExecStart=/opt/quelnor/agent/agent.exe --service");
    support::testing::CaptureLog log;
    ASSERT_THAT(uninstall_service({}, host.root()), IsOk());
    EXPECT_TRUE(log.contains(support::log::Level::Trace, "Service stopped (stdout): ok\n"));
    EXPECT_TRUE(log.contains(support::log::Level::Trace, "Service stopped (stderr): warning: stopped\n"));

    host.init_systems({});
    // With no init system detected the result is an error of its own kind, without the "Uninstall
    // error" prefix of other failures.
    auto r = uninstall_service({}, host.root());
    EXPECT_EQ(error_text(r), "Uninstallation is not supported on this platform");
    EXPECT_TRUE(holds<linux_survey::LinuxSurveyError::UninstallNotImplemented>(r));
}

}  // namespace

namespace {

TEST(WriteConfigToml, KeepsTheReplacedModeAndBacksUpWhatDoesNotLoad) {
    support::testing::TempDir tmp;
    auto config = tmp.write("config.toml", "retention = 72\n", 0640);
    // Passing no mode keeps that of the file being replaced, so 0640 survives. The old text is
    // valid TOML, so no backup is made.
    ASSERT_THAT(linux_survey::install::write_config_toml(tmp.path(), "interval = 5\n", std::nullopt), IsOk());
    EXPECT_EQ(slurp(config), "interval = 5\n");
    EXPECT_EQ(install_testing::mode_of(config), 0640u);
    EXPECT_FALSE(fs::exists(tmp / "config.toml.bak"));

    // The caller's own loader decides what "loads" means.
    auto strict = [](std::string_view text) { return text.find("interval = 5") == std::string_view::npos; };
    // A mode given explicitly overrides that of the old file, which takes it from 0640 to 0600.
    ASSERT_THAT(linux_survey::install::write_config_toml(tmp.path(), "interval = 6\n", 0600, strict), IsOk());
    EXPECT_EQ(slurp(tmp / "config.toml.bak"), "interval = 5\n");
    EXPECT_EQ(slurp(config), "interval = 6\n");
    EXPECT_EQ(install_testing::mode_of(config), 0600u);

    // Bytes that are not UTF-8 do not load by default.
    tmp.write("config.toml", "name = \"\xff\"\n");
    // Mode and loader are both left out here, so the built-in check has to notice the invalid
    // byte. The new backup also replaces the one from the step before.
    ASSERT_THAT(linux_survey::install::write_config_toml(tmp.path(), "interval = 7\n"), IsOk());
    EXPECT_EQ(slurp(tmp / "config.toml.bak"), "name = \"\xff\"\n");
}

}  // namespace

namespace {

TEST(InstallService, WithoutLoggingCommandFailuresGoToStandardError) {
    install_testing::FakeHost host;
    host.init_systems({"systemctl"});
    host.all_commands();
    // The spaces in front and the line feed behind are there to be trimmed; the expected lines
    // below carry the bare message.
    host.command("systemctl", {4, "  System has not been booted with systemd.\n"});
    // With no log sink the warnings about failed commands would be lost, so they must appear on
    // standard error instead.
    support::log::replace_sink(nullptr);
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    auto r = linux_survey::install::install_service(options_for("/opt/quelnor/agent"), host.root());
    ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The fake host has no sign of a running systemd, so even with all three commands failing the
    // install counts as successful.
    EXPECT_THAT(r, IsOk());
    // One line for each failed command, in the order in which they ran.
    EXPECT_EQ(err,
              "Command \"systemctl daemon-reload\" failed with exit status 4: System has not been booted with systemd.\n"
              "Command \"systemctl enable ZORVAgent\" failed with exit status 4: System has not been booted with "
              "systemd.\n"
              "Command \"systemctl start ZORVAgent\" failed with exit status 4: System has not been booted with "
              "systemd.\n");
}

}  // namespace
