#pragma once
// Test rig: peers run as child processes (the loopback HTTP server, tinyproxy),
// stopped and reaped by their owner.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_web/modern.hpp"
#include "support/testing/test_support.hpp"

extern char** environ;

namespace rig {

class Child {
public:
    // Starts argv with standard output on a pipe (read with first_line()).
    explicit Child(const std::vector<std::string>& argv) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        if (rc != 0) {
            ::close(fds[0]);
            throw std::runtime_error("cannot start " + argv[0]);
        }
        out_ = fds[0];
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int st;
            while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
            }
        }
        if (out_ >= 0) ::close(out_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    std::string first_line() {
        std::string line;
        char c;
        while (::read(out_, &c, 1) == 1 && c != '\n') line.push_back(c);
        return line;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

struct ServerOptions {
    nlohmann::json script = nlohmann::json::array();
    // Replies of the same form as the script's, never used up: the first one
    // matching a request answers it once the script has none left for it.
    nlohmann::json defaults = nlohmann::json::array();
    std::optional<std::string> cert;  // chain file; key is the same name with .key
    std::optional<std::string> key;
    std::string host = "127.0.0.1";
    // S3 mode: every request must carry a Signature Version 4 for these keys
    // (access key, secret key); bodies are logged as "sha256" and "size".
    std::optional<std::pair<std::string, std::string>> s3_keys;
};

// The loopback HTTP(S) server of the rig.
class Server {
public:
    explicit Server(const ServerOptions& options = {}) {
        const auto script = dir_.write("script.json", options.script.dump());
        log_ = dir_ / "requests.jsonl";
        release_dir_ = dir_ / "released";
        std::filesystem::create_directories(release_dir_);
        std::vector<std::string> argv = {"/usr/bin/python3", std::string(ZORV_RIG_DIR) + "/http_server.py",
                                         "--script", script.string(), "--log", log_.string(), "--host",
                                         options.host, "--release-dir", release_dir_.string()};
        if (options.cert) {
            argv.insert(argv.end(), {"--cert", *options.cert, "--key", *options.key});
        }
        if (options.s3_keys) {
            argv.insert(argv.end(),
                        {"--s3-access-key", options.s3_keys->first, "--s3-secret-key", options.s3_keys->second});
        }
        if (!options.defaults.empty()) {
            argv.insert(argv.end(), {"--defaults", dir_.write("defaults.json", options.defaults.dump()).string()});
        }
        child_ = std::make_unique<Child>(argv);
        port_ = std::stoi(child_->first_line());
        tls_ = options.cert.has_value();
        host_ = options.host;
    }
    int port() const { return port_; }
    std::string url(const std::string& path = "/") const {
        return std::string(tls_ ? "https" : "http") + "://" + host_ + ":" + std::to_string(port_) + path;
    }
    // The logged requests in arrival order; each has "time", its arrival on
    // the monotonic clock in seconds (the clock of std::chrono::steady_clock).
    std::vector<nlohmann::json> requests() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(log_);
        std::string line;
        while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line));
        return out;
    }

    // Lets every reply scripted with "hold": `name` go out (the request
    // itself was logged on arrival).
    void release(const std::string& name) const { std::ofstream(release_dir_ / name).flush(); }

private:
    support::testing::TempDir dir_;
    std::filesystem::path log_;
    std::filesystem::path release_dir_;
    std::unique_ptr<Child> child_;
    int port_ = 0;
    bool tls_ = false;
    std::string host_;
};

// Client limits for tests that provoke failures: stalls end after seconds.
inline agent_web::modern::Limits short_limits() {
    agent_web::modern::Limits l;
    // Generous set-up time: a loaded machine (sanitizers, parallel tests) can take
    // seconds for a handshake. Stalls are what the tests provoke, so they stay short.
    l.connect = std::chrono::seconds(30);
    l.stall = std::chrono::seconds(3);
    l.max_reply_body = 1 << 20;
    return l;
}

inline std::string pki(const std::string& name) { return std::string(ZORV_TEST_PKI_DIR) + "/" + name; }

inline sockaddr_in ipv4_address(std::uint32_t host_order_address, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(host_order_address);
    return a;
}

// Whether something accepts connections on 127.0.0.1:port.
inline bool accepts(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = ipv4_address(INADDR_LOOPBACK, port);
    const bool ok = ::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

// A loopback TCP port for a peer the test starts itself, or one that is to
// refuse connections. A port picked by binding port 0 and closing is free for
// anyone: an outgoing connection or another test process's peer can take it
// before ours binds, and the test then talks to a stranger. So ports come from
// below the kernel's ephemeral range (never handed out by bind(0) or connect),
// and a lock file per port keeps parallel test processes apart. A port stays
// leased until the process exits (each test runs in a process of its own).
inline int free_port() {
    static std::mutex mutex;
    static std::vector<int> held;  // lock descriptors, kept open on purpose
    std::lock_guard lock(mutex);
    int low = 32768;
    if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
    const int first = std::max(1024, low - 8192);
    const int count = low - first;
    if (count <= 0) throw std::runtime_error("no port range below the ephemeral ports");
    const auto dir = std::filesystem::temp_directory_path() / "zorv-rig-ports";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    ::chmod(dir.c_str(), 01777);
    const int start = static_cast<int>((static_cast<unsigned>(::getpid()) * 7919u + held.size() * 131u) % count);
    for (int i = 0; i < count; ++i) {
        const int port = first + (start + i) % count;
        const auto file = dir / (std::to_string(port) + ".lock");
        const int fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        // Skip a port some other program of the machine uses (any address,
        // TIME_WAIT included: no SO_REUSEADDR).
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in a = ipv4_address(INADDR_ANY, port);
        const bool unused = ::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
        ::close(s);
        if (!unused) {
            ::close(fd);
            continue;
        }
        held.push_back(fd);
        return port;
    }
    throw std::runtime_error("no free test port");
}

// tinyproxy in the foreground with a generated configuration.
class Tinyproxy {
public:
    explicit Tinyproxy(std::optional<std::pair<std::string, std::string>> basic_auth = std::nullopt) {
        port_ = free_port();
        log_ = dir_ / "tinyproxy.log";
        std::string conf = "Listen 127.0.0.1\nPort " + std::to_string(port_) + "\nTimeout 30\nLogFile \"" +
                           log_.string() + "\"\nLogLevel Info\nMaxClients 20\nAllow 127.0.0.1\n";
        if (basic_auth) conf += "BasicAuth " + basic_auth->first + " " + basic_auth->second + "\n";
        const auto file = dir_.write("tinyproxy.conf", conf);
        child_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", file.string()});
        // Wait until it accepts connections.
        for (int i = 0; i < 200; ++i) {
            if (accepts(port_)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        throw std::runtime_error("tinyproxy did not start");
    }
    int port() const { return port_; }
    std::string log() const { return support::testing::slurp(log_); }

    // Lets every reply scripted with "hold": `name` go out (the request
    // itself was logged on arrival).
    void release(const std::string& name) const { std::ofstream(release_dir_ / name).flush(); }

private:
    support::testing::TempDir dir_;
    std::filesystem::path log_;
    std::filesystem::path release_dir_;
    std::unique_ptr<Child> child_;
    int port_ = 0;
};

// nghttpd (HTTP/2 over TLS with the test leaf) serving one file "t".
// nghttpd does not report a port-0 bind: pick a free port and retry when it cannot bind.
class Nghttpd {
public:
    Nghttpd() {
        dir_.write("htdocs/t", "served");
        log_ = dir_ / "nghttpd.log";
        for (int attempt = 0; attempt < 10; ++attempt) {
            port_ = free_port();
            child_ = std::make_unique<Child>(std::vector<std::string>{
                "/bin/sh", "-c",
                "exec /usr/sbin/nghttpd -a 127.0.0.1 -v -d '" + (dir_ / "htdocs").string() + "' " +
                    std::to_string(port_) + " '" + pki("leaf.key") + "' '" + pki("leaf-chain.pem") +
                    "' > '" + log_.string() + "' 2>&1"});
            for (int i = 0; i < 100; ++i) {
                if (accepts(port_)) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        throw std::runtime_error("nghttpd did not start");
    }
    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
    // The header lines of stream 1 once at least `count` are logged, or what is
    // logged after ten seconds: nghttpd writes its log as frames arrive.
    std::vector<std::string> received(std::size_t count) const {
        auto lines = received();
        for (int i = 0; i < 500 && lines.size() < count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            lines = received();
        }
        return lines;
    }
    // Header lines received on stream 1: "name: value".
    std::vector<std::string> received() const {
        std::vector<std::string> out;
        const std::string text = support::testing::slurp(log_);
        // Sensitive headers (authorization) are logged as "recv (stream_id=1, sensitive) ".
        const std::string marker = "recv (stream_id=1";
        std::size_t pos = 0;
        while ((pos = text.find(marker, pos)) != std::string::npos) {
            pos = text.find(") ", pos) + 2;
            const auto end = text.find('\n', pos);
            out.push_back(text.substr(pos, end - pos));
        }
        return out;
    }

    // Lets every reply scripted with "hold": `name` go out (the request
    // itself was logged on arrival).
    void release(const std::string& name) const { std::ofstream(release_dir_ / name).flush(); }

private:
    support::testing::TempDir dir_;
    std::filesystem::path log_;
    std::filesystem::path release_dir_;
    std::unique_ptr<Child> child_;
    int port_ = 0;
};


}  // namespace rig
