// The TCP connections collector.
#include <dirent.h>

#include <algorithm>
#include <iostream>
#include <utility>

#include "platforms/linux/connections.hpp"
#include "platforms/linux/processes.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "support/time.hpp"

namespace linux_survey::connections {

namespace {

constexpr std::string_view TARGET = "linux_survey::connections";

// The deleter runs on every way out of a scope, including the early continues in socket_inode_map,
// so no directory stream stays open. unique_ptr does not call it for a null pointer, so a failed
// opendir needs no special handling.
struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// A decimal number of digits only (no sign), at most `max`.
std::optional<std::uint64_t> parse_digits(std::string_view text, std::uint64_t max) {
    // parse_unsigned accepts a leading '+', so the first character is checked here: "+12" is
    // refused while "12" gives 12. Later characters need no check, because parse_unsigned refuses
    // non-digits itself.
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    return types::parse_unsigned(text, 10, max);
}

// The numeric entries of <root>/proc in ascending order, as the kernel lists
// them (a fixture tree lists them in any order).
std::expected<std::vector<std::uint32_t>, support::IoError> list_pids(const support::HostRoot& root) {
    const std::filesystem::path proc = root.path("/proc");
    Dir dir(::opendir(proc.c_str()));
    if (!dir) return std::unexpected(support::IoError::last_os_error());
    std::vector<std::uint32_t> pids;
    while (const dirent* entry = ::readdir(dir.get())) {
        // Entries such as "." and "self" are not numbers and drop out here. The UINT32_MAX limit
        // is what makes the narrowing cast lossless.
        if (auto pid = parse_digits(entry->d_name, UINT32_MAX)) pids.push_back(static_cast<std::uint32_t>(*pid));
    }
    // The order matters to socket_inode_map, which keeps the first pid it meets for an inode.
    // Without the sort, the owner of a shared socket would depend on the directory order.
    std::sort(pids.begin(), pids.end());
    return pids;
}

std::string_view state_name(std::uint8_t state) {
    switch (state) {
        case 0x01: return "ESTABLISHED";
        case 0x02: return "SYN-SENT";
        case 0x03: return "SYN-RECEIVED";
        case 0x04: return "FIN-WAIT-1";
        case 0x05: return "FIN-WAIT-2";
        case 0x06: return "TIME-WAIT";
        case 0x07: return "CLOSED";
        case 0x08: return "CLOSE-WAIT";
        case 0x09: return "LAST-ACK";
        case 0x0A: return "LISTEN";
        case 0x0B: return "CLOSING";
        // This is the kernel's separate state for a new request socket, reported under the same
        // name as 0x03.
        case 0x0C: return "SYN-RECEIVED";
        default: return "UNKNOWN";
    }
}

std::string upper_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

}  // namespace

// Turns the link text of a file descriptor into an inode number: "socket:[12345]" gives 12345,
// while "pipe:[7]" fails the prefix test. "socket:[]" passes both tests but leaves an empty text,
// which parse_digits refuses.
std::optional<std::uint64_t> socket_link_inode(std::string_view link) {
    constexpr std::string_view prefix = "socket:[";
    if (!link.starts_with(prefix) || !link.ends_with(']')) return std::nullopt;
    link.remove_prefix(prefix.size());
    link.remove_suffix(1);
    return parse_digits(link, UINT64_MAX);
}

// Walks the fd directory of each process and records which pid holds which socket inode. Only a
// failure to list /proc is an error. A process that has exited or whose fd directory may not be
// opened is passed over, so sockets held by it alone are missing from the map and
// TcpTableLines::next() drops their rows.
std::expected<SocketInodeMap, support::IoError> socket_inode_map(const support::HostRoot& root) {
    auto pids = list_pids(root);
    if (!pids) return std::unexpected(pids.error());
    SocketInodeMap map;
    for (std::uint32_t pid : *pids) {
        const std::filesystem::path fd_dir = root.path("/proc/" + std::to_string(pid) + "/fd");
        Dir dir(::opendir(fd_dir.c_str()));
        if (!dir) continue;
        while (const dirent* entry = ::readdir(dir.get())) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            auto link = support::read_link(fd_dir / name);
            if (!link) continue;
            // A socket can be open in several processes, for example after a fork. try_emplace
            // leaves an existing entry alone, so if pids 100 and 200 both hold inode 555, the map
            // says 100.
            if (auto inode = socket_link_inode(*link)) map.try_emplace(*inode, pid);
        }
    }
    return map;
}

// The reader is built over `file`, so `file` must stay declared before it: members are initialised
// in declaration order. Living on the heap behind a unique_ptr, both keep their address when the
// owning TcpTableLines is moved.
struct TcpTableLines::Source {
    explicit Source(support::HostFile opened) : file(std::move(opened)), reader(file, TCP_TABLE_MAX_LINE) {}
    support::HostFile file;
    support::LineReader reader;
    // A data line read while looking for the header (the header was too long).
    std::optional<std::string> pending;
};

TcpTableLines::TcpTableLines(std::unique_ptr<Source> source, std::shared_ptr<const SocketInodeMap> map,
                             std::string word, std::uint8_t version, support::HostRoot root)
    : source_(std::move(source)),
      map_(std::move(map)),
      word_(std::move(word)),
      version_(version),
      root_(std::move(root)) {}

// The move operations and the destructor are defaulted here, after Source is complete, because the
// unique_ptr needs the full type to delete it.
TcpTableLines::TcpTableLines(TcpTableLines&&) noexcept = default;
TcpTableLines& TcpTableLines::operator=(TcpTableLines&&) noexcept = default;
TcpTableLines::~TcpTableLines() = default;

// Lets a caller tell a read failure from the end of the table once next() has returned nothing. It
// dereferences source_, so it must not be called on a moved-from object.
const std::optional<support::IoError>& TcpTableLines::error() const { return source_->reader.error(); }

// Opens the table and consumes its header line at once, so that next() starts at the first socket.
// A file with no line at all and no read error still opens.
std::expected<TcpTableLines, support::BoxedError> TcpTableLines::open(std::uint8_t version,
                                                                     std::shared_ptr<const SocketInodeMap> map,
                                                                     const support::HostRoot& root) {
    // The word serves both as the file name under /proc/net and, later, as the start of the item's
    // protocol text.
    std::string word = version == 4 ? std::string("tcp") : "tcp" + std::to_string(version);
    auto file = support::open_host_file(root.path("/proc/net/" + word));
    if (!file) return std::unexpected(support::BoxedError(file.error()));
    auto source = std::make_unique<Source>(std::move(*file));
    auto header = source->reader.next();
    if (!header && source->reader.error()) return std::unexpected(support::BoxedError(*source->reader.error()));
    // A header over the line limit was skipped: what came is the first socket.
    if (header && source->reader.skipped() > 0) source->pending = std::move(header);
    // next() dereferences map_ without a check, so a null map becomes an empty one here. With an
    // empty map no socket has a holder and the sequence yields no items.
    if (!map) map = std::make_shared<const SocketInodeMap>();
    return TcpTableLines(std::move(source), std::move(map), std::move(word), version, root);
}

// Gathers the process details once per pid and keeps them in owners_, so a process with many
// connections is read from /proc only on its first one. Details that could not be read are cached
// as they are and not tried again. The returned reference points into owners_.
const SocketOwner& TcpTableLines::owner(std::uint32_t pid) {
    auto found = owners_.find(pid);
    if (found != owners_.end()) return found->second;
    namespace processes = linux_survey::processes;
    SocketOwner owner;
    if (auto exe = processes::read_process_exe(pid, root_)) {
        // The name has to be taken before the next statement moves the path out of `exe`.
        owner.process_name = processes::file_name_text(*exe);
        owner.path = std::move(*exe);
    }
    // The owner's parent and grandparent, as the process enumeration names them.
    auto lineage = processes::process_lineage(processes::read_process_ppid(pid, root_), root_);
    // The lineage was asked for the parent's pid, not for `pid`, so its names sit one level up:
    // its process_name is the parent and its parent_process_name the grandparent.
    owner.parent_process_name = std::move(lineage.process_name);
    owner.grand_parent_process_name = std::move(lineage.parent_process_name);
    owner.command_line = processes::read_process_cmdline(pid, root_);
    return owners_.emplace(pid, std::move(owner)).first->second;
}

// Reads lines until one gives a complete item. Rows that are malformed or have no known holder are
// skipped without a trace, so an empty result means that no more lines came, not that one row was
// bad.
std::optional<ConnectionItem> TcpTableLines::next() {
    while (true) {
        std::optional<std::string> line;
        if (source_->pending) {
            // Moving from an optional leaves it engaged, so exchange is used to clear it.
            // Otherwise the held line would be taken again on the next pass.
            line = std::exchange(source_->pending, std::nullopt);
        } else {
            line = source_->reader.next();
        }
        if (!line) return std::nullopt;
        const auto found_on = support::UtcTime::now();
        const auto fields = support::split_whitespace(*line);
        // The highest column used below is index 9, the inode, so ten fields are the least that
        // can be indexed.
        if (fields.size() < 10) continue;
        const std::string_view local = fields[1], remote = fields[2], state = fields[3], inode_text = fields[9];
        if (!support::is_valid_utf8(local) || !support::is_valid_utf8(remote) || !support::is_valid_utf8(state) ||
            !support::is_valid_utf8(inode_text)) {
            continue;
        }
        const auto inode = types::parse_unsigned(inode_text, 10, UINT64_MAX);
        if (!inode) continue;
        auto local_ip = types::parse_ip_with_port(local);
        auto remote_ip = types::parse_ip_with_port(remote);
        if (!local_ip || !remote_ip) continue;
        const auto holder = map_->find(*inode);
        // A socket that no listed process holds is left out. This includes TIME-WAIT rows, which
        // the kernel prints with inode 0.
        if (holder == map_->end()) continue;
        // The 0xff limit keeps the later cast to uint8_t lossless: "0A" gives 10, which state_name
        // reports as LISTEN.
        const auto state_value = types::parse_unsigned(state, 16, 0xff);
        if (!state_value) continue;

        const std::uint32_t pid = holder->second;
        // The owner is looked up only after the checks have passed, so rejected rows cost no /proc
        // reads. The fields are copied out below, because the cached entry also serves later rows
        // of the same pid.
        const SocketOwner& data = owner(pid);
        ConnectionItem item;
        item.localAddr = std::move(local_ip->ip);
        item.localPort = local_ip->port;
        item.remoteAddr = std::move(remote_ip->ip);
        item.remotePort = remote_ip->port;
        item.state = state_name(static_cast<std::uint8_t>(*state_value));
        // For version 4 the word "tcp" gives "TCPv4".
        item.proto = upper_ascii(word_) + "v" + std::to_string(version_);
        item.pid = pid;
        item.path = data.path;
        item.processName = data.process_name;
        item.commandLine = data.command_line;
        item.parentProcessName = data.parent_process_name;
        item.grandParentProcessName = data.grand_parent_process_name;
        item.foundOn = found_on;
        return item;
    }
}

std::expected<TcpTableLines, support::BoxedError> open_tcp_table(std::uint8_t version,
                                                                std::shared_ptr<const SocketInodeMap> map,
                                                                const support::HostRoot& root) {
    return TcpTableLines::open(version, std::move(map), root);
}

std::optional<ConnectionItem> parse_tcp_table_line(TcpTableLines& lines) { return lines.next(); }

std::vector<ConnectionItem> collect_tcp_table(TcpTableLines lines) {
    std::vector<ConnectionItem> items;
    while (auto item = lines.next()) items.push_back(std::move(*item));
    return items;
}

ConnectionEntries::ConnectionEntries(std::optional<TcpTableLines> tcp, std::optional<TcpTableLines> tcp6)
    : tcp_(std::move(tcp)), tcp6_(std::move(tcp6)) {}

// Drains the first table before touching the second. Resetting a finished table releases its file
// and its owner cache, and makes later calls go straight on. An absent table is passed over in the
// same way, and once both are gone each call returns nothing.
std::optional<ConnectionItem> ConnectionEntries::next() {
    if (tcp_) {
        if (auto item = tcp_->next()) return item;
        tcp_.reset();
    }
    if (tcp6_) {
        if (auto item = tcp6_->next()) return item;
        tcp6_.reset();
    }
    return std::nullopt;
}

ConnectionEntries connection_entries_next(std::optional<TcpTableLines> tcp, std::optional<TcpTableLines> tcp6) {
    return ConnectionEntries(std::move(tcp), std::move(tcp6));
}

// The inode map is a snapshot taken before the tables are read, so a socket created in between has
// no entry in it and its row is dropped. If /proc cannot be listed, the result is empty.
std::vector<ConnectionItem> collect_connections(const support::HostRoot& root) {
    support::log::info(TARGET, "Enumerating network connections...");
    auto map = socket_inode_map(root);
    if (!map) {
        std::cout << "can't get the map?\n" << std::flush;
        return {};
    }
    auto shared = std::make_shared<const SocketInodeMap>(std::move(*map));
    // A table that cannot be opened becomes an absent one, which ConnectionEntries skips, so the
    // other table is still read. Both tables share the one map.
    auto open = [&](std::uint8_t version) -> std::optional<TcpTableLines> {
        auto table = open_tcp_table(version, shared, root);
        if (!table) return std::nullopt;
        return std::move(*table);
    };
    auto entries = connection_entries_next(open(4), open(6));
    std::vector<ConnectionItem> items;
    while (auto item = entries.next()) items.push_back(std::move(*item));
    return items;
}

}  // namespace linux_survey::connections
