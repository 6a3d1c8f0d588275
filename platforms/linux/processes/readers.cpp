// Per-pid readers of /proc/<pid>.
#include <charconv>
#include <string>

#include "platforms/linux/processes.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace linux_survey::processes {

namespace {

constexpr std::string_view TARGET = "linux_survey::processes";

// Builds the path under the root prefix: pid 7 with leaf "stat" gives /proc/7/stat inside the
// root, and an empty leaf gives the process directory itself.
std::filesystem::path proc_path(const support::HostRoot& root, std::uint32_t pid, std::string_view leaf) {
    std::string p = "/proc/" + std::to_string(pid);
    if (!leaf.empty()) {
        p += '/';
        p += leaf;
    }
    return root.path(p);
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The next blank-separated word at or after `pos`.
std::string_view next_word(std::string_view s, std::size_t& pos) {
    while (pos < s.size() && is_ascii_space(s[pos])) ++pos;
    std::size_t start = pos;
    while (pos < s.size() && !is_ascii_space(s[pos])) ++pos;
    // At the end of the text this is an empty word, which stat_field_after_name takes as a missing
    // field.
    return s.substr(start, pos - start);
}

}  // namespace

namespace {

// The `index`th blank-separated word after the name of a stat text (0: the
// state). "<pid> (<name>) <state> <ppid> ...": the name may hold anything,
// ')' and blanks included, so only the last ')' ends it.
std::string_view stat_field_after_name(std::string_view stat, std::size_t index) {
    std::size_t open = stat.find('(');
    if (open == std::string_view::npos) return {};
    // Searching from the end matters: in "7 (a) b) S 1" the first ')' would make "b)" the state,
    // while the last one gives "S" for index 0 and "1" for index 1.
    std::size_t close = stat.rfind(')');
    if (close == std::string_view::npos || close < open) return {};
    std::size_t pos = close + 1;
    std::string_view word;
    for (std::size_t i = 0; i <= index; ++i) {
        word = next_word(stat, pos);
        if (word.empty()) return {};
    }
    return word;
}

// Accepts a word only if all of it is a decimal number that fits the type. A sign, trailing
// characters or an overflow give no value rather than a partial one.
template <class Unsigned>
std::optional<Unsigned> decimal_field(std::string_view word) {
    if (word.empty()) return std::nullopt;
    Unsigned value = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value, 10);
    if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
    return value;
}

}  // namespace

// The parent pid is field 4 of the file, one word after the state, hence index 1.
std::optional<std::uint32_t> parse_stat_ppid(std::string_view stat) {
    return decimal_field<std::uint32_t>(stat_field_after_name(stat, 1));
}

std::optional<std::uint64_t> parse_stat_start_ticks(std::string_view stat) {
    // Field 22 of the file; fields 3 on (the state first) follow the name.
    return decimal_field<std::uint64_t>(stat_field_after_name(stat, 19));
}

// The count is in clock ticks since boot, as the kernel writes it. An unreadable file and a
// malformed one both give no value, and neither is logged here.
std::optional<std::uint64_t> read_process_start_ticks(std::uint32_t pid, const support::HostRoot& root) {
    auto stat = support::read_host_file(proc_path(root, pid, "stat"));
    if (!stat) return std::nullopt;
    return parse_stat_start_ticks(*stat);
}

// The last component of a path, with invalid UTF-8 replaced. "/usr/bin/." loses the dot, then the
// slash, and gives "bin".
std::optional<std::string> file_name_text(const std::filesystem::path& path) {
    std::string_view p = path.native();
    // Trailing separators and "." components name the directory before them.
    while (true) {
        if (!p.empty() && p.back() == '/') {
            p.remove_suffix(1);
        } else if (p == "." || (p.size() >= 2 && p.ends_with("/."))) {
            // Only the dot goes here; the slash before it falls to the branch above on the next
            // round. A name like "a." is left whole, since its dot does not follow a slash.
            p.remove_suffix(1);
        } else {
            break;
        }
    }
    std::size_t slash = p.rfind('/');
    std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
    // "/" and "." have been stripped to nothing by now, and ".." names no file of its own, so none
    // of them has a name.
    if (last.empty() || last == "..") return std::nullopt;
    return support::utf8_lossy(last);
}

// Reads the target of the exe link without opening the program. The error is passed on, unlike in
// read_process_exe_text, which drops it.
std::expected<std::filesystem::path, support::IoError> read_process_exe(std::uint32_t pid,
                                                                        const support::HostRoot& root) {
    auto target = support::read_link(proc_path(root, pid, "exe"));
    if (!target) return std::unexpected(target.error());
    return std::filesystem::path(std::move(*target));
}

std::optional<std::filesystem::path> read_process_exe_text(std::uint32_t pid, const support::HostRoot& root) {
    auto exe = read_process_exe(pid, root);
    if (!exe) return std::nullopt;
    return std::move(*exe);
}

// Returns 0 both when stat cannot be read and when its parent field does not parse, so callers
// cannot tell these from a real parent pid of 0.
std::uint32_t read_process_ppid(std::uint32_t pid, const support::HostRoot& root) {
    auto stat = support::read_host_file(proc_path(root, pid, "stat"));
    if (!stat) {
        if (pid != 0) support::log::trace(TARGET, "Could not get ppid for {}: {}", pid, stat.error().display());
        return 0;
    }
    return parse_stat_ppid(*stat).value_or(0);
}

std::optional<std::string> read_process_cmdline(std::uint32_t pid, const support::HostRoot& root) {
    auto bytes = support::read_host_file(proc_path(root, pid, "cmdline"));
    if (!bytes) {
        if (pid != 0) {
            support::log::warn(TARGET, "Could not get command line for {}: {}", pid, bytes.error().display());
        }
        return std::nullopt;
    }
    // Kernel threads and zombies have an empty cmdline, so this is a normal outcome and is not
    // logged.
    if (bytes->empty()) return std::nullopt;
    return decode_cmdline(*bytes);
}

// Splits the raw bytes at each NUL, keeping the argument boundaries that read_process_cmdline
// flattens into blanks. "a\0\0b\0" gives "a", "" and "b": empty arguments survive, and the final
// NUL adds no extra item.
std::optional<std::vector<std::string>> read_process_argv(std::uint32_t pid, const support::HostRoot& root) {
    auto bytes = support::read_host_file(proc_path(root, pid, "cmdline"));
    if (!bytes || bytes->empty()) return std::nullopt;
    std::vector<std::string> items;
    std::string_view rest(*bytes);
    while (!rest.empty()) {
        const std::size_t end = rest.find('\0');
        items.emplace_back(rest.substr(0, end));
        // A last piece without a NUL is kept, having been added just above.
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return items;
}

// Makes one printable line of the arguments: "ls\0-l\0" becomes "ls -l ", and the trim then
// removes the blank left by the closing NUL.
std::string decode_cmdline(std::string_view bytes) {
    std::string text = support::is_valid_utf8(bytes) ? std::string(bytes) : support::utf8_lossy(bytes);
    for (char& c : text) {
        if (c == '\0') c = ' ';
    }
    std::string_view trimmed = support::trim(text);
    // Nothing was trimmed, so the string is returned as it is instead of being copied from the
    // view.
    if (trimmed.size() == text.size()) return text;
    return std::string(trimmed);
}

// Each part is read on its own, so a failure leaves just that member empty. With a ppid of 0 the
// parent lookup goes to /proc/0, which procfs does not have, and the parent name stays empty.
ProcessLineage process_lineage(std::uint32_t pid, const support::HostRoot& root) {
    ProcessLineage lineage;
    if (auto exe = read_process_exe(pid, root)) lineage.process_name = file_name_text(*exe);
    std::uint32_t ppid = read_process_ppid(pid, root);
    if (auto exe = read_process_exe(ppid, root)) lineage.parent_process_name = file_name_text(*exe);
    lineage.command_line = read_process_cmdline(pid, root);
    return lineage;
}

// Finds the lowest mapping of the process in maps, then reads the first five bytes there from mem
// and takes the word size from the ELF header. There is no value if either file is unreadable or
// that mapping does not begin with an ELF header.
std::optional<std::uint8_t> read_process_bitness(std::uint32_t pid, const support::HostRoot& root) {
    std::uint64_t address = 0;
    {
        auto maps = support::open_host_file(proc_path(root, pid, "maps"));
        if (!maps) return std::nullopt;
        // The start address of the first line: at most 16 hex digits before '-'.
        char buffer[64];
        std::size_t have = 0;
        std::size_t dash = std::string_view::npos;
        // A read may return fewer bytes than asked for, so the search restarts over all bytes held
        // so far until a dash turns up or the buffer is full.
        while (have < sizeof buffer) {
            auto n = maps->read_some(std::span<char>(buffer + have, sizeof buffer - have));
            if (!n || *n == 0) break;
            have += *n;
            dash = std::string_view(buffer, have).find('-');
            if (dash != std::string_view::npos) break;
        }
        if (dash == std::string_view::npos) return std::nullopt;
        std::string_view hex(buffer, dash);
        if (hex.empty()) return std::nullopt;
        // A line starting "00400000-" gives the address 0x400000.
        auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), address, 16);
        if (ec != std::errc() || end != hex.data() + hex.size()) return std::nullopt;
    }
    auto mem = support::open_host_file(proc_path(root, pid, "mem"));
    if (!mem) return std::nullopt;
    char header[5];
    std::size_t got = 0;
    while (got < sizeof header) {
        // An address past the largest file offset reads nothing.
        if (address > UINT64_MAX - got) return std::nullopt;
        // The file offset in mem is the virtual address itself.
        auto n = mem->pread_some(std::span<char>(header + got, sizeof header - got), address + got);
        if (!n || *n == 0) return std::nullopt;
        got += *n;
    }
    if (header[0] != '\x7f' || header[1] != 'E' || header[2] != 'L' || header[3] != 'F') return std::nullopt;
    // The fifth byte is the ELF class: 2 for 64-bit, 1 for 32-bit.
    if (header[4] == 2) return 64;
    if (header[4] == 1) return 32;
    return std::nullopt;
}

}  // namespace linux_survey::processes
