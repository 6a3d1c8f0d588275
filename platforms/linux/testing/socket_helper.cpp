// A process holding loopback TCP sockets for the connections tests and the
// benchmark. Without arguments it listens on 127.0.0.1 at a free port and
// prints the port. With three counts, "socket_helper L P H", it opens L
// listeners, P accepted pairs (both ends ESTABLISHED) and H pairs whose
// client shut its writing side (the server end in CLOSE-WAIT), then prints
// "ready <sockets>". Either way it then waits until its standard input
// closes. A failure prints "error: <call>: <errno text>" and ends with status 1.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platforms/linux/testing/loopback_sockets.hpp"

namespace {

bool count_argument(const char* text, unsigned long& value) {
    char* end = nullptr;
    errno = 0;
    value = std::strtoul(text, &end, 10);
    return errno == 0 && end != text && *end == '\0';
}

int print_error(const std::string& what) {
    std::printf("error: %s\n", what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    socket_testing::LoopbackSockets sockets;
    if (argc == 4) {
        unsigned long counts[3] = {};
        for (int i = 0; i < 3; ++i) {
            if (!count_argument(argv[i + 1], counts[i])) return print_error(std::string("not a count: ") + argv[i + 1]);
        }
        socket_testing::raise_open_file_limit();
        if (!sockets.open(counts[0], counts[1], counts[2])) return print_error(sockets.error());
        std::printf("ready %zu\n", sockets.count());
    } else if (argc == 1) {
        std::uint16_t port = 0;
        if (!sockets.listen(port)) return print_error(sockets.error());
        std::printf("%u\n", static_cast<unsigned>(port));
    } else {
        return print_error("usage: socket_helper [listeners pairs half-closed]");
    }
    std::fflush(stdout);
    char buffer[256];
    while (true) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    return 0;
}
