// A process holding loopback TCP sockets for the connections tests and the
// benchmark. Without arguments it listens on 127.0.0.1 at a free port and
// prints the port. With three counts, "socket_helper L P H", it opens L
// listeners, P accepted pairs (both ends ESTABLISHED) and H pairs whose
// client shut its writing side (the server end in CLOSE-WAIT), then prints
// "ready <sockets>". Either way it then waits until its standard input closes.
// Every socket is close-on-exec. A failure prints "error: <call>: <errno text>"
// and ends with status 1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const char* call) {
    std::printf("error: %s: %s\n", call, std::strerror(errno));
    std::fflush(stdout);
    std::exit(1);
}

int listen_loopback(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
    if (::listen(fd, 128) != 0) fail("listen");
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) fail("getsockname");
    port = ntohs(address.sin_port);
    return fd;
}

// A client connected to the listener on `port` and the server end accepted.
void open_pair(int listener, std::uint16_t port, bool half_close, std::vector<int>& fds) {
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0) fail("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("connect");
    int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (server < 0) fail("accept4");
    if (half_close && ::shutdown(client, SHUT_WR) != 0) fail("shutdown");
    fds.push_back(client);
    fds.push_back(server);
}

unsigned long count_argument(const char* text) {
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0') {
        std::printf("error: not a count: %s\n", text);
        std::fflush(stdout);
        std::exit(1);
    }
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> fds;
    if (argc == 4) {
        const unsigned long listeners = count_argument(argv[1]);
        const unsigned long pairs = count_argument(argv[2]);
        const unsigned long half_closed = count_argument(argv[3]);
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
            limit.rlim_cur = limit.rlim_max;
            (void)::setrlimit(RLIMIT_NOFILE, &limit);
        }
        // Pairs connect to the first listener (one more when none was asked for).
        int first = -1;
        std::uint16_t first_port = 0;
        for (unsigned long i = 0; i < listeners; ++i) {
            std::uint16_t port = 0;
            fds.push_back(listen_loopback(port));
            if (i == 0) {
                first = fds.back();
                first_port = port;
            }
        }
        if (first < 0 && pairs + half_closed > 0) {
            first = listen_loopback(first_port);
            fds.push_back(first);
        }
        for (unsigned long i = 0; i < pairs; ++i) open_pair(first, first_port, false, fds);
        for (unsigned long i = 0; i < half_closed; ++i) open_pair(first, first_port, true, fds);
        std::printf("ready %zu\n", fds.size());
    } else if (argc == 1) {
        std::uint16_t port = 0;
        fds.push_back(listen_loopback(port));
        std::printf("%u\n", static_cast<unsigned>(port));
    } else {
        std::printf("error: usage: socket_helper [listeners pairs half-closed]\n");
        return 1;
    }
    std::fflush(stdout);
    char buffer[256];
    while (true) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    for (int fd : fds) ::close(fd);
    return 0;
}
