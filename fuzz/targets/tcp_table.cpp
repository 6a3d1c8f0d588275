// The connections collector over a fixture root: the input's first line is
// the text of the one fd link of process 7 (a link whose text cannot be
// written is left out), the rest follows the header of /proc/net/tcp. Every
// item belongs to process 7, is a TCPv4 socket with a known state and a
// dotted IPv4 address on both ends, and the link names the inode it holds.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "fuzz/fuzz_target.hpp"
#include "fuzz/host_files.hpp"
#include "platforms/linux/connections.hpp"

namespace {

bool dotted_ipv4(const std::string& text) {
    int parts = 0;
    std::size_t pos = 0;
    while (true) {
        std::size_t end = text.find('.', pos);
        const std::string part = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(part) > 255) {
            return false;
        }
        ++parts;
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return parts == 4;
}

}  // namespace

ZORV_FUZZ_TARGET(tcp_table)(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = zorv::fuzz::as_text(data, size);
    const std::size_t eol = input.find('\n');
    const std::string link(input.substr(0, eol));
    const std::string_view lines = eol == std::string_view::npos ? std::string_view{} : input.substr(eol + 1);

    const auto& files = zorv::fuzz::HostFiles::instance();
    static const bool made = [&] {
        files.write("/proc/7/stat", "7 (server) S 1 7 7 0 -1 0\n");
        files.write("/proc/7/cmdline", std::string("server\0--port\0", 14));
        files.write("/proc/1/stat", "1 (init) S 0 1 1 0 -1 0\n");
        files.write("/proc/1/cmdline", std::string("init\0", 5));
        std::filesystem::create_directories(files.root().path("/proc/7/fd"));
        std::filesystem::create_symlink("/usr/sbin/server", files.root().path("/proc/7/exe"));
        std::filesystem::create_symlink("/sbin/init", files.root().path("/proc/1/exe"));
        return true;
    }();
    (void)made;
    files.write("/proc/net/tcp", "  sl  local_address rem_address   st tx_queue rx_queue inode\n" + std::string(lines));
    const std::filesystem::path fd = files.root().path("/proc/7/fd/3");
    ::unlink(fd.c_str());
    const bool linked = !link.empty() && link.find('\0') == std::string::npos && link.size() < PATH_MAX &&
                        ::symlink(link.c_str(), fd.c_str()) == 0;

    const auto inode = linux_survey::connections::socket_link_inode(link);
    auto map = linux_survey::connections::socket_inode_map(files.root());
    if (!map) std::abort();
    if (map->size() != ((linked && inode) ? 1u : 0u)) std::abort();
    if (!map->empty() && map->begin()->first != *inode) std::abort();

    static const std::set<std::string> states = {"ESTABLISHED", "SYN-SENT",   "SYN-RECEIVED", "FIN-WAIT-1",
                                                 "FIN-WAIT-2",  "TIME-WAIT",  "CLOSED",       "CLOSE-WAIT",
                                                 "LAST-ACK",    "LISTEN",     "CLOSING",      "UNKNOWN"};
    for (const auto& item : linux_survey::connections::collect_connections(files.root())) {
        if (item.pid != 7 || item.proto != "TCPv4" || !states.contains(item.state) || !item.foundOn ||
            item.processName != "server" || item.parentProcessName != "init" || item.commandLine != "server --port") {
            std::abort();
        }
        if (!dotted_ipv4(item.localAddr) || !dotted_ipv4(item.remoteAddr)) std::abort();
        if (!item.write_json()) std::abort();
    }
    return 0;
}
