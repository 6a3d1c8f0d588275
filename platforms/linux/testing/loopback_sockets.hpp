#pragma once
// Loopback TCP sockets for the socket helper and the connections benchmark:
// listeners on 127.0.0.1 at free ports, accepted pairs and pairs whose client
// shut its writing side (the server end then sits in CLOSE-WAIT). Every
// socket is close-on-exec, so a child started later holds none of them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace socket_testing {

// The sockets opened so far (closed on destruction) and the first failure.
class LoopbackSockets {
public:
    LoopbackSockets() = default;
    LoopbackSockets(const LoopbackSockets&) = delete;
    LoopbackSockets& operator=(const LoopbackSockets&) = delete;
    ~LoopbackSockets() {
        for (int fd : fds_) ::close(fd);
    }

    std::size_t count() const { return fds_.size(); }
    // "<call>: <errno text>" of the first failure; empty while none.
    const std::string& error() const { return error_; }

    // A listener; its port in `port`. False on failure.
    bool listen(std::uint16_t& port) {
        int fd = open_socket();
        if (fd < 0) return false;
        sockaddr_in address = loopback(0);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return fail("bind");
        if (::listen(fd, 128) != 0) return fail("listen");
        socklen_t length = sizeof address;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return fail("getsockname");
        port = ntohs(address.sin_port);
        if (listener_ < 0) {
            listener_ = fd;
            listener_port_ = port;
        }
        return true;
    }

    // A client connected to the first listener (made when there is none) and
    // the server end accepted; with `half_close` the client shuts its writes.
    // The client's port in `client_port` when given.
    bool pair(bool half_close, std::uint16_t* client_port = nullptr) {
        std::uint16_t unused = 0;
        if (listener_ < 0 && !listen(unused)) return false;
        int client = open_socket();
        if (client < 0) return false;
        sockaddr_in address = loopback(listener_port_);
        if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return fail("connect");
        int server = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (server < 0) return fail("accept4");
        fds_.push_back(server);
        if (half_close && ::shutdown(client, SHUT_WR) != 0) return fail("shutdown");
        if (client_port) {
            socklen_t length = sizeof address;
            if (::getsockname(client, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
                return fail("getsockname");
            }
            *client_port = ntohs(address.sin_port);
        }
        return true;
    }

    // `listeners` listeners, `pairs` pairs and `half_closed` half-closed pairs.
    bool open(unsigned long listeners, unsigned long pairs, unsigned long half_closed) {
        std::uint16_t port = 0;
        for (unsigned long i = 0; i < listeners; ++i) {
            if (!listen(port)) return false;
        }
        for (unsigned long i = 0; i < pairs; ++i) {
            if (!pair(false)) return false;
        }
        for (unsigned long i = 0; i < half_closed; ++i) {
            if (!pair(true)) return false;
        }
        return true;
    }

private:
    static sockaddr_in loopback(std::uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        return address;
    }
    int open_socket() {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            fail("socket");
            return -1;
        }
        fds_.push_back(fd);
        return fd;
    }
    bool fail(const char* call) {
        if (error_.empty()) error_ = std::string(call) + ": " + std::strerror(errno);
        return false;
    }

    std::vector<int> fds_;
    int listener_ = -1;
    std::uint16_t listener_port_ = 0;
    std::string error_;
};

// Raises the soft limit on open files to the hard one; the limit after.
inline rlim_t raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) (void)::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur;
}

}  // namespace socket_testing
