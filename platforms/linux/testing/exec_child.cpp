// The program the exec driver starts:
//
//   exec_child LIFETIME [SEQ]
//
// LIFETIME is how many milliseconds it lives, or "stdin": it then reads its
// standard input to the end and ends there. SEQ is only there to make each
// command line different. Exits 0; 2 on a malformed lifetime.
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: exec_child LIFETIME [SEQ]\n");
        return 2;
    }
    const std::string_view lifetime = argv[1];
    if (lifetime == "stdin") {
        char buffer[512];
        for (;;) {
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n == 0) return 0;
            if (n < 0 && errno != EINTR) return 0;
        }
    }
    long milliseconds = 0;
    const auto [end, ec] = std::from_chars(lifetime.data(), lifetime.data() + lifetime.size(), milliseconds);
    if (ec != std::errc() || end != lifetime.data() + lifetime.size() || milliseconds < 0) {
        std::fprintf(stderr, "exec_child: bad lifetime '%s'\n", argv[1]);
        return 2;
    }
    timespec left{milliseconds / 1000, (milliseconds % 1000) * 1'000'000};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    return 0;
}
