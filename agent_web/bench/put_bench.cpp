// WebClient::put against `curl -T` uploading the same random bytes to the
// same loopback sink, over HTTPS and then plain HTTP, HTTP/1.1 on both sides.
// Prints the median of 5 rounds each in MB/s (10^6 bytes per second) and the
// ratio of the client's time to curl's (target <= 1.10).
//
// ZORV_BENCH_SMALL=1 uploads 16 MiB instead of 512 MiB.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent_web/modern.hpp"
#include "support/command.hpp"
#include "support/text.hpp"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& text) {
    std::fprintf(stderr, "put_bench: %s\n", text.c_str());
    std::exit(1);
}

std::string pki(const std::string& name) { return std::string(ZORV_TEST_PKI_DIR) + "/" + name; }

// A loopback HTTP/1.1 sink: reads each request body in large blocks and
// discards it, answers "Expect: 100-continue" at once, replies 200 with an
// empty body, keeps connections alive. TLS with the test leaf when asked.
class Sink {
public:
    explicit Sink(bool tls) {
        if (tls) {
            ctx_ = SSL_CTX_new(TLS_server_method());
            if (ctx_ == nullptr || SSL_CTX_use_certificate_chain_file(ctx_, pki("leaf-chain.pem").c_str()) != 1 ||
                SSL_CTX_use_PrivateKey_file(ctx_, pki("leaf.key").c_str(), SSL_FILETYPE_PEM) != 1) {
                die("sink: cannot load the test leaf");
            }
        }
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 64) != 0) {
            die("sink: cannot listen");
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
    std::string url(const std::string& path) const {
        return std::string(ctx_ != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    struct Conn {
        int fd;
        SSL* ssl;
        long read(char* buf, std::size_t n) {
            if (ssl == nullptr) {
                const ssize_t got = ::recv(fd, buf, n, 0);
                return got;
            }
            const int got = SSL_read(ssl, buf, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
            return got > 0 ? got : -1;
        }
        bool write(std::string_view text) {
            if (ssl == nullptr) return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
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

    void serve(int fd) {
        Conn c{fd, nullptr};
        if (ctx_ != nullptr) {
            c.ssl = SSL_new(ctx_);
            SSL_set_fd(c.ssl, fd);
            if (SSL_accept(c.ssl) != 1) {
                finish(c);
                return;
            }
        }
        std::vector<char> buf(1 << 20);
        std::string head;
        std::size_t have = 0;  // bytes of buf after the head (body already read)
        for (;;) {
            // The request head.
            std::size_t end;
            while ((end = head.find("\r\n\r\n")) == std::string::npos) {
                const long got = c.read(buf.data(), buf.size());
                if (got <= 0) return finish(c);
                head.append(buf.data(), static_cast<std::size_t>(got));
                if (head.size() > (1 << 20)) return finish(c);
            }
            const std::string lower = support::to_lower(std::string_view(head).substr(0, end));
            std::uint64_t length = 0;
            if (auto p = lower.find("\r\ncontent-length:"); p != std::string::npos) {
                length = std::strtoull(lower.c_str() + p + 17, nullptr, 10);
            }
            if (lower.find("\r\nexpect: 100-continue") != std::string::npos &&
                !c.write("HTTP/1.1 100 Continue\r\n\r\n")) {
                return finish(c);
            }
            have = head.size() - (end + 4);
            std::string rest;
            if (have > length) rest = head.substr(end + 4 + length);
            std::uint64_t left = length - std::min<std::uint64_t>(length, have);
            while (left > 0) {
                const long got = c.read(buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size())));
                if (got <= 0) return finish(c);
                left -= static_cast<std::uint64_t>(got);
            }
            if (!c.write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")) return finish(c);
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
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<int> open_;
    std::vector<std::thread> connections_;
};

std::map<std::string, std::vector<double>> g_rounds;  // seconds per round
std::uint64_t g_bytes = 0;

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double client_round(const std::string& url, const std::string& data) {
    std::string body = data;  // the copy is not timed
    agent_web::modern::WebClient client;
    const auto start = std::chrono::steady_clock::now();
    auto r = client.put(url, std::move(body));
    const auto stop = std::chrono::steady_clock::now();
    if (!r || r->status != 200) die("put failed: " + (r ? std::to_string(r->status) : r.error().display()));
    return std::chrono::duration<double>(stop - start).count();
}

double curl_round(const std::string& url, const fs::path& file) {
    std::vector<std::string> argv = {"curl", "-sS", "-T", file.string()};
    if (url.starts_with("https:")) argv.insert(argv.end(), {"--cacert", pki("ca.pem")});
    argv.insert(argv.end(), {"--http1.1", "-H", "Expect:", "-o", "/dev/null", url});
    const auto start = std::chrono::steady_clock::now();
    auto out = support::run_command(argv);
    const auto stop = std::chrono::steady_clock::now();
    if (!out || out->exit_code() != 0) die("curl failed: " + (out ? out->err : out.error().display()));
    return std::chrono::duration<double>(stop - start).count();
}

// One round uploads with both, alternating which goes first, so a change of
// the machine's load hits both alike. The reported time is the client's.
void register_pass(const std::string& label, const Sink& sink, const std::string& data, const fs::path& file) {
    const std::string url = sink.url("/upload");
    benchmark::RegisterBenchmark(("webclient_put_vs_curl/" + label).c_str(), [=, &data](benchmark::State& state) {
        for (auto _ : state) {
            auto& client = g_rounds["a_webclient_put/" + label];
            auto& curl = g_rounds["b_curl_upload/" + label];
            double a, b;
            if (client.size() % 2 == 0) {
                a = client_round(url, data);
                b = curl_round(url, file);
            } else {
                b = curl_round(url, file);
                a = client_round(url, data);
            }
            client.push_back(a);
            curl.push_back(b);
            state.SetIterationTime(a);
            state.counters["curl_s"] = b;
            state.counters["ratio"] = a / b;
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(data.size() * state.iterations()));
    })->Iterations(1)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMillisecond);
}

void summary(const std::vector<std::string>& labels) {
    std::printf("\nSummary (median of 5 rounds, MB/s = 10^6 bytes per second, %llu bytes per upload)\n",
                static_cast<unsigned long long>(g_bytes));
    for (const auto& label : labels) {
        const double a = median(g_rounds["a_webclient_put/" + label]);
        const double b = median(g_rounds["b_curl_upload/" + label]);
        std::printf("  %-8s WebClient::put %10.1f MB/s   curl -T %10.1f MB/s   ratio %.3f (target <= 1.10)\n",
                    label.c_str(), a > 0 ? g_bytes / a / 1e6 : 0.0, b > 0 ? g_bytes / b / 1e6 : 0.0,
                    b > 0 ? a / b : 0.0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const char* small = std::getenv("ZORV_BENCH_SMALL");
    g_bytes = (small != nullptr && *small != '\0' && std::string(small) != "0") ? (16ull << 20) : (512ull << 20);

    std::string data(g_bytes, '\0');
    std::mt19937_64 rng(42);
    for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
        const std::uint64_t v = rng();
        std::memcpy(data.data() + i, &v, 8);
    }
    char tmpl[] = "/tmp/zorv-put-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) die("cannot make a temporary directory");
    const fs::path dir = tmpl;
    const fs::path file = dir / "random.bin";
    {
        std::ofstream out(file, std::ios::binary);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        if (!out) die("cannot write " + file.string());
    }

    {
        Sink tls(true);
        Sink plain(false);
        register_pass("https", tls, data, file);
        register_pass("http", plain, data, file);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    fs::remove_all(dir);
    summary({"https", "http"});
    return 0;
}
