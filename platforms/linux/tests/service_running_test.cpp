// The running-service check through `systemctl status`, and which of its own
// files a copy of the agent started beside the installed service may delete.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "install_fixture.hpp"
#include "platforms/linux/install/install.hpp"

namespace {

using install_testing::FakeHost;
using linux_survey::install::RemovableOwnFiles;
using linux_survey::install::removable_beside_service;
using linux_survey::install::service_running;
namespace fs = std::filesystem;

std::string megabyte_of_process_lines() {
    std::string out;
    while (out.size() < (1u << 20)) out += "    Process: 4242 ExecStart=/opt/quelnor/agent/agent.exe (running)\n";
    return out;
}

struct SystemctlStatusCase {
    const char* what;
    std::string out;
    bool running;
};

TEST(ServiceRunning, ReadsTheFirstActiveLineOfSystemctlStatus) {
    const std::vector<SystemctlStatusCase> cases = {
        {"active, with invalid bytes elsewhere",
         "\xe2\x97\x8f ZORVAgent.service - \xff\xfe agent\n"
         "     Loaded: loaded (/etc/systemd/system/ZORVAgent.service; enabled)\n"
         "     Active: active (running) since Sun 2026-12-13 10:00:00 UTC; 1h ago\n"
         "   Main PID: 4242 (agent.exe \xc3\x28)\n",
         true},
        {"a carriage return and tabs around the line", "\t Active: active (running)\r\n", true},
        {"no Active line", "Unit ZORVAgent.service could not be found.\n", false},
        {"activating", "     Active: activating (auto-restart) since Sun 2026-12-13\n", false},
        {"only the first Active line counts", "Active: inactive (dead)\nActive: active (running)\n", false},
        {"Active not at the start of its line", "Note: Active: active (running)\n", false},
        {"a megabyte of output without an Active line", megabyte_of_process_lines(), false},
        {"a megabyte of output, then an inactive unit", megabyte_of_process_lines() + "Active: inactive (dead)\n",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeHost host;
        host.init_systems({"systemctl"});
        // systemctl status exits 3 for a unit that is not running; the output decides.
        host.command_by_args("systemctl", {{"status ZORVAgent", {c.running ? 0 : 3, "", c.out}}},
                             {0, "", "Active: active (running)\n"});
        EXPECT_EQ(service_running(host.root()), c.running);
        EXPECT_THAT(host.calls(), testing::ElementsAre("which systemctl", "systemctl status ZORVAgent"));
    }
}

TEST(ServiceRunning, FalseWithoutSystemctlOrWhenItCannotRun) {
    FakeHost host;
    host.init_systems({"chkconfig"});
    host.command("systemctl", {0, "", "Active: active (running)\n"});
    EXPECT_FALSE(service_running(host.root()));
    EXPECT_THAT(host.commands(), testing::IsEmpty());

    FakeHost unrunnable;
    unrunnable.init_systems({"systemctl"});  // `which` answers, but there is no systemctl to run
    EXPECT_FALSE(service_running(unrunnable.root()));
}

// The installed service in /opt/quelnor/agent; a copy of the agent in
// /home/user/copy with its own database.
class RemovableBesideService : public testing::Test {
protected:
    void SetUp() override {
        lay_out("/opt/quelnor/agent/agent.exe");
        lay_out("/opt/quelnor/agent/data.db");
        lay_out("/home/user/copy/agent.exe");
        lay_out("/home/user/copy/data.db");
    }
    void lay_out(const std::string& host_path) {
        fs::create_directories(host.path(host_path).parent_path());
        host.tmp().write(fs::relative(host.path(host_path), host.tmp().path()), "file " + host_path);
    }
    RemovableOwnFiles judge(const std::string& unit, const std::string& executable = "/home/user/copy/agent.exe",
                            const std::string& database = "/home/user/copy/data.db") {
        return removable_beside_service(unit, executable, database, host.root());
    }
    FakeHost host;
};

constexpr RemovableOwnFiles KEEP_OWN_FILES{false, false};

TEST_F(RemovableBesideService, AUnitNamingAnotherFileLetsTheCopyAndItsDatabaseGo) {
    EXPECT_EQ(judge("[Service]\nExecStart=/opt/quelnor/agent/agent.exe --service\n"), (RemovableOwnFiles{true, true}));
    // Repeated slashes are the same path to the uninstaller's checks.
    EXPECT_EQ(judge("ExecStart=//opt/quelnor//agent/agent.exe --service"), (RemovableOwnFiles{true, true}));
    // A copy whose database lies in the service's folder keeps that database.
    EXPECT_EQ(judge("ExecStart=/opt/quelnor/agent/agent.exe --service", "/home/user/copy/agent.exe",
                    "/opt/quelnor/agent/data.db"),
              (RemovableOwnFiles{true, false}));
}

TEST_F(RemovableBesideService, NothingGoesWithoutAUsableExecStart) {
    for (const char* unit : {"[Service]\nType=simple\n", "ExecStart=/agent.exe --service\n",
                             "ExecStart=agent.exe --service\n", "ExecStart=/opt/quelnor/../quelnor/agent/agent.exe\n",
                             "ExecStart=/opt/quelnor/agent/agent.bin --service\n",
                             "ExecStart=/opt/elsewhere/agent.exe --service\n" /* not there: cannot be compared */}) {
        SCOPED_TRACE(unit);
        EXPECT_EQ(judge(unit), KEEP_OWN_FILES);
    }
    // The copy's own path cannot be resolved either.
    EXPECT_EQ(judge("ExecStart=/opt/quelnor/agent/agent.exe", "/home/user/gone/agent.exe", "/home/user/gone/data.db"),
              KEEP_OWN_FILES);
}

TEST_F(RemovableBesideService, AUnitNamingTheCopyOrALinkToItKeepsBoth) {
    EXPECT_EQ(judge("ExecStart=/home/user/copy/agent.exe --service\n"), KEEP_OWN_FILES);
    // A folder link: other path text, the same file once canonical.
    fs::create_directory_symlink("../home/user/copy", host.path("/opt/linked"));
    EXPECT_EQ(judge("ExecStart=/opt/linked/agent.exe --service\n"), KEEP_OWN_FILES);
    // A link to the file itself in a folder of its own: the service runs the
    // copy, whose own path is the link's target, and so opens the copy's
    // database: both stay.
    fs::create_directories(host.path("/opt/file-link"));
    fs::create_symlink("../../home/user/copy/agent.exe", host.path("/opt/file-link/agent.exe"));
    EXPECT_EQ(judge("ExecStart=/opt/file-link/agent.exe --service\n"), KEEP_OWN_FILES);
    // A hard link: another canonical path, the same inode.
    fs::create_directories(host.path("/opt/hard"));
    fs::create_hard_link(host.path("/home/user/copy/agent.exe"), host.path("/opt/hard/agent.exe"));
    EXPECT_EQ(judge("ExecStart=/opt/hard/agent.exe --service\n"), KEEP_OWN_FILES);
    // The copy reached through the folder link is still another file than the unit's.
    EXPECT_EQ(judge("ExecStart=/opt/quelnor/agent/agent.exe", "/opt/linked/agent.exe", "/opt/linked/data.db"),
              (RemovableOwnFiles{true, true}));
}

}  // namespace
