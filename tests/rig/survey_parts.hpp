#pragma once
// Test rig: what a survey of the real host is given to find (a loopback pair,
// the memory helper's injected bytes) and the names of its result parts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace rig {

// The result kinds in the order their parts are written.
inline constexpr std::array<std::string_view, 13> PART_KIND_ORDER = {
    "event",     "application", "artifact", "autostart", "connection", "extension", "process",
    "module",    "driver",      "account",  "memscan",   "script",     "filerep"};

// A loopback listener with one connected client, held by this process.
struct LoopbackPair {
    int listener = -1, client = -1, accepted = -1;
    unsigned listen_port = 0, client_port = 0;

    LoopbackPair() {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        listen_port = ntohs(addr.sin_port);
        client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
        accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        sockaddr_in mine{};
        len = sizeof mine;
        if (::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &len) == 0) client_port = ntohs(mine.sin_port);
    }
    ~LoopbackPair() {
        for (int fd : {accepted, client, listener})
            if (fd >= 0) ::close(fd);
    }
    LoopbackPair(const LoopbackPair&) = delete;
    LoopbackPair& operator=(const LoopbackPair&) = delete;
    bool ready() const { return accepted >= 0 && client_port != 0; }
};

// The bytes the memory helper puts in an injected region of `size` bytes.
inline std::string injected_image(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
    bytes.replace(0, 4, "\x7f" "ELF");
    return bytes;
}

// One part's file name split into its kind and number ("process-3.ndjson.gz").
struct PartName {
    std::string kind;
    unsigned number = 0;
};
inline std::optional<PartName> part_name(const std::string& file) {
    constexpr std::string_view suffix = ".ndjson.gz";
    if (!file.ends_with(suffix)) return std::nullopt;
    const std::string stem = file.substr(0, file.size() - suffix.size());
    const auto dash = stem.rfind('-');
    if (dash == std::string::npos || dash + 1 == stem.size()) return std::nullopt;
    for (std::size_t i = dash + 1; i < stem.size(); ++i)
        if (stem[i] < '0' || stem[i] > '9') return std::nullopt;
    return PartName{stem.substr(0, dash), static_cast<unsigned>(std::stoul(stem.substr(dash + 1)))};
}

}  // namespace rig
