#pragma once
// TCP connections collector: the kernel's socket tables /proc/net/tcp and
// /proc/net/tcp6, each socket tied to the process holding it through a map
// from socket inode to pid built from the /proc/<pid>/fd links, become
// `ConnectionItem` records with the owner's executable, names and command line.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent_types/survey/connection.hpp"
#include "platforms/linux/connections/types.hpp"
#include "support/error.hpp"
#include "support/host.hpp"
#include "support/io_error.hpp"

namespace linux_survey::connections {

using agent_types::survey::connection::ConnectionItem;

// Socket inode to the pid holding it.
using SocketInodeMap = std::unordered_map<std::uint64_t, std::uint32_t>;

// The longest table line read; a longer one is skipped without being held.
inline constexpr std::size_t TCP_TABLE_MAX_LINE = 4096;

// The socket inode named by an fd link text: exactly "socket:[N]" with N a
// decimal u64 (digits only); absent for anything else.
std::optional<std::uint64_t> socket_link_inode(std::string_view link);

// Every socket inode held by a process under <root>/proc, read from the text
// of each /proc/<pid>/fd/* link (never through it: a descriptor on a hung
// network file must not stall the walk). Pids are taken in ascending order,
// so a socket several processes share goes to the lowest pid. Pids whose fd
// folder cannot be listed and unreadable links are skipped; the error is
// /proc's own when it cannot be listed.
[[nodiscard]] std::expected<SocketInodeMap, support::IoError> socket_inode_map(
    const support::HostRoot& root = support::HostRoot::real());

// The owner data of one pid, read once per table and shared by its sockets.
struct SocketOwner {
    std::optional<std::filesystem::path> path;
    std::optional<std::string> process_name;
    std::optional<std::string> parent_process_name;
    std::optional<std::string> grand_parent_process_name;
    std::optional<std::string> command_line;
};

// One open kernel table, positioned after its header line. Shares the inode
// map read-only. Move-only.
class TcpTableLines {
public:
    // See open_tcp_table.
    [[nodiscard]] static std::expected<TcpTableLines, support::BoxedError> open(
        std::uint8_t version, std::shared_ptr<const SocketInodeMap> map, const support::HostRoot& root);

    TcpTableLines(TcpTableLines&&) noexcept;
    TcpTableLines& operator=(TcpTableLines&&) noexcept;
    ~TcpTableLines();

    // See parse_tcp_table_line.
    std::optional<ConnectionItem> next();

    // "tcp" for version 4, "tcp" and the version otherwise ("tcp6").
    const std::string& word() const { return word_; }
    std::uint8_t version() const { return version_; }
    // The read error that ended the table, if one did.
    const std::optional<support::IoError>& error() const;

private:
    struct Source;
    TcpTableLines(std::unique_ptr<Source> source, std::shared_ptr<const SocketInodeMap> map, std::string word,
                  std::uint8_t version, support::HostRoot root);

    const SocketOwner& owner(std::uint32_t pid);

    std::unique_ptr<Source> source_;
    std::shared_ptr<const SocketInodeMap> map_;
    std::string word_;
    std::uint8_t version_ = 4;
    support::HostRoot root_;
    std::unordered_map<std::uint32_t, SocketOwner> owners_;
};

// Opens <root>/proc/net/tcp for version 4, <root>/proc/net/tcp<version>
// otherwise, and reads its header line.
[[nodiscard]] std::expected<TcpTableLines, support::BoxedError> open_tcp_table(
    std::uint8_t version, std::shared_ptr<const SocketInodeMap> map,
    const support::HostRoot& root = support::HostRoot::real());

// The next socket of the table, or nothing at its end (end of file or a read
// error). Lines are bytes: a line is skipped when it has fewer than 10 fields,
// when its local address (field 1), remote address (2), state (3) or inode (9)
// is not valid UTF-8, when an address does not convert, the state is not a hex
// byte, the inode not a decimal u64 or held by no process; later lines still
// count. Its owner's data is read on its first socket.
std::optional<ConnectionItem> parse_tcp_table_line(TcpTableLines& lines);

// Every socket of the table, in table order.
std::vector<ConnectionItem> collect_tcp_table(TcpTableLines lines);

// The sockets of the tcp table, then those of the tcp6 table; a table that
// did not open counts as empty.
class ConnectionEntries {
public:
    ConnectionEntries(std::optional<TcpTableLines> tcp, std::optional<TcpTableLines> tcp6);
    std::optional<ConnectionItem> next();

private:
    std::optional<TcpTableLines> tcp_;
    std::optional<TcpTableLines> tcp6_;
};

ConnectionEntries connection_entries_next(std::optional<TcpTableLines> tcp, std::optional<TcpTableLines> tcp6);

// The whole step: logs "Enumerating network connections...", builds the inode
// map and reads both tables. When <root>/proc cannot be listed, prints "can't
// get the map?" on standard output and gives nothing. Tables that cannot be
// opened are left out without a message. IPv6 addresses never convert, so
// the tcp6 table is read but yields nothing.
std::vector<ConnectionItem> collect_connections(const support::HostRoot& root = support::HostRoot::real());

}  // namespace linux_survey::connections
