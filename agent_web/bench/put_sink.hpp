#pragma once
// The benchmarks' loopback peer: an HTTP/1.1 server that reads each request
// body in large blocks and discards it, answers "Expect: 100-continue" at once
// and keeps connections alive, with TLS when given a certificate chain and key.
//
// Besides storage (any PUT, answered 200 with an empty body), it plays the
// three upload calls of the management server with fixed replies:
//   GET  /api/agents/uploadUrl       ["<its own /storage/part address>"]
//   POST /api/agents/uploadCompleted {}
//   POST /api/agents/uploadUrls      {"urls":[{"sha256","md5","url"}]}, one entry
//                                    per entry of the request's JSON array
// Anything else is answered 200 with an empty body.
//
// It counts the PUT bodies' bytes and the CPU time its own threads spend, so a
// benchmark can show that the sink is not what limits the uploads it times.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/text.hpp"

namespace bench_sink {

// The certificate chain and private key (PEM files) of a TLS sink.
struct TlsFiles {
    std::string chain;
    std::string key;
};

class Sink {
public:
    explicit Sink(const std::optional<TlsFiles>& tls = std::nullopt) {
        if (tls) {
            ctx_ = SSL_CTX_new(TLS_server_method());
            if (ctx_ == nullptr || SSL_CTX_use_certificate_chain_file(ctx_, tls->chain.c_str()) != 1 ||
                SSL_CTX_use_PrivateKey_file(ctx_, tls->key.c_str(), SSL_FILETYPE_PEM) != 1) {
                fail("cannot load the certificate chain or key");
            }
        }
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 64) != 0) {
            fail("cannot listen");
        }
        socklen_t len = sizeof a;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~Sink() {
        stopping_ = true;
        ::shutdown(listen_, SHUT_RDWR);
        acceptor_.join();
        {
            std::lock_guard lock(mutex_);
            for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : connections_) t.join();
        ::close(listen_);
        if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path) const {
        return std::string(ctx_ != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
    }

    // Counts since the last `reset_counts`: PUT body bytes, PUT requests,
    // requests of any kind, and the CPU seconds of the sink's threads.
    std::uint64_t put_bytes() const { return put_bytes_; }
    std::uint64_t puts() const { return puts_; }
    std::uint64_t requests() const { return requests_; }
    double cpu_seconds() const { return static_cast<double>(cpu_nanos_.load()) / 1e9; }
    void reset_counts() {
        put_bytes_ = 0;
        puts_ = 0;
        requests_ = 0;
        cpu_nanos_ = 0;
    }

private:
    [[noreturn]] static void fail(const std::string& text) {
        std::fprintf(stderr, "sink: %s\n", text.c_str());
        std::exit(1);
    }

    static std::uint64_t thread_cpu_nanos() {
        timespec ts{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
    }

    struct Conn {
        int fd;
        SSL* ssl;
        long read(char* buf, std::size_t n) {
            if (ssl == nullptr) return ::recv(fd, buf, n, 0);
            const int got = SSL_read(ssl, buf, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
            return got > 0 ? got : -1;
        }
        bool write(std::string_view text) {
            if (ssl == nullptr) {
                return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
            }
            return SSL_write(ssl, text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size());
        }
    };

    void accept_loop() {
        while (!stopping_) {
            const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (stopping_) return;
                continue;
            }
            std::lock_guard lock(mutex_);
            open_.push_back(fd);
            connections_.emplace_back([this, fd] { serve(fd); });
        }
    }

    // The reply to one request: "200 OK" with `body` (JSON when not empty).
    static std::string reply(std::string_view body) {
        std::string r = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        if (!body.empty()) r += "Content-Type: application/json\r\n";
        r += "\r\n";
        r += body;
        return r;
    }

    // {"urls":[...]}: one storage address per requested image.
    std::string image_addresses(const std::string& request) const {
        auto list = nlohmann::json::parse(request, nullptr, false);
        nlohmann::json urls = nlohmann::json::array();
        if (list.is_array()) {
            for (const auto& entry : list) {
                if (!entry.is_object() || !entry.contains("sha256") || !entry["sha256"].is_string()) continue;
                const std::string sha = entry["sha256"].get<std::string>();
                urls.push_back({{"sha256", sha},
                                {"md5", entry.value("md5", std::string())},
                                {"url", url("/storage/memscans/" + sha + ".mem")}});
            }
        }
        return nlohmann::json{{"urls", std::move(urls)}}.dump();
    }

    void serve(int fd) {
        std::uint64_t cpu_mark = thread_cpu_nanos();
        auto count_cpu = [&] {
            const std::uint64_t now = thread_cpu_nanos();
            cpu_nanos_ += now - cpu_mark;
            cpu_mark = now;
        };
        Conn c{fd, nullptr};
        if (ctx_ != nullptr) {
            c.ssl = SSL_new(ctx_);
            SSL_set_fd(c.ssl, fd);
            if (SSL_accept(c.ssl) != 1) {
                count_cpu();
                finish(c);
                return;
            }
        }
        const std::string storage = "[\"" + url("/storage/part") + "\"]";
        std::vector<char> buf(1 << 20);
        std::string head;
        for (;;) {
            // The request head.
            std::size_t end;
            while ((end = head.find("\r\n\r\n")) == std::string::npos) {
                const long got = c.read(buf.data(), buf.size());
                if (got <= 0 || head.size() > (1 << 20)) {
                    count_cpu();
                    return finish(c);
                }
                head.append(buf.data(), static_cast<std::size_t>(got));
            }
            const std::string lower = support::to_lower(std::string_view(head).substr(0, end));
            const std::string_view line = std::string_view(head).substr(0, head.find("\r\n"));
            const bool is_put = line.starts_with("PUT ");
            const bool wants_body = line.starts_with("POST /api/agents/uploadUrls ");
            std::uint64_t length = 0;
            if (auto p = lower.find("\r\ncontent-length:"); p != std::string::npos) {
                length = std::strtoull(lower.c_str() + p + 17, nullptr, 10);
            }
            if (lower.find("\r\nexpect: 100-continue") != std::string::npos &&
                !c.write("HTTP/1.1 100 Continue\r\n\r\n")) {
                count_cpu();
                return finish(c);
            }
            // The body: kept only when its reply is made from it.
            std::string body;
            const std::size_t have = head.size() - (end + 4);
            const std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(length, have));
            if (wants_body) body.assign(head, end + 4, first);
            std::string rest = head.substr(end + 4 + first);
            std::uint64_t left = length - first;
            while (left > 0) {
                const long got =
                    c.read(buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size())));
                if (got <= 0) {
                    count_cpu();
                    return finish(c);
                }
                if (wants_body) body.append(buf.data(), static_cast<std::size_t>(got));
                left -= static_cast<std::uint64_t>(got);
            }
            std::string answer;
            if (line.starts_with("GET /api/agents/uploadUrl ")) {
                answer = reply(storage);
            } else if (line.starts_with("POST /api/agents/uploadCompleted ")) {
                answer = reply("{}");
            } else if (wants_body) {
                answer = reply(image_addresses(body));
            } else {
                answer = reply("");
            }
            if (is_put) {
                put_bytes_ += length;
                ++puts_;
            }
            ++requests_;
            count_cpu();
            if (!c.write(answer)) return finish(c);
            head = std::move(rest);
        }
    }

    void finish(Conn& c) {
        if (c.ssl != nullptr) {
            SSL_shutdown(c.ssl);
            SSL_free(c.ssl);
        }
        std::lock_guard lock(mutex_);
        std::erase(open_, c.fd);
        ::close(c.fd);
    }

    SSL_CTX* ctx_ = nullptr;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> put_bytes_{0};
    std::atomic<std::uint64_t> puts_{0};
    std::atomic<std::uint64_t> requests_{0};
    std::atomic<std::uint64_t> cpu_nanos_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<int> open_;
    std::vector<std::thread> connections_;
};

}  // namespace bench_sink
