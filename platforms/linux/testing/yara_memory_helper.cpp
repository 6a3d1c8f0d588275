// A process whose memory the YARA process-scan tests read, with the traps a
// hostile process can set. Each argument asks for one mapping:
//
//   file:<offset>:<path>     <path> from <offset> (page-aligned) to its end, read-only, private; untouched
//   trap:<offset>:<path>     the same, then <path> is deleted and a FIFO made at "<path> (deleted)",
//                            the name maps shows for the mapping
//   anon:<hex>               an anonymous read-write region holding the bytes <hex> at its second page
//   hidden:<hex>             the same, then the region is made PROT_NONE
//   reserve:<bytes>          a PROT_NONE reservation (MAP_NORESERVE), never touched
//   untouched:<bytes>        read-write anonymous memory (MAP_NORESERVE), never touched
//
// Markers are given in hexadecimal and decoded straight into their region, so
// their bytes appear nowhere else in this process (argv holds the hex text).
// Anonymous regions sit between PROT_NONE pages so that the kernel merges
// none with a neighbour. For each argument the helper prints "0x<address>"
// (for anon and hidden the marker's own address), or "error: <what>:
// <reason>" when the system refused it; then it waits until its standard
// input is closed.
//
// Built without sanitizers: an ASan helper carries terabytes of shadow
// mappings, which the scans would walk.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void fail(const char* what) { std::printf("error: %s: %s\n", what, std::strerror(errno)); }

std::size_t page_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "<offset>:<path>": the file mapped from offset to its end. Its address, or
// null after printing the error.
void* map_file(const std::string& request, std::string& path) {
    const std::size_t colon = request.find(':');
    if (colon == std::string::npos) {
        std::printf("error: usage: <offset>:<path>\n");
        return nullptr;
    }
    const std::uint64_t offset = std::strtoull(request.substr(0, colon).c_str(), nullptr, 0);
    path = request.substr(colon + 1);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        fail("open");
        return nullptr;
    }
    if (offset % page_size() != 0 || offset >= static_cast<std::uint64_t>(st.st_size)) {
        ::close(fd);
        std::printf("error: offset: not a page-aligned offset inside the file\n");
        return nullptr;
    }
    void* at = ::mmap(nullptr, static_cast<std::size_t>(st.st_size - offset), PROT_READ, MAP_PRIVATE, fd,
                      static_cast<off_t>(offset));
    ::close(fd);
    if (at == MAP_FAILED) {
        fail("mmap");
        return nullptr;
    }
    return at;
}

void file_region(const std::string& request, bool trap) {
    std::string path;
    void* at = map_file(request, path);
    if (!at) return;
    if (trap) {
        if (::unlink(path.c_str()) != 0) return fail("unlink");
        if (::mkfifo((path + " (deleted)").c_str(), 0600) != 0) return fail("mkfifo");
    }
    std::printf("0x%lx\n", reinterpret_cast<unsigned long>(at));
}

void marker_region(const std::string& hex, bool hide) {
    if (hex.empty() || hex.size() % 2 != 0) {
        std::printf("error: usage: an even number of hex digits\n");
        return;
    }
    const std::size_t page = page_size();
    const std::size_t bytes = hex.size() / 2;
    const std::size_t pages = 1 + (bytes + page - 1) / page;  // the marker starts on the second page
    char* reserved = static_cast<char*>(::mmap(nullptr, (pages + 2) * page, PROT_NONE,
                                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
    if (reserved == MAP_FAILED) return fail("mmap");
    char* region = static_cast<char*>(::mmap(reserved + page, pages * page, PROT_READ | PROT_WRITE,
                                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0));
    if (region == MAP_FAILED) return fail("mmap");
    char* marker = region + page;
    for (std::size_t i = 0; i < bytes; ++i) {
        const int high = hex_value(hex[2 * i]);
        const int low = hex_value(hex[2 * i + 1]);
        if (high < 0 || low < 0) {
            std::printf("error: usage: an even number of hex digits\n");
            return;
        }
        marker[i] = static_cast<char>(high * 16 + low);
    }
    if (hide && ::mprotect(region, pages * page, PROT_NONE) != 0) return fail("mprotect");
    std::printf("0x%lx\n", reinterpret_cast<unsigned long>(marker));
}

void untouched_region(const std::string& size_text, int prot) {
    const std::uint64_t size = std::strtoull(size_text.c_str(), nullptr, 0);
    if (size == 0 || size % page_size() != 0 || size > SIZE_MAX) {
        std::printf("error: size: not a positive multiple of the page size that fits the address space\n");
        return;
    }
    void* at = ::mmap(nullptr, static_cast<std::size_t>(size), prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1,
                      0);
    if (at == MAP_FAILED) return fail("mmap");
    std::printf("0x%lx\n", reinterpret_cast<unsigned long>(at));
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const std::size_t colon = arg.find(':');
        const std::string kind = arg.substr(0, colon);
        const std::string rest = colon == std::string::npos ? std::string() : arg.substr(colon + 1);
        if (kind == "file" || kind == "trap") {
            file_region(rest, kind == "trap");
        } else if (kind == "anon" || kind == "hidden") {
            marker_region(rest, kind == "hidden");
        } else if (kind == "reserve") {
            untouched_region(rest, PROT_NONE);
        } else if (kind == "untouched") {
            untouched_region(rest, PROT_READ | PROT_WRITE);
        } else {
            std::printf("error: usage: unknown argument %s\n", arg.c_str());
        }
        std::fflush(stdout);
    }
    char buffer[256];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    return 0;
}
