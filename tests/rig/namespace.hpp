#pragma once
// Test rig: a forked child in private namespaces, where the folders the agent
// installs into (/etc/systemd/system, /etc/init.d, /etc/init, /opt,
// /run/systemd, and for the agent's own runs its identity folder) are fresh
// tmpfs mounts, so nothing of the real host is read or written there.
//
// - `run_in_namespace` (GoogleTest): the body's text is a list of failures.
// - `in_mount_namespace`: a bare private mount namespace; the body's return
//   value is the child's exit status (SKIP_STATUS: no namespace).
// - `in_namespace`: the primitive both use; the caller reads the outcome.
//
// Name lookups: `agent_setup` reads only /etc/hosts. A setup may also take a
// network namespace of its own (loopback only, up), where a DNS query can
// reach nothing beyond the namespace, and an empty tmpfs over /run/nscd, so a
// host cache daemon never answers in place of the files laid out here. With
// `dns`, that namespace gets a name server of its own on 127.0.0.1:53
// (tests/rig/dns_responder.py), named alone in /etc/resolv.conf.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace rig {

namespace fs = std::filesystem;

// The exit status of a child that could not make its namespaces.
inline constexpr int SKIP_STATUS = 77;

inline std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// Whether a failed mount or unshare means "not allowed here" rather than a fault.
inline bool is_refusal(int error) { return error == EPERM || error == EACCES || error == ENODEV || error == EINVAL; }

// Mounts a fresh tmpfs (mode 0755) at `target`; where it is missing, its
// parent first gets one: for /etc and /var/lib an overlay with a tmpfs upper
// layer (the folder keeps its files and the new one exists only in this
// namespace), any other parent a plain tmpfs.
inline std::string mount_fresh(const fs::path& target, const fs::path& scratch) {
    std::error_code ec;
    if (!fs::is_directory(target, ec)) {
        fs::path parent = target.parent_path();
        if (parent == "/etc" || parent == "/var/lib") {
            std::string layer_name = parent.relative_path().native();
            for (char& c : layer_name)
                if (c == '/') c = '-';
            fs::path layer = scratch / (layer_name + "-layer");
            if (!fs::exists(layer / "upper", ec)) {  // one overlay per parent
                fs::create_directories(layer, ec);
                if (::mount("tmpfs", layer.c_str(), "tmpfs", 0, "mode=0755") != 0)
                    return errno_text("tmpfs for overlay");
                fs::create_directories(layer / "upper");
                fs::create_directories(layer / "work");
                std::string opts = "lowerdir=" + parent.native() + ",upperdir=" + (layer / "upper").native() +
                                   ",workdir=" + (layer / "work").native();
                if (::mount("overlay", parent.c_str(), "overlay", 0, opts.c_str()) != 0)
                    return errno_text("overlay on " + parent.native());
            }
        } else if (::mount("tmpfs", parent.c_str(), "tmpfs", 0, "mode=0755") != 0) {
            return errno_text("tmpfs on " + parent.native());
        }
        if (::mkdir(target.c_str(), 0755) != 0 && errno != EEXIST) return errno_text("mkdir " + target.native());
    }
    if (::mount("tmpfs", target.c_str(), "tmpfs", 0, "mode=0755") != 0) return errno_text("tmpfs on " + target.native());
    return {};
}

// The name server of a namespace: `name` answered with the IPv4 `address`,
// NXDOMAIN for every other name, each query appended to `log` as
// "<type> <name>" ("A zorv.test"; other types by number).
struct DnsResponder {
    std::string name;
    std::string address;
    fs::path log;
};

// What the child's namespaces hold.
struct NamespaceSetup {
    // Folders that get a fresh tmpfs, in this order.
    std::vector<fs::path> fresh_dirs;
    // With a value: a UTS namespace of its own with this host name.
    std::optional<std::string> host_name;
    // Files laid over the real ones (bind mounts of copies in the scratch folder).
    std::map<fs::path, std::string> files;
    // A network namespace of its own, where only loopback exists (and is up).
    bool own_network = false;
    // An empty tmpfs over /run/nscd (where the folder exists; without it no
    // cache daemon has a socket to answer on).
    bool hide_name_cache = false;
    // With a value: a network namespace of its own (as `own_network`), this
    // name server in it, and /etc/resolv.conf "nameserver 127.0.0.1" (unless
    // `files` lays out another).
    std::optional<DnsResponder> dns;
    // Files that are not there in the namespace: removed from an overlay of
    // their folder (/etc or /var/lib only), the host's file untouched.
    std::vector<fs::path> absent_files;
};

// The installer's folders.
inline NamespaceSetup install_setup() {
    return {.fresh_dirs = {"/etc/systemd/system", "/etc/init.d", "/etc/init", "/opt", "/run/systemd"}};
}

inline constexpr const char* AGENT_HOST_NAME = "zorv-e2e";

// The agent's runs: the installer's folders, the identity folder, a fixed
// host name, and name lookups that only ever read /etc/hosts.
inline NamespaceSetup agent_setup() {
    NamespaceSetup s = install_setup();
    s.fresh_dirs.push_back("/var/lib/quelnor");
    s.host_name = AGENT_HOST_NAME;
    s.files["/etc/os-release"] =
        "NAME=\"Rig Linux\"\nPRETTY_NAME=\"Rig Linux 1.0\"\nID=riglinux\nVERSION_ID=\"1.0\"\n";
    s.files["/etc/hosts"] = std::string("127.0.0.1 localhost\n::1 localhost\n127.0.1.1 ") + AGENT_HOST_NAME + "\n";
    s.files["/etc/nsswitch.conf"] = "hosts: files\n";
    return s;
}

// Lays `text` over `target`: a copy under `scratch` bind-mounted over it (a
// link is followed, so the file it names is covered), or, where nothing is
// there, a new file inside a folder overlay.
inline std::string place_file(const fs::path& target, const std::string& text, const fs::path& scratch) {
    const fs::path copy = scratch / "namespace-files" / target.relative_path();
    std::error_code ec;
    fs::create_directories(copy.parent_path(), ec);
    {
        std::ofstream out(copy, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) return "cannot write " + copy.native();
    }
    ::chmod(copy.c_str(), 0644);
    if (fs::exists(target, ec)) {
        if (::mount(copy.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return errno_text("bind mount over " + target.native());
        return {};
    }
    // Nothing there: an overlay over its folder, then the file in it.
    const fs::path probe = target.parent_path() / ".rig-missing";
    if (auto problem = mount_fresh(probe, scratch); !problem.empty()) return problem;
    ::umount(probe.c_str());
    ::rmdir(probe.c_str());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out << text;
    return out ? std::string() : "cannot write " + target.native();
}

// Removes `target` from view: its folder becomes an overlay (as for a fresh
// folder there) and the file is deleted in it.
inline std::string hide_file(const fs::path& target, const fs::path& scratch) {
    const fs::path parent = target.parent_path();
    if (parent != "/etc" && parent != "/var/lib") return "cannot hide " + target.native() + ": not in /etc or /var/lib";
    const fs::path probe = parent / ".rig-missing";
    if (auto problem = mount_fresh(probe, scratch); !problem.empty()) return problem;
    ::umount(probe.c_str());
    ::rmdir(probe.c_str());
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) return errno_text("hiding " + target.native());
    return {};
}

// Brings the loopback interface of the current network namespace up.
inline std::string loopback_up() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno_text("socket for loopback");
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    std::string problem;
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
        problem = errno_text("reading the flags of lo");
    } else {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) problem = errno_text("bringing lo up");
    }
    ::close(fd);
    return problem;
}

// Starts the responder in the current network namespace and waits until it
// listens. It ends with the namespace child (SIGKILL at its parent's death).
inline std::string start_dns_responder(const DnsResponder& dns) {
#ifndef ZORV_RIG_DIR
    (void)dns;
    return "the DNS responder needs ZORV_RIG_DIR";
#else
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return errno_text("pipe for the DNS responder");
    const std::string script = std::string(ZORV_RIG_DIR) + "/dns_responder.py";
    std::vector<std::string> argv_text = {"/usr/bin/python3", script, "127.0.0.1", dns.name, dns.address,
                                          dns.log.native()};
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return errno_text("fork for the DNS responder");
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(1);
        ::dup2(ready[1], 1);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(ready[1]);
    std::string said;
    pollfd p{ready[0], POLLIN, 0};
    char buf[64];
    while (said.find('\n') == std::string::npos && ::poll(&p, 1, 20000) > 0) {
        const ssize_t n = ::read(ready[0], buf, sizeof buf);
        if (n <= 0) break;
        said.append(buf, static_cast<std::size_t>(n));
    }
    ::close(ready[0]);
    if (said != "ready\n") {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return "the DNS responder did not start (" + script + "): [" + said + "]";
    }
    return {};
#endif
}

// In the child: unshares and mounts what `setup` asks for. An empty text is
// success; `refused` tells a namespace the host does not allow.
inline std::string enter_namespace(const NamespaceSetup& setup, const fs::path& scratch, bool& refused) {
    refused = false;
    const bool own_network = setup.own_network || setup.dns;
    const int flags = CLONE_NEWNS | (setup.host_name ? CLONE_NEWUTS : 0) | (own_network ? CLONE_NEWNET : 0);
    auto fail = [&](const std::string& what) {
        refused = is_refusal(errno);
        return errno_text(what);
    };
    if (::unshare(flags) != 0) {
        std::string what = "unshare(CLONE_NEWNS";
        if (setup.host_name) what += " | CLONE_NEWUTS";
        if (own_network) what += " | CLONE_NEWNET";
        return fail(what + ")");
    }
    if (own_network) {
        if (auto problem = loopback_up(); !problem.empty()) {
            refused = is_refusal(errno);
            return problem;
        }
    }
    if (setup.dns) {
        if (auto problem = start_dns_responder(*setup.dns); !problem.empty()) return problem;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("making / private");
    if (setup.host_name && ::sethostname(setup.host_name->data(), setup.host_name->size()) != 0)
        return fail("sethostname");
    for (const auto& dir : setup.fresh_dirs) {
        if (auto problem = mount_fresh(dir, scratch); !problem.empty()) {
            refused = is_refusal(errno);
            return problem;
        }
    }
    if (setup.hide_name_cache) {
        std::error_code ec;
        if (fs::is_directory("/run/nscd", ec) && ::mount("tmpfs", "/run/nscd", "tmpfs", 0, "mode=0755") != 0)
            return fail("tmpfs on /run/nscd");
    }
    for (const auto& target : setup.absent_files) {
        if (auto problem = hide_file(target, scratch); !problem.empty()) {
            refused = is_refusal(errno);
            return problem;
        }
    }
    if (setup.dns && !setup.files.contains("/etc/resolv.conf")) {
        if (auto problem = place_file("/etc/resolv.conf", "nameserver 127.0.0.1\n", scratch); !problem.empty()) {
            refused = is_refusal(errno);
            return problem;
        }
    }
    for (const auto& [target, text] : setup.files) {
        if (auto problem = place_file(target, text, scratch); !problem.empty()) {
            refused = is_refusal(errno);
            return problem;
        }
    }
    return {};
}

// How a namespace child ended.
struct NamespaceOutcome {
    bool skipped = false;  // the namespaces could not be made; `text` says why
    bool signalled = false;
    int status = 0;
    std::string text;  // what the body (or the set-up's failure) wrote
};

// Forks a child that enters `setup` and runs `body`; its text comes back
// through a pipe and its return value is the exit status.
inline NamespaceOutcome in_namespace(const NamespaceSetup& setup, const fs::path& scratch,
                                     const std::function<std::pair<int, std::string>()>& body) {
    NamespaceOutcome outcome;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        outcome.status = -1;
        outcome.text = errno_text("pipe");
        return outcome;
    }
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        outcome.status = -1;
        outcome.text = errno_text("fork");
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return outcome;
    }
    if (pid == 0) {
        ::close(pipe_fds[0]);
        auto report = [&](const std::string& text, int status) {
            for (std::size_t done = 0; done < text.size();) {
                const ssize_t n = ::write(pipe_fds[1], text.data() + done, text.size() - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            ::_exit(status);
        };
        bool refused = false;
        if (auto problem = enter_namespace(setup, scratch, refused); !problem.empty())
            report(problem, refused ? SKIP_STATUS : 1);
        auto [status, text] = body();
        report(text, status);
    }
    ::close(pipe_fds[1]);
    char buf[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        outcome.text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    outcome.signalled = WIFSIGNALED(status);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    outcome.skipped = WIFEXITED(status) && WEXITSTATUS(status) == SKIP_STATUS;
    return outcome;
}

// Runs `body` in a forked child inside the installer's namespace. The body
// returns its failures as text (empty: all well); a blocked namespace skips
// the test.
inline void run_in_namespace(const fs::path& scratch, const std::function<std::string()>& body,
                             const NamespaceSetup& setup = install_setup()) {
    const auto outcome = in_namespace(setup, scratch, [&] { return std::pair{0, body()}; });
    if (outcome.skipped) GTEST_SKIP() << "mount namespace not available: " << outcome.text;
    ASSERT_FALSE(outcome.signalled) << "child ended by a signal";
    EXPECT_EQ(outcome.status, 0) << outcome.text;
    EXPECT_EQ(outcome.text, "");
}

// Runs `body` in a child process with a private mount namespace and nothing
// mounted yet; the body's return value is the child's exit status
// (SKIP_STATUS: the namespace could not be made).
inline int in_mount_namespace(const std::function<int()>& body) {
    const auto outcome = in_namespace({}, {}, [&] { return std::pair{body(), std::string()}; });
    return outcome.signalled ? 128 : outcome.status;
}

// Collects the failures of checks run in a namespace child.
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

}  // namespace rig
