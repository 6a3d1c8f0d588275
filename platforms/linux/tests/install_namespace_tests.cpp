// Installation and removal at the real paths, inside a private mount
// namespace whose /etc/systemd/system, /etc/init.d, /etc/init, /opt and
// /run/systemd are fresh tmpfs mounts. The real /etc is never written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "install_fixture.hpp"
#include "platforms/linux/install/install.hpp"
#include "tests/rig/namespace.hpp"

namespace {

using namespace install_testing;
using namespace linux_survey::install;
using support::testing::slurp;

using rig::Checks;
using rig::run_in_namespace;

// The interval is left unset, which is why the config.toml text expected below has no interval
// line.
InstallOptions agent_options() {
    InstallOptions o;
    o.install_directory = "/opt/quelnor/agent";
    o.log_level = "info";
    o.file_retrieval_jobs = 7;
    o.enforce_https_certs = true;
    return o;
}

// Turning success into text as well lets one comparison cover both outcomes, and a mismatch then
// shows the actual error message.
std::string text_of(const std::expected<void, support::BoxedError>& r) {
    return r ? std::string("(success)") : r.error().display();
}

// Runs `f` with standard output going to `file`.
template <class F>
auto with_stdout_to(const fs::path& file, F&& f) {
    // Keeps a duplicate of the original descriptor so that standard output can be put back once f
    // has returned. The switch affects the whole process, not just f.
    int saved = ::dup(STDOUT_FILENO);
    // The close-on-exec flag stays with this descriptor; the copy dup2 makes on standard output
    // lacks it, so commands started by f inherit the redirection. Truncation drops the output of
    // an earlier run.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
    auto result = f();
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    return result;
}

TEST(InstallNamespace, SystemdInstallAtTheRealPaths) {
    FakeHost host(false);
    host.init_systems({"systemctl"});
    host.all_commands();
    run_in_namespace(host.tmp().path(), [&] {
        // Inside the namespace the findings are gathered in Checks and handed back as the body's
        // result, in place of gtest assertions.
        Checks c;
        const fs::path printed = host.tmp() / "stdout.txt";
        auto r = with_stdout_to(printed, [&] { return install_service(agent_options(), host.root()); });
        c.equal(text_of(r), std::string("(success)"), "first install");
        c.equal(slurp("/etc/systemd/system/ZORVAgent.service"), golden("ZORVAgent.service.golden"), "unit text");
        // The line feeds at both ends of the pattern make it match a whole line, so an extra
        // argument or a prefix would fail the check.
        c.expect(slurp("/etc/systemd/system/ZORVAgent.service")
                         .find("\nExecStart=/opt/quelnor/agent/agent.exe --service\n") != std::string::npos,
                 "ExecStart line");
        c.equal(host.commands(),
                std::vector<std::string>{"systemctl daemon-reload", "systemctl enable ZORVAgent",
                                         "systemctl start ZORVAgent"},
                "commands");
        // The installer copies the running program, which here is the test executable itself.
        c.equal(slurp("/opt/quelnor/agent/agent.exe"), slurp("/proc/self/exe"), "agent.exe copy");
        c.equal(mode_of("/opt/quelnor/agent/agent.exe") & 0111, 0111u, "agent.exe executable");
        c.equal(mode_of("/opt/quelnor/agent/config.toml"), 0600u, "config.toml mode");
        c.equal(slurp("/opt/quelnor/agent/config.toml"),
                std::string("enforce-https-certs = true\nlog-level = \"info\"\nfile-retrieval-jobs = 7\n"),
                "config.toml");
        // /run/systemd is a fresh mount without a system folder, so systemd counts as not running
        // and the notice is printed instead of an error.
        c.equal(slurp(printed),
                std::string("The service is installed; the init system is not running, so it was not started.\n"),
                "notice");

        c.equal(text_of(install_service(agent_options(), host.root())),
                std::string("Installation error: DIZ Oruzi is already installed via systemd"), "second install");

        // With systemd running, a failing start fails the installation.
        fs::remove("/etc/systemd/system/ZORVAgent.service");
        // The folder /run/systemd/system is the sign that systemd is running. The unit had to be
        // removed first, or the call would stop at the "already installed" check.
        fs::create_directories("/run/systemd/system");
        // From here on systemctl fails for reload and enable too, yet the error returned is the
        // one from start.
        host.command("systemctl", {1, "Failed to start ZORVAgent.service\n"});
        support::testing::CaptureLog log;
        c.equal(text_of(install_service(agent_options(), host.root())),
                std::string("Installation error: the service was installed but did not start: "
                            "Failed to start ZORVAgent.service"),
                "failed start");
        // A failed start does not roll the installation back.
        c.expect(fs::exists("/etc/systemd/system/ZORVAgent.service"), "unit kept after a failed start");
        return c.failures();
    });
}

TEST(InstallNamespace, UpstartInstallNeedsNoRealEtcInit) {
    FakeHost host(false);
    host.init_systems({"initctl"});
    host.all_commands();
    run_in_namespace(host.tmp().path(), [&] {
        Checks c;
        auto r = with_stdout_to(host.tmp() / "stdout.txt",
                                [&] { return install_service(agent_options(), host.root()); });
        c.equal(text_of(r), std::string("(success)"), "install");
        c.equal(slurp("/etc/init/zorv-agent.conf"), golden("zorv-agent.conf.golden"), "job text");
        c.equal(mode_of("/etc/init/zorv-agent.conf"), 0751u, "job mode");
        // The uninstall works from the job file the install has just written, so this also shows
        // that the agent's path can be read back from it.
        c.equal(text_of(uninstall_service({}, host.root())), std::string("(success)"), "uninstall");
        c.expect(!fs::exists("/opt/quelnor/agent"), "install directory removed");
        return c.failures();
    });
}

// Lays out names the uninstaller treats as the agent's own, including a log and a nested database
// copy. The folders come first because ofstream does not create them.
void plant_agent_files(const fs::path& dir) {
    fs::create_directories(dir / "logs");
    fs::create_directories(dir / "agent");
    for (const char* f : {"agent.exe", "config.toml", "config.json.bak", "data.db", "data.db-wal", "zorv-agent.pid",
                          "logs/agent-2022-01-03.log", "agent/data.db"}) {
        std::ofstream(dir / f) << "x";
    }
}

TEST(InstallNamespace, UninstallRemovesOnlyTheAgentsFiles) {
    FakeHost host(false);
    host.init_systems({"systemctl"});
    host.all_commands();
    // Lies outside the directories the uninstaller clears and serves as a link target; its text is
    // checked after the loop.
    auto sentinel = host.tmp().write("sentinel", "keep me");
    run_in_namespace(host.tmp().path(), [&] {
        Checks c;
        support::testing::CaptureLog log;
        // Runs once with the plain command line and once with a further argument, so the path must
        // be cut at the first space whatever follows it.
        for (std::string extra : {"", " --debug"}) {
            plant_agent_files("/opt/quelnor/agent");
            // The link bears the name of an agent file, so the link itself must go while its
            // target stays.
            fs::create_symlink(sentinel, "/opt/quelnor/agent/agent.outgoing.exe");
            std::ofstream("/etc/systemd/system/ZORVAgent.service")
                << "[Service]\nExecStart=/opt/quelnor/agent/agent.exe --service" << extra << "\n";
            c.equal(text_of(uninstall_service({}, host.root())), std::string("(success)"), "uninstall" + extra);
            c.expect(!fs::exists("/opt/quelnor/agent"), "directory removed" + extra);
            // Removal stops at the install directory: the parent is kept even though it is now
            // empty.
            c.expect(fs::exists("/opt/quelnor"), "parent kept" + extra);
            c.expect(!fs::exists("/etc/systemd/system/ZORVAgent.service"), "unit removed" + extra);
        }
        c.equal(slurp(sentinel), std::string("keep me"), "link target");

        // A foreign file stays with its directory.
        plant_agent_files("/opt/quelnor/agent");
        // One unknown file is enough to keep the directory, but the agent's files beside it still
        // go.
        std::ofstream("/opt/quelnor/agent/keep.txt") << "mine";
        std::ofstream("/etc/systemd/system/ZORVAgent.service")
            << "[Service]\nExecStart=/opt/quelnor/agent/agent.exe --service\n";
        c.equal(text_of(uninstall_service({}, host.root())), std::string("(success)"), "uninstall with keep.txt");
        c.equal(slurp("/opt/quelnor/agent/keep.txt"), std::string("mine"), "keep.txt");
        c.expect(!fs::exists("/opt/quelnor/agent/agent.exe"), "agent.exe removed beside keep.txt");
        c.expect(!fs::exists("/opt/quelnor/agent/logs"), "logs removed beside keep.txt");

        // The agent directly in /opt, among other products.
        plant_agent_files("/opt");
        // Here the install directory is the shared /opt, so files must be picked by name and the
        // neighbours left alone, including the subfolder kept from the step before.
        std::ofstream("/opt/other.txt") << "other";
        std::ofstream("/etc/systemd/system/ZORVAgent.service") << "ExecStart=/opt/agent.exe --service\n";
        c.equal(text_of(uninstall_service({}, host.root())), std::string("(success)"), "uninstall from /opt");
        c.equal(slurp("/opt/other.txt"), std::string("other"), "other product kept");
        c.equal(slurp("/opt/quelnor/agent/keep.txt"), std::string("mine"), "earlier leftover kept");
        c.expect(!fs::exists("/opt/agent.exe") && !fs::exists("/opt/data.db") && !fs::exists("/opt/logs"),
                 "agent files in /opt removed");

        // An agent at the top of the tree: the unit goes, the service is stopped, files stay.
        plant_agent_files("/opt");
        // The parent of /agent.exe is the root directory, which is refused as an install
        // directory. The files planted in /opt show that nothing is cleared elsewhere instead.
        std::ofstream("/etc/systemd/system/ZORVAgent.service") << "ExecStart=/agent.exe --service\n";
        // The command record grows over all the uninstalls in this test, so the count taken here
        // marks where this one's commands begin.
        const std::size_t before = host.commands().size();
        c.equal(text_of(uninstall_service({}, host.root())),
                std::string("Uninstall error: Cannot remove install directory /: not an agent install directory"),
                "uninstall of /agent.exe");
        c.expect(!fs::exists("/etc/systemd/system/ZORVAgent.service"), "unit removed for /agent.exe");
        auto cmds = host.commands();
        c.equal(std::vector<std::string>(cmds.begin() + static_cast<std::ptrdiff_t>(before), cmds.end()),
                std::vector<std::string>{"systemctl daemon-reload", "systemctl stop ZORVAgent"}, "stop still runs");
        c.expect(fs::exists("/opt/agent.exe") && fs::exists("/opt/other.txt"), "files kept for /agent.exe");
        return c.failures();
    });
}

}  // namespace
