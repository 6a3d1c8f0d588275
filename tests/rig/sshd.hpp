#pragma once
// Test rig: OpenSSH's sshd on loopback, for the SFTP and SCP uploads.
//
// sshd runs in a private mount namespace (`unshare -m --propagation private`)
// where copies of /etc/passwd, /etc/shadow and /etc/group add one test user
// (uid 4321, shell /bin/sh, a password hashed by `openssl passwd -6`, a home
// of its own in a temporary folder), /run is a fresh tmpfs holding
// /run/sshd, and empty files lie over the login records (wtmp, btmp,
// lastlog), where sshd notes every session and failed login. The host's
// files are never changed; the namespace and its mounts end with sshd.
//
// The configuration is generated per server: loopback only, a free port, a
// fresh ed25519 host key (or only an RSA one), password and public-key
// logins, no PAM, internal-sftp, verbose log on standard error (kept in a
// file, see log()). Keys for the user come from `ssh-keygen` per run.
//
// Needs root and mount namespaces: `sshd_unavailable()` gives the reason to
// skip. A missing sshd or ssh-keygen is no reason to skip: the start fails.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent_web/tests/rig.hpp"
#include "support/command.hpp"
#include "support/testing/test_support.hpp"

namespace rig {

struct SshdOptions {
    // "PubkeyAcceptedAlgorithms +ssh-rsa": RSA user keys signed with SHA-1.
    bool allow_ssh_rsa = false;
    // The server offers only an RSA host key (no ed25519).
    bool rsa_host_key_only = false;
    // A tmpfs over the home inside sshd's namespace (uploads measure no disk);
    // the test then reads what arrived through home_on_host().
    bool tmpfs_home = false;
    // The port to listen on; 0: a free one. A fixed port (22, as `scp` targets
    // always use) suits a network namespace of the test's own.
    int port = 0;
};

inline constexpr uid_t SSHD_TEST_UID = 4321;
inline constexpr const char* SSHD_TEST_USER = "zorvsshtest";

namespace sshd_detail {

// Runs a helper program of the rig; its standard output, or an exception
// naming the program and its standard error.
inline std::string run_tool(const std::vector<std::string>& argv) {
    auto out = support::run_command(argv, support::HostRoot::real(), support::DEFAULT_OUTPUT_LIMIT,
                                    support::CommandDeadline{std::chrono::seconds(60), std::chrono::seconds(5)});
    if (!out) throw std::runtime_error("cannot run " + argv[0] + ": " + out.error().display());
    if (out->exit_code() != 0) throw std::runtime_error(argv[0] + " failed: " + out->err);
    return out->out;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.native());
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& path, const std::string& text, mode_t mode) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) throw std::runtime_error("cannot write " + path.native());
    }
    ::chmod(path.c_str(), mode);
}

inline std::string quoted(const std::string& word) {
    std::string q = "'";
    for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

inline std::string random_password() {
    static constexpr char ALPHABET[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::random_device device;
    std::string text;
    for (int i = 0; i < 20; ++i) text += ALPHABET[device() % (sizeof ALPHABET - 1)];
    return text;
}

}  // namespace sshd_detail

// Why the sshd fixture cannot run here (not root, no private mount
// namespace), or nothing. Checked once per process.
inline std::optional<std::string> sshd_unavailable() {
    static const std::optional<std::string> reason = []() -> std::optional<std::string> {
        if (::geteuid() != 0) return "the sshd fixture needs root (mount namespace, login as another user)";
        auto out = support::run_command({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                                         "mount -t tmpfs tmpfs /run"});
        if (!out) return "cannot run unshare: " + out.error().display();
        if (out->exit_code() != 0) return "no private mount namespace: " + out->err;
        return std::nullopt;
    }();
    return reason;
}

struct SshKey {
    std::string private_text;  // the key file's text, as a script passes it
    std::string public_line;   // "<type> <base64> <comment>", as authorized_keys takes it
};

// A fresh key pair from ssh-keygen: "ed25519", "ecdsa" (P-256), "rsa-pem"
// (2048 bits, PEM form) or "rsa" (2048 bits, OpenSSH form); encrypted with
// `passphrase` when it is not empty.
inline SshKey make_ssh_key(const std::string& type, const std::string& passphrase = "") {
    std::vector<std::string> argv = {"/usr/bin/ssh-keygen", "-q", "-C", "zorv-test-key", "-N", passphrase};
    if (type == "ed25519") {
        argv.insert(argv.end(), {"-t", "ed25519"});
    } else if (type == "ecdsa") {
        argv.insert(argv.end(), {"-t", "ecdsa", "-b", "256"});
    } else if (type == "rsa-pem") {
        argv.insert(argv.end(), {"-t", "rsa", "-b", "2048", "-m", "PEM"});
    } else if (type == "rsa") {
        argv.insert(argv.end(), {"-t", "rsa", "-b", "2048"});
    } else {
        throw std::invalid_argument("unknown key type " + type);
    }
    support::testing::TempDir dir;
    const auto file = dir / "key";
    argv.insert(argv.end(), {"-f", file.native()});
    sshd_detail::run_tool(argv);
    SshKey key{sshd_detail::read_file(file), sshd_detail::read_file(file.native() + ".pub")};
    while (!key.public_line.empty() && key.public_line.back() == '\n') key.public_line.pop_back();
    return key;
}

// One sshd on 127.0.0.1, stopped (SIGKILL) and reaped when the object goes.
class Sshd {
public:
    explicit Sshd(SshdOptions options = {}) : options_(options) {
        namespace fs = std::filesystem;
        using sshd_detail::write_file;
        // The user's way to its home passes through the folder.
        ::chmod(dir_.path().c_str(), 0755);
        home_ = dir_ / "home";
        fs::create_directories(home_);
        if (::chown(home_.c_str(), SSHD_TEST_UID, SSHD_TEST_UID) != 0)
            throw std::runtime_error("cannot give the test home to uid 4321");
        ::chmod(home_.c_str(), 0755);
        password_ = sshd_detail::random_password();
        std::string hash = sshd_detail::run_tool({"/usr/bin/openssl", "passwd", "-6", password_});
        while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();

        const std::string user = SSHD_TEST_USER;
        const std::string uid = std::to_string(SSHD_TEST_UID);
        const fs::path etc = dir_ / "etc";
        fs::create_directories(etc);
        write_file(etc / "passwd",
                   with_line(sshd_detail::read_file("/etc/passwd"),
                             user + ":x:" + uid + ":" + uid + ":zorv test:" + home_.native() + ":/bin/sh"),
                   0644);
        write_file(etc / "group", with_line(sshd_detail::read_file("/etc/group"), user + ":x:" + uid + ":"), 0644);
        write_file(etc / "shadow",
                   with_line(sshd_detail::read_file("/etc/shadow"), user + ":" + hash + ":19000:0:99999:7:::"),
                   0600);
        for (const char* name : {"wtmp", "btmp", "lastlog"}) write_file(etc / name, "", 0600);

        const fs::path key = dir_ / (options_.rsa_host_key_only ? "host_rsa_key" : "host_ed25519_key");
        if (options_.rsa_host_key_only)
            sshd_detail::run_tool({"/usr/bin/ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-N", "", "-f", key.native()});
        else
            sshd_detail::run_tool({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key.native()});
        authorized_keys_ = dir_ / "authorized_keys";
        write_file(authorized_keys_, "", 0644);
        log_ = dir_ / "sshd.log";

        // A port that another process took between the lease and the bind
        // shows as a bind failure: try the next one.
        std::string last_log;
        for (int attempt = 0; attempt < (options_.port != 0 ? 1 : 10); ++attempt) {
            port_ = options_.port != 0 ? options_.port : free_port();
            write_file(dir_ / "sshd_config", config(key), 0644);
            write_file(log_, "", 0644);
            child_ = std::make_unique<support::testing::Child>(
                "/usr/bin/unshare", std::vector<std::string>{"unshare", "-m", "--propagation", "private", "/bin/sh",
                                                             "-c", start_script()});
            if (!child_->started()) throw std::runtime_error("cannot start unshare for sshd");
            const std::string ready = "Server listening on 127.0.0.1 port " + std::to_string(port_) + ".";
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            bool ended = false;
            while (std::chrono::steady_clock::now() < deadline) {
                if (log().find(ready) != std::string::npos) return;
                if (child_->wait_for_exit(std::chrono::steady_clock::now())) {
                    ended = true;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            last_log = log();
            child_.reset();
            if (!ended) throw std::runtime_error("sshd did not get ready within 30 s:\n" + last_log);
            if (last_log.find("Bind to port") == std::string::npos &&
                last_log.find("Cannot bind any address") == std::string::npos)
                throw std::runtime_error("sshd did not start:\n" + last_log);
        }
        throw std::runtime_error("sshd found no port it could bind:\n" + last_log);
    }
    Sshd(const Sshd&) = delete;
    Sshd& operator=(const Sshd&) = delete;

    int port() const { return port_; }
    std::string user() const { return SSHD_TEST_USER; }
    std::string password() const { return password_; }
    // The user's home as the server sees it: the remote path of uploads.
    std::filesystem::path home() const { return home_; }
    // Where the test reads what arrived in the home.
    std::filesystem::path home_on_host() const {
        if (!options_.tmpfs_home) return home_;
        return std::filesystem::path("/proc") / std::to_string(pid()) / "root" / home_.relative_path();
    }
    // Lets a key log in as the user (a line of `SshKey::public_line`).
    void authorize(const std::string& public_key_line) const {
        std::ofstream out(authorized_keys_, std::ios::binary | std::ios::app);
        out << public_key_line << '\n';
        if (!out) throw std::runtime_error("cannot write " + authorized_keys_.native());
    }
    // What sshd logged so far (LogLevel VERBOSE: connections, logins, refusals).
    std::string log() const { return support::testing::slurp(log_); }
    pid_t pid() const { return child_ ? child_->pid() : -1; }

private:
    static std::string with_line(std::string text, const std::string& line) {
        if (!text.empty() && text.back() != '\n') text += '\n';
        return text + line + '\n';
    }

    std::string config(const std::filesystem::path& host_key) const {
        std::string c = "ListenAddress 127.0.0.1\n"
                        "Port " + std::to_string(port_) + "\n"
                        "HostKey " + host_key.native() + "\n"
                        "PidFile " + (dir_ / "sshd.pid").native() + "\n"
                        "UsePAM no\n"
                        "PasswordAuthentication yes\n"
                        "KbdInteractiveAuthentication no\n"
                        "AuthorizedKeysFile " + authorized_keys_.native() + "\n"
                        "StrictModes no\n"
                        "Subsystem sftp internal-sftp\n"
                        "LogLevel VERBOSE\n"
                        // Tests upload from several threads at once: no random
                        // drops of connections still authenticating.
                        "MaxStartups 100\n";
        if (options_.allow_ssh_rsa) c += "PubkeyAcceptedAlgorithms +ssh-rsa\n";
        return c;
    }

    // The namespace's set-up, then sshd in its place (so the child's pid is
    // sshd's). Everything it says goes to the log file.
    std::string start_script() const {
        using sshd_detail::quoted;
        const auto etc = dir_ / "etc";
        std::string s = "exec 2>>" + quoted(log_.native()) + " || exit 1\nset -e\n";
        for (const char* name : {"passwd", "shadow", "group"})
            s += "mount --bind " + quoted((etc / name).native()) + " /etc/" + name + "\n";
        s += "mount -t tmpfs -o mode=0755 tmpfs /run\nmkdir -m 0755 /run/sshd\n";
        for (const char* name : {"wtmp", "btmp", "lastlog"})
            s += std::string("if [ -e /var/log/") + name + " ]; then mount --bind " + quoted((etc / name).native()) +
                 " /var/log/" + name + "; fi\n";
        if (options_.tmpfs_home)
            s += "mount -t tmpfs -o mode=0755,uid=" + std::to_string(SSHD_TEST_UID) +
                 ",gid=" + std::to_string(SSHD_TEST_UID) + " tmpfs " + quoted(home_.native()) + "\n";
        s += "exec /usr/sbin/sshd -D -e -f " + quoted((dir_ / "sshd_config").native()) + "\n";
        return s;
    }

    SshdOptions options_;
    support::testing::TempDir dir_;
    std::filesystem::path home_;
    std::filesystem::path authorized_keys_;
    std::filesystem::path log_;
    std::string password_;
    int port_ = 0;
    std::unique_ptr<support::testing::Child> child_;
};

}  // namespace rig
