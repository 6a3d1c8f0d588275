// Installation and removal at the real paths, inside a private mount
// namespace whose /etc/systemd/system, /etc/init.d, /etc/init, /opt and
// /run/systemd are fresh tmpfs mounts. The real /etc is never written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "install_fixture.hpp"
#include "platforms/linux/install/install.hpp"

namespace {

using namespace install_testing;
using namespace linux_survey::install;
using support::testing::slurp;

constexpr int SKIP_STATUS = 77;

// Collects the failures of a check run in the child.
class Checks {
public:
    void expect(bool ok, const std::string& what) {
        if (!ok) failures_ += what + "\n";
    }
    template <class A, class B>
    void equal(const A& actual, const B& expected, const std::string& what) {
        if (!(actual == expected)) failures_ += what + ": got [" + fmt_value(actual) + "]\n";
    }
    const std::string& failures() const { return failures_; }

private:
    static std::string fmt_value(const std::string& s) { return s; }
    static std::string fmt_value(unsigned v) { return std::to_string(v); }
    static std::string fmt_value(const std::vector<std::string>& v) {
        std::string out;
        for (auto& s : v) out += s + "; ";
        return out;
    }
    std::string failures_;
};

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// Mounts a fresh tmpfs at `target`; where it is missing, over its parent
// (for a parent inside /etc, an overlay with a tmpfs upper layer, so /etc
// keeps its files and the new directory exists only in this namespace).
std::string mount_fresh(const fs::path& target, const fs::path& scratch) {
    std::error_code ec;
    if (!fs::is_directory(target, ec)) {
        fs::path parent = target.parent_path();
        if (parent == "/etc") {
            fs::path layer = scratch / "etc-layer";
            fs::create_directories(layer, ec);
            if (::mount("tmpfs", layer.c_str(), "tmpfs", 0, "mode=0755") != 0) return errno_text("tmpfs for overlay");
            fs::create_directories(layer / "upper");
            fs::create_directories(layer / "work");
            std::string opts = "lowerdir=/etc,upperdir=" + (layer / "upper").native() + ",workdir=" +
                               (layer / "work").native();
            if (::mount("overlay", "/etc", "overlay", 0, opts.c_str()) != 0) return errno_text("overlay on /etc");
        } else if (::mount("tmpfs", parent.c_str(), "tmpfs", 0, "mode=0755") != 0) {
            return errno_text("tmpfs on " + parent.native());
        }
        if (::mkdir(target.c_str(), 0755) != 0 && errno != EEXIST) return errno_text("mkdir " + target.native());
    }
    if (::mount("tmpfs", target.c_str(), "tmpfs", 0, "mode=0755") != 0) return errno_text("tmpfs on " + target.native());
    return {};
}

// Runs `body` in a forked child inside a private mount namespace. The child's
// findings come back through a pipe; a blocked namespace skips the test.
void run_in_namespace(const fs::path& scratch, const std::function<std::string()>& body) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    std::fflush(nullptr);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(pipe_fds[0]);
        auto report = [&](const std::string& text, int status) {
            (void)::write(pipe_fds[1], text.data(), text.size());
            ::_exit(status);
        };
        if (::unshare(CLONE_NEWNS) != 0)
            report(errno_text("unshare(CLONE_NEWNS)"), errno == EPERM ? SKIP_STATUS : 1);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            report(errno_text("making / private"), errno == EPERM ? SKIP_STATUS : 1);
        for (const char* dir : {"/etc/systemd/system", "/etc/init.d", "/etc/init", "/opt", "/run/systemd"}) {
            if (auto problem = mount_fresh(dir, scratch); !problem.empty())
                report(problem, errno == EPERM || errno == ENODEV || errno == EINVAL ? SKIP_STATUS : 1);
        }
        report(body(), 0);
    }
    ::close(pipe_fds[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by a signal";
    if (WEXITSTATUS(status) == SKIP_STATUS) GTEST_SKIP() << "mount namespace not available: " << text;
    EXPECT_EQ(WEXITSTATUS(status), 0) << text;
    EXPECT_EQ(text, "");
}

InstallOptions agent_options() {
    InstallOptions o;
    o.install_directory = "/opt/quelnor/agent";
    o.log_level = "info";
    o.file_retrieval_jobs = 7;
    o.enforce_https_certs = true;
    return o;
}

std::string text_of(const std::expected<void, support::BoxedError>& r) {
    return r ? std::string("(success)") : r.error().display();
}

// Runs `f` with standard output going to `file`.
template <class F>
auto with_stdout_to(const fs::path& file, F&& f) {
    int saved = ::dup(STDOUT_FILENO);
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
        Checks c;
        const fs::path printed = host.tmp() / "stdout.txt";
        auto r = with_stdout_to(printed, [&] { return install_service(agent_options(), host.root()); });
        c.equal(text_of(r), std::string("(success)"), "first install");
        c.equal(slurp("/etc/systemd/system/ZORVAgent.service"), golden("ZORVAgent.service.golden"), "unit text");
        c.expect(slurp("/etc/systemd/system/ZORVAgent.service")
                         .find("\nExecStart=/opt/quelnor/agent/agent.exe --service\n") != std::string::npos,
                 "ExecStart line");
        c.equal(host.commands(),
                std::vector<std::string>{"systemctl daemon-reload", "systemctl enable ZORVAgent",
                                         "systemctl start ZORVAgent"},
                "commands");
        c.equal(slurp("/opt/quelnor/agent/agent.exe"), slurp("/proc/self/exe"), "agent.exe copy");
        c.equal(mode_of("/opt/quelnor/agent/agent.exe") & 0111, 0111u, "agent.exe executable");
        c.equal(mode_of("/opt/quelnor/agent/config.toml"), 0600u, "config.toml mode");
        c.equal(slurp("/opt/quelnor/agent/config.toml"),
                std::string("enforce-https-certs = true\nlog-level = \"info\"\nfile-retrieval-jobs = 7\n"),
                "config.toml");
        c.equal(slurp(printed),
                std::string("The service is installed; the init system is not running, so it was not started.\n"),
                "notice");

        c.equal(text_of(install_service(agent_options(), host.root())),
                std::string("Installation error: DIZ Oruzi is already installed via systemd"), "second install");

        // With systemd running, a failing start fails the installation.
        fs::remove("/etc/systemd/system/ZORVAgent.service");
        fs::create_directories("/run/systemd/system");
        host.command("systemctl", {1, "Failed to start ZORVAgent.service\n"});
        support::testing::CaptureLog log;
        c.equal(text_of(install_service(agent_options(), host.root())),
                std::string("Installation error: the service was installed but did not start: "
                            "Failed to start ZORVAgent.service"),
                "failed start");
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
        c.equal(text_of(uninstall_service({}, host.root())), std::string("(success)"), "uninstall");
        c.expect(!fs::exists("/opt/quelnor/agent"), "install directory removed");
        return c.failures();
    });
}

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
    auto sentinel = host.tmp().write("sentinel", "keep me");
    run_in_namespace(host.tmp().path(), [&] {
        Checks c;
        support::testing::CaptureLog log;
        for (std::string extra : {"", " --debug"}) {
            plant_agent_files("/opt/quelnor/agent");
            fs::create_symlink(sentinel, "/opt/quelnor/agent/agent.outgoing.exe");
            std::ofstream("/etc/systemd/system/ZORVAgent.service")
                << "[Service]\nExecStart=/opt/quelnor/agent/agent.exe --service" << extra << "\n";
            c.equal(text_of(uninstall_service({}, host.root())), std::string("(success)"), "uninstall" + extra);
            c.expect(!fs::exists("/opt/quelnor/agent"), "directory removed" + extra);
            c.expect(fs::exists("/opt/quelnor"), "parent kept" + extra);
            c.expect(!fs::exists("/etc/systemd/system/ZORVAgent.service"), "unit removed" + extra);
        }
        c.equal(slurp(sentinel), std::string("keep me"), "link target");

        // A foreign file stays with its directory.
        plant_agent_files("/opt/quelnor/agent");
        std::ofstream("/opt/quelnor/agent/keep.txt") << "mine";
        std::ofstream("/etc/systemd/system/ZORVAgent.service")
            << "[Service]\nExecStart=/opt/quelnor/agent/agent.exe --service\n";
        c.equal(text_of(uninstall_service({}, host.root())), std::string("(success)"), "uninstall with keep.txt");
        c.equal(slurp("/opt/quelnor/agent/keep.txt"), std::string("mine"), "keep.txt");
        c.expect(!fs::exists("/opt/quelnor/agent/agent.exe"), "agent.exe removed beside keep.txt");
        c.expect(!fs::exists("/opt/quelnor/agent/logs"), "logs removed beside keep.txt");

        // The agent directly in /opt, among other products.
        plant_agent_files("/opt");
        std::ofstream("/opt/other.txt") << "other";
        std::ofstream("/etc/systemd/system/ZORVAgent.service") << "ExecStart=/opt/agent.exe --service\n";
        c.equal(text_of(uninstall_service({}, host.root())), std::string("(success)"), "uninstall from /opt");
        c.equal(slurp("/opt/other.txt"), std::string("other"), "other product kept");
        c.equal(slurp("/opt/quelnor/agent/keep.txt"), std::string("mine"), "earlier leftover kept");
        c.expect(!fs::exists("/opt/agent.exe") && !fs::exists("/opt/data.db") && !fs::exists("/opt/logs"),
                 "agent files in /opt removed");

        // An agent at the top of the tree: the unit goes, the service is stopped, files stay.
        plant_agent_files("/opt");
        std::ofstream("/etc/systemd/system/ZORVAgent.service") << "ExecStart=/agent.exe --service\n";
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
