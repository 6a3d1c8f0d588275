#pragma once
// Process enumeration: walks <root>/proc and turns every process with an
// executable link into a `HostProcess` record (executable, command line,
// owner, parent and grandparent, start time, bitness), plus the per-pid
// readers other collectors share.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/channel.hpp"
#include "platforms/linux/processes/host_process.hpp"
#include "support/host.hpp"
#include "support/io_error.hpp"
#include "user_resolver/user_resolver.hpp"

namespace linux_survey::processes {

// Every process of the host, in ascending pid order. Never fails: processes
// that cannot be read are left out, fields that cannot be read stay absent.
// Unless `quiet`, logs "Enumerating processes..." first.
std::vector<HostProcess> enumerate_processes(bool quiet, const support::HostRoot& root = support::HostRoot::real());

// `enumerate_processes` with quiet = false.
std::vector<HostProcess> list_processes(const support::HostRoot& root = support::HostRoot::real());

// One process's record; absent when /proc/<pid>/exe cannot be read.
std::optional<HostProcess> collect_process_info(std::uint32_t pid, const user_resolver::UserResolverState& state,
                                                const support::HostRoot& root = support::HostRoot::real());

// The target of the link /proc/<pid>/exe, as read (not re-rooted).
[[nodiscard]] std::expected<std::filesystem::path, support::IoError> read_process_exe(
    std::uint32_t pid, const support::HostRoot& root = support::HostRoot::real());

// `read_process_exe` with the error dropped.
std::optional<std::filesystem::path> read_process_exe_text(std::uint32_t pid,
                                                           const support::HostRoot& root = support::HostRoot::real());

// The parent pid from /proc/<pid>/stat; 0 when unknown.
std::uint32_t read_process_ppid(std::uint32_t pid, const support::HostRoot& root = support::HostRoot::real());

// The command line from /proc/<pid>/cmdline: invalid UTF-8 replaced by
// U+FFFD, NULs turned into blanks, white space trimmed. Absent when the file
// cannot be read or is empty.
std::optional<std::string> read_process_cmdline(std::uint32_t pid,
                                                const support::HostRoot& root = support::HostRoot::real());

// The arguments of the process as it was started: the NUL-separated items of
// /proc/<pid>/cmdline, as bytes (a last item without its NUL counts; empty
// items stay). Absent when the file cannot be read or is empty.
std::optional<std::vector<std::string>> read_process_argv(std::uint32_t pid,
                                                          const support::HostRoot& root = support::HostRoot::real());

// The text of /proc/<pid>/cmdline bytes, as `read_process_cmdline` gives it:
// invalid UTF-8 replaced by U+FFFD, NULs turned into blanks, white space
// trimmed at both ends. Empty bytes give the empty text.
std::string decode_cmdline(std::string_view bytes);

// The file name of the pid's executable, the file name of its parent's
// executable, and the pid's command line.
struct ProcessLineage {
    std::optional<std::string> process_name;
    std::optional<std::string> parent_process_name;
    std::optional<std::string> command_line;
    friend bool operator==(const ProcessLineage&, const ProcessLineage&) = default;
};
ProcessLineage process_lineage(std::uint32_t pid, const support::HostRoot& root = support::HostRoot::real());

// 64 or 32 from the ELF header at the process's first mapping, else absent.
std::optional<std::uint8_t> read_process_bitness(std::uint32_t pid,
                                                 const support::HostRoot& root = support::HostRoot::real());

// The parent pid field of a /proc/<pid>/stat text, read on bytes: the name
// runs from the first '(' to the last ')' and is never looked into; after it
// come the state, then the parent pid (decimal u32). Absent when missing or
// malformed.
std::optional<std::uint32_t> parse_stat_ppid(std::string_view stat);
// The start time field (the 22nd, the 20th after the last ')') of a
// /proc/<pid>/stat text, in clock ticks since boot, on the same byte rule as
// `parse_stat_ppid`. Absent when missing or malformed.
std::optional<std::uint64_t> parse_stat_start_ticks(std::string_view stat);
// `parse_stat_start_ticks` of /proc/<pid>/stat under `root`; absent when the
// file cannot be read.
std::optional<std::uint64_t> read_process_start_ticks(std::uint32_t pid,
                                                      const support::HostRoot& root = support::HostRoot::real());

// The last component of a path as text (invalid UTF-8 replaced by U+FFFD);
// absent when the path has no file name.
std::optional<std::string> file_name_text(const std::filesystem::path& path);

namespace by_proc {

// A walker message: (pid, false) for a pid, (0, true) when the walk is done.
using ProcMessage = std::pair<std::uint32_t, bool>;

// Body of the walker thread: sends every numeric entry of <root>/proc.
void walk_proc_entries(support::Sender<ProcMessage> sender, const support::HostRoot& root = support::HostRoot::real());

// The receiving side: takes messages until `walkers` completion messages came
// or the channel closed; returns the distinct pids in ascending order.
std::vector<std::uint32_t> receive_pids(const support::Receiver<ProcMessage>& receiver, int walkers = 1);

}  // namespace by_proc

}  // namespace linux_survey::processes
