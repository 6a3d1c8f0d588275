#pragma once
// `zorv.process`: the host's processes as `LuaProcess` objects, and SIGKILL
// by pid (`kill_pid`) or by executable path (`kill_process`).
//
//   for _, p in ipairs(zorv.process.list()) do zorv.out(p:pid() .. " " .. p:path()) end
//   local pid, err = zorv.process.kill_pid(4242)            -- "4242", nil
//   local pids, err = zorv.process.kill_process("/tmp/x")   -- {17, 23}, nil
//
// Protections: `kill_pid` refuses pids of 0 and below (a process group, or
// every process) with EINVAL and the agent's own pid or one of its thread ids
// with EPERM, without calling kill. `kill_process` passes over the agent
// itself, and kills through a pidfd after reading /proc/<pid>/exe again, so a
// process that ended, or a pid reused since the listing for another program,
// is passed over instead of killed. Paths compare component by component,
// byte for byte, without resolving links.
//
// The system calls sit behind `KillLayer` (the host access's `kill`, null
// meaning the real calls), so tests over fixture process trees record the
// pids instead of signalling real processes.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agent_types/survey/process.hpp"
#include "response/api_builder.hpp"
#include "response/lua_state.hpp"
#include "response/userdata.hpp"
#include "support/io_error.hpp"

namespace response::process {

using agent_types::survey::process::HostProcess;

// The calls that signal processes. Each member makes the real call; a test
// layer overrides what it records or fakes. Error numbers come back as
// values, never through errno.
class KillLayer {
public:
    KillLayer() = default;
    KillLayer(const KillLayer&) = delete;
    KillLayer& operator=(const KillLayer&) = delete;
    virtual ~KillLayer() = default;

    // kill(2): 0, or its errno.
    virtual int kill(pid_t pid, int signal) const;
    // pidfd_open(2) without flags: the descriptor, or its errno (ENOSYS where
    // the kernel or the C library lacks it).
    virtual std::expected<int, int> pidfd_open(pid_t pid) const;
    // pidfd_send_signal(2) without info or flags: 0, or its errno.
    virtual int pidfd_send_signal(int pidfd, int signal) const;
    // Closes a descriptor `pidfd_open` gave.
    virtual void close_pidfd(int pidfd) const;
    // The executable of `pid` read again just before a kill, always from the
    // real host's /proc (what is about to be killed, whatever was listed).
    virtual std::expected<std::filesystem::path, support::IoError> read_exe(std::uint32_t pid) const;

    // The layer of real calls.
    static const KillLayer& real();
};

// "Cannot kill {pid}: {symbolic name}: {English description}", e.g.
// "Cannot kill 4242: ESRCH: No such process"; an errno without a symbolic
// name gives "Cannot kill {pid}: UnknownErrno: Unknown errno".
std::string kill_error_text(std::int64_t pid, int code);

// Whether `pid` is this process or one of its threads (a thread id kills its
// whole process): its own pid, or an entry of the real /proc/self/task.
bool is_own_process(pid_t pid);

// SIGKILL to `pid` with `layer.kill`. A pid of 0 or below gives the EINVAL
// text and this process or one of its threads the EPERM text, both without
// any call; a failed kill gives the kill error text.
[[nodiscard]] std::expected<void, std::string> kill_process_id(std::int32_t pid, const KillLayer& layer);

// Whether two paths name the same file by their components: a leading "/"
// is a component of its own, repeated and trailing separators do not count,
// "." counts only as the very first component, ".." is compared as written
// and nothing is resolved; bytes compare exactly.
bool same_path(std::string_view a, std::string_view b);

// Kills, in list order, every listed process whose executable path (taken
// through `from_process_record`) equals `path` by `same_path`, and answers
// their pids. Processes without a path, this process and pids beyond the
// signed 32-bit range are passed over. Each match is opened as a pidfd, its
// executable read again and compared, then signalled through the pidfd;
// where pidfd_open fails with ENOSYS or EPERM the same check precedes
// `kill`. A process that has ended (ESRCH, or its exe gone) or no longer
// matches is passed over. Any other failure stops the walk with its kill
// error text; the processes killed before it stay killed. No match gives an
// empty list.
[[nodiscard]] std::expected<std::vector<std::int32_t>, std::string> kill_processes_at_path(
    std::vector<HostProcess> processes, std::string_view path, const KillLayer& layer);

// The object `zorv.process.list` gives: its record as listed, never refreshed.
struct LuaProcess {
    HostProcess record;
    // sizeof(LuaProcess) plus the record's texts.
    MemoryCharge charge;
};

extern const UserdataType LUA_PROCESS;

// Registration group: the sub-table `zorv.process`.
void process_group(Registrar& r);

}  // namespace response::process
