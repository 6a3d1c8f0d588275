// Every atomic replace of the library (the identity file, config.toml,
// agent.exe, the service definitions) makes its calls in the durable order:
// the bytes written and the mode set before the file is synced, the file
// synced before the rename, the directory synced after it. The calls are
// recorded by the file-call trace linked into this test executable.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <set>

#include "install_fixture.hpp"
#include "platforms/linux/tests/identity_fixture.hpp"
#include "platforms/linux/identity.hpp"
#include "platforms/linux/install/files.hpp"
#include "platforms/linux/install/install.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/testing/fs_trace.hpp"

namespace {

using namespace install_testing;
using namespace linux_survey::install;
using support::testing::FsCall;
using support::testing::FsFailure;
using support::testing::FsTrace;
using support::testing::IsErr;
using support::testing::IsOk;
using support::testing::slurp;
using support::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

const std::vector<std::string> kTemp = {std::string(TEMP_FILE_PREFIX)};

// The one fsync of a temporary file in `dir`: what it held and its mode then.
const FsCall* temp_sync(const std::vector<FsCall>& calls, const fs::path& dir, std::size_t nth = 0) {
    const std::string prefix = fs::weakly_canonical(dir).native() + "/" + std::string(TEMP_FILE_PREFIX);
    for (const FsCall& c : calls) {
        if (c.kind == FsCall::Kind::Fsync && c.path.starts_with(prefix) && nth-- == 0) return &c;
    }
    return nullptr;
}

// The mode a renamed file had when it was renamed to `name` in `dir`.
unsigned renamed_mode(const std::vector<FsCall>& calls, const fs::path& dir, const std::string& name) {
    const std::string target = fs::weakly_canonical(dir).native() + "/" + name;
    for (const FsCall& c : calls)
        if (c.kind == FsCall::Kind::Rename && c.target == target) return c.mode;
    return 0;
}

// The nth temporary file synced in `dir` held `content` with `mode`, and
// kept that mode until it was renamed to `name`.
void expect_written(const std::vector<FsCall>& calls, const fs::path& dir, std::size_t nth, const std::string& name,
                    const std::string& content, unsigned mode) {
    SCOPED_TRACE(name);
    const FsCall* sync = temp_sync(calls, dir, nth);
    ASSERT_NE(sync, nullptr);
    EXPECT_EQ(sync->content, content);
    EXPECT_EQ(sync->mode, mode);
    EXPECT_EQ(renamed_mode(calls, dir, name), mode);
}

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().native());
    return names;
}

// ---- the identity file ----

using linux_survey::testing::IdentityRoot;
using linux_survey::testing::Umask022;

TEST(DurableOrder, IdentityFileAndItsBackup) {
    Umask022 umask;
    IdentityRoot host;
    {
        FsTrace trace;
        ASSERT_THAT(linux_survey::write_agent_id("first-id", host.root), IsOk());
        EXPECT_THAT(trace.steps(host.folder(), kTemp),
                    ElementsAre("fsync .zorv-install-*", "rename .zorv-install-* -> rts.toml", "fsync ."));
        expect_written(trace.calls(), host.folder(), 0, "rts.toml", "agent_id = \"first-id\"\n", 0644);
    }
    // Other bytes in place: the old file is linked and renamed to the backup
    // before the new one is renamed over it.
    FsTrace trace;
    ASSERT_THAT(linux_survey::write_agent_id("second-id", host.root), IsOk());
    EXPECT_THAT(trace.steps(host.folder(), kTemp),
                ElementsAre("fsync .zorv-install-*", "link rts.toml -> .zorv-install-*",
                            "rename .zorv-install-* -> rts.toml.bak", "rename .zorv-install-* -> rts.toml",
                            "fsync ."));
    expect_written(trace.calls(), host.folder(), 0, "rts.toml", "agent_id = \"second-id\"\n", 0644);
    EXPECT_EQ(slurp(host.folder() / "rts.toml.bak"), "agent_id = \"first-id\"\n");
}

// ---- config.toml ----

TEST(DurableOrder, ConfigTomlAndTheBackupOfOneThatDoesNotLoad) {
    TempDir tmp;
    tmp.write("config.toml", "interval = = broken\n");
    FsTrace trace;
    ASSERT_THAT(write_config_toml(tmp.path(), "interval = 5\n", 0600), IsOk());
    EXPECT_THAT(trace.steps(tmp.path(), kTemp),
                ElementsAre("rename config.toml -> config.toml.bak", "fsync .zorv-install-*",
                            "rename .zorv-install-* -> config.toml", "fsync ."));
    expect_written(trace.calls(), tmp.path(), 0, "config.toml", "interval = 5\n", 0600);
}

// ---- installation: agent.exe, config.toml and each service definition ----

struct InstallCase {
    std::string program;     // the init system's probe
    std::string definition;  // its definition file
    std::string golden;
    unsigned mode;
};

void PrintTo(const InstallCase& c, std::ostream* os) { *os << c.program; }

class DurableInstall : public ::testing::TestWithParam<InstallCase> {};

TEST_P(DurableInstall, EveryFileIsSyncedBeforeItsRenameAndTheFolderAfter) {
    const InstallCase& c = GetParam();
    FakeHost host;
    host.init_systems({c.program});
    host.all_commands();
    Umask022 umask;
    FsTrace trace;
    ::testing::internal::CaptureStdout();
    auto r = install_service(InstallOptions{.interval = 60, .install_directory = "/opt/quelnor/agent"}, host.root());
    ::testing::internal::GetCapturedStdout();
    ASSERT_THAT(r, IsOk());

    const fs::path install_dir = host.path("/opt/quelnor/agent");
    EXPECT_THAT(trace.steps(install_dir, kTemp),
                ElementsAre("fsync .zorv-install-*", "rename .zorv-install-* -> agent.exe", "fsync .",
                            "fsync .zorv-install-*", "rename .zorv-install-* -> config.toml", "fsync ."));
    const fs::path def = host.path(c.definition);
    const std::string def_name = def.filename().native();
    EXPECT_THAT(trace.steps(def.parent_path(), kTemp),
                ElementsAre("fsync .zorv-install-*", "rename .zorv-install-* -> " + def_name, "fsync ."));

    const auto calls = trace.calls();
    expect_written(calls, install_dir, 0, "agent.exe", slurp(host.path("/proc/self/exe")), 0755);
    expect_written(calls, install_dir, 1, "config.toml", "interval = 60\n", 0600);
    expect_written(calls, def.parent_path(), 0, def_name, golden(c.golden), c.mode);
}

INSTANTIATE_TEST_SUITE_P(
    InitSystems, DurableInstall,
    ::testing::Values(InstallCase{"systemctl", "/etc/systemd/system/ZORVAgent.service", "ZORVAgent.service.golden", 0644},
                      InstallCase{"chkconfig", "/etc/init.d/ZORVAgent", "ZORVAgent.initd.golden", 0751},
                      InstallCase{"initctl", "/etc/init/zorv-agent.conf", "zorv-agent.conf.golden", 0751}),
    [](const auto& info) { return info.param.program; });

// ---- a failing step is the writer's failure ----

TEST(ReplaceFile, EveryFailingStepIsReturned) {
    struct Case {
        std::string label;
        FsFailure call;
        int error;
        bool replaced;  // the new file is in place (only the directory sync failed)
    };
    const std::vector<Case> cases = {
        {"random source", FsFailure::Getrandom, ENOSYS, false},
        {"file sync", FsFailure::FsyncFile, EIO, false},
        {"rename", FsFailure::Rename, EXDEV, false},
        {"directory sync", FsFailure::FsyncDirectory, EIO, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir tmp;
        tmp.write("config.toml", "interval = 1\n", 0600);
        std::expected<void, support::IoError> r;
        {
            FsTrace trace;
            trace.fail(c.call, c.error);
            r = write_config_toml(tmp.path(), "interval = 2\n", 0600);
        }
        EXPECT_THAT(r, IsErr());
        if (!r) {
            EXPECT_EQ(r.error().raw_os_error(), c.error);
        }
        EXPECT_EQ(slurp(tmp / "config.toml"), c.replaced ? "interval = 2\n" : "interval = 1\n");
        EXPECT_THAT(names_in(tmp.path()), ElementsAre("config.toml")) << "no temporary file stays";
    }
}

TEST(ReplaceFile, IdentityFileReportsAFailedDirectorySync) {
    IdentityRoot host;
    std::expected<std::string, support::IoError> r;
    {
        FsTrace trace;
        trace.fail(FsFailure::FsyncDirectory, EIO);
        r = linux_survey::write_agent_id("some-id", host.root);
    }
    ASSERT_THAT(r, IsErr());
    EXPECT_EQ(r.error().raw_os_error(), EIO);
}

}  // namespace
