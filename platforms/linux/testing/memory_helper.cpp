// A process whose memory the memory-scan tests read. Each argument asks for
// one region:
//
//   <size>:<prot>:<elf|plain>[:<anon name>]   anonymous memory (prot from "rwx", e.g. "rx", "r")
//   file:<path>                               the whole file mapped read and execute, private
//
// An anonymous region is filled with the pattern byte i = i % 251 over its
// first 16 MiB (the rest is left untouched and reads as zeros), "elf" puts
// 7F 45 4C 46 over its first four bytes, and it sits between PROT_NONE pages
// so the kernel cannot merge it with a neighbour. For each argument the helper
// prints "0x<address>", or "error: <what>: <reason>" when the system refused
// it; then it waits until its standard input is closed.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifndef PR_SET_VMA
#define PR_SET_VMA 0x53564d41
#endif
#ifndef PR_SET_VMA_ANON_NAME
#define PR_SET_VMA_ANON_NAME 0
#endif

namespace {

constexpr std::uint64_t kFilled = 16ull << 20;

std::vector<std::string> split(const std::string& text, char separator, std::size_t max_pieces) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (pieces.size() + 1 < max_pieces) {
        const std::size_t at = text.find(separator, start);
        if (at == std::string::npos) break;
        pieces.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

void fail(const char* what) { std::printf("error: %s: %s\n", what, std::strerror(errno)); }

void map_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return fail("open");
    void* at = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (at == MAP_FAILED) return fail("mmap");
    std::printf("0x%lx\n", reinterpret_cast<unsigned long>(at));
}

void map_anonymous(const std::vector<std::string>& spec) {
    if (spec.size() < 3) {
        std::printf("error: usage: <size>:<prot>:<elf|plain>[:<name>]\n");
        return;
    }
    const std::uint64_t size = std::strtoull(spec[0].c_str(), nullptr, 0);
    int prot = 0;
    if (spec[1].find('r') != std::string::npos) prot |= PROT_READ;
    if (spec[1].find('w') != std::string::npos) prot |= PROT_WRITE;
    if (spec[1].find('x') != std::string::npos) prot |= PROT_EXEC;
    const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    if (size == 0 || size % page != 0 || size > SIZE_MAX - 2 * page) {
        std::printf("error: size: not a positive multiple of the page size\n");
        return;
    }

    // PROT_NONE guard pages on either side, then the region inside them.
    char* reserved = static_cast<char*>(::mmap(nullptr, static_cast<std::size_t>(size + 2 * page), PROT_NONE,
                                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
    if (reserved == MAP_FAILED) return fail("mmap");
    char* region = static_cast<char*>(::mmap(reserved + page, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE,
                                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0));
    if (region == MAP_FAILED) return fail("mmap");

    const std::uint64_t filled = size < kFilled ? size : kFilled;
    for (std::uint64_t i = 0; i < filled; ++i) region[i] = static_cast<char>(i % 251);
    if (spec[2] == "elf") std::memcpy(region, "\x7f" "ELF", 4);

    if (::mprotect(region, static_cast<std::size_t>(size), prot) != 0) return fail("mprotect");
    if (spec.size() > 3 &&
        ::prctl(PR_SET_VMA, PR_SET_VMA_ANON_NAME, reinterpret_cast<unsigned long>(region),
                static_cast<unsigned long>(size), reinterpret_cast<unsigned long>(spec[3].c_str())) != 0) {
        return fail("prctl");
    }
    std::printf("0x%lx\n", reinterpret_cast<unsigned long>(region));
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.starts_with("file:")) {
            map_file(arg.substr(5));
        } else {
            map_anonymous(split(arg, ':', 4));
        }
        std::fflush(stdout);
    }
    char buffer[256];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    return 0;
}
