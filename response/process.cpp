/*
 * Lists the host's processes for scripts and ends them with SIGKILL, by pid or by executable path.
 * A listed process becomes an object that owns its record, and the accessor methods read that
 * record without asking the system again. Both ways of killing go through a KillLayer that returns
 * errno values, which become error text for the script. Killing by path filters the listing, then
 * opens a pidfd, reads the executable again and signals; that order ties the signal to the process
 * that was checked.
 */
#include "response/process.hpp"

#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platforms/linux/processes.hpp"
#include "response/run.hpp"
#include "support/text.hpp"

namespace response::process {

// Named, not anonymous: unity builds put modules' files together.
namespace process_detail {

using agent_types::survey::process::from_process_record;

// The components of a path as `same_path` compares them. The root and a
// leading "." are kept as markers of their own.
std::vector<std::string_view> path_components(std::string_view path) {
    // The views point into `path`, so they are valid only as long as the caller's bytes.
    // "/tmp//./x/" gives {"/", "tmp", "x"}, while "tmp/x" gives {"tmp", "x"} and so differs from
    // it.
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    if (path.starts_with('/')) {
        out.emplace_back("/");
    } else if (path == "." || path.starts_with("./")) {
        // The loop below drops "." parts, so a leading one has to be recorded here: "./a" gives
        // {".", "a"}.
        out.emplace_back(".");
        pos = 1;
    }
    while (pos < path.size()) {
        const std::size_t slash = path.find('/', pos);
        const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        const std::string_view part = path.substr(pos, end - pos);
        if (!part.empty() && part != ".") out.push_back(part);
        // After the last part this is size() + 1, which ends the loop; a trailing slash leaves
        // `pos` at size() and adds no part.
        pos = end + 1;
    }
    return out;
}

// Closes a pidfd through its layer on every way out.
class PidfdGuard {
public:
    // Keeps a reference to the layer, which must outlive the guard.
    PidfdGuard(const KillLayer& layer, int fd) : layer_(layer), fd_(fd) {}
    // A copy would close the same descriptor twice, by then perhaps reused for something else.
    PidfdGuard(const PidfdGuard&) = delete;
    PidfdGuard& operator=(const PidfdGuard&) = delete;
    ~PidfdGuard() { layer_.close_pidfd(fd_); }

private:
    const KillLayer& layer_;
    int fd_;
};

// PassedOver is not a failure: the target is gone or runs another program, and the walk goes on.
// Failures travel in the `expected` around this value.
enum class KillOutcome { Killed, PassedOver };

// Whether `pid` still runs the file at `path`: passed over when it ended or
// runs something else; an error for any other failure to read its exe.
std::expected<bool, int> still_matches(const KillLayer& layer, std::int32_t pid, std::string_view path) {
    auto exe = layer.read_exe(static_cast<std::uint32_t>(pid));
    if (!exe) {
        // An error without an OS number is reported as EIO, so the caller still has an errno for
        // its text.
        const int code = exe.error().raw_os_error().value_or(EIO);
        if (code == ENOENT || code == ESRCH) return false;
        return std::unexpected(code);
    }
    return same_path(exe->native(), path);
}

// One match of the walk: checked again, then killed.
std::expected<KillOutcome, std::string> kill_match(const KillLayer& layer, std::int32_t pid, std::string_view path) {
    const auto fail = [pid](int code) { return std::unexpected(kill_error_text(pid, code)); };
    auto pidfd = layer.pidfd_open(pid);
    if (!pidfd && pidfd.error() == ESRCH) return KillOutcome::PassedOver;
    // ENOSYS and EPERM leave `pidfd` without a value and lead to plain kill below. Any other
    // errno, such as EMFILE when descriptors run out, ends the attempt.
    if (!pidfd && pidfd.error() != ENOSYS && pidfd.error() != EPERM) return fail(pidfd.error());

    // Optional because the fallback has nothing to close. It is set before the check so that the
    // returns below all close the descriptor.
    std::optional<PidfdGuard> guard;
    if (pidfd) guard.emplace(layer, *pidfd);
    // With a pidfd the process is pinned: a pid reused after the check can
    // no longer receive the signal. Without one, only the short window
    // between this check and kill stays open.
    auto matches = still_matches(layer, pid, path);
    if (!matches) return fail(matches.error());
    if (!*matches) return KillOutcome::PassedOver;

    const int code = pidfd ? layer.pidfd_send_signal(*pidfd, SIGKILL) : layer.kill(pid, SIGKILL);
    if (code == 0) return KillOutcome::Killed;
    // The process can still end between the check and the signal; it then counts as passed over
    // and its pid is not reported as killed.
    if (code == ESRCH) return KillOutcome::PassedOver;
    return fail(code);
}

// An absent text counts as 0 bytes.
std::size_t text_size(const std::optional<std::string>& text) { return text ? text->size() : 0; }
std::size_t text_size(const std::optional<std::filesystem::path>& path) { return path ? path->native().size() : 0; }

// What a record holds beyond its fixed size.
std::size_t record_text_bytes(const HostProcess& p) {
    // Has to run before the record is moved from. A text field added to the record needs a term
    // here, or its bytes go uncharged.
    return text_size(p.path) + text_size(p.commandLine) + text_size(p.owner) + text_size(p.uid) +
           text_size(p.accountId) + text_size(p.parentPath) + text_size(p.processName) +
           text_size(p.parentProcessName) + text_size(p.grandParentProcessName) + text_size(p.parentCommandLine) +
           text_size(p.decodedPayload) + text_size(p.name);
}

using Process = ObjectUse<LuaProcess>;

Process shared_process(Call& call) { return self<LuaProcess>(call, LUA_PROCESS, Access::Shared); }

void push_integer(lua_State* L, std::int64_t value) {
    luaL_checkstack(L, 1, "returning a value");
    lua_pushinteger(L, static_cast<lua_Integer>(value));
}

int path(Call& call) {
    // The text is copied out inside the block, so the object is no longer in use when the push
    // allocates in Lua.
    std::string text;
    {
        auto p = shared_process(call);
        text = p->record.path ? support::utf8_lossy(p->record.path->native()) : std::string("unknown");
    }
    push_text(call.state(), text);
    return 1;
}

int pid(Call& call) {
    auto p = shared_process(call);
    push_integer(call.state(), p->record.pid);
    return 1;
}

int ppid(Call& call) {
    auto p = shared_process(call);
    push_integer(call.state(), p->record.ppid);
    return 1;
}

int cmd_line(Call& call) {
    auto p = shared_process(call);
    push_optional_text(call.state(), p->record.commandLine);
    return 1;
}

int owner(Call& call) {
    auto p = shared_process(call);
    // The view points into the record, so `p` must stay alive until the text has been pushed.
    push_text(call.state(), p->record.owner ? std::string_view(*p->record.owner) : std::string_view("unknown"));
    return 1;
}

// Being constexpr, the table is ready before LUA_PROCESS is built from it during static
// initialization.
constexpr Method LUA_PROCESS_METHODS[] = {
    {"path", api_function<path>},       {"pid", api_function<pid>},     {"ppid", api_function<ppid>},
    {"cmd_line", api_function<cmd_line>}, {"owner", api_function<owner>},
};

// The kill layer of the state, held for the call.
std::shared_ptr<const KillLayer> layer_of(lua_State* L) {
    std::shared_ptr<const KillLayer> layer = host_access(L).kill;
    if (layer != nullptr) return layer;
    // Aliases an empty shared_ptr: the result points at the static layer but owns nothing, so
    // dropping it deletes nothing.
    return std::shared_ptr<const KillLayer>(std::shared_ptr<const KillLayer>{}, &KillLayer::real());
}

int kill_pid(Call& call) {
    lua_State* L = call.state();
    const auto target = call.integer<std::int32_t>(1);
    const auto layer = layer_of(L);
    if (auto killed = kill_process_id(target, *layer); !killed) return result_pair_error(L, killed.error());
    // The pid goes back as text here, whereas `kill_process` gives a table of integers.
    push_text(L, std::to_string(target));
    return result_pair_ok(L);
}

int kill_process(Call& call) {
    lua_State* L = call.state();
    const std::string target = call.text(1);
    const auto layer = layer_of(L);
    // The root decides only which tree is listed; the check before each kill goes through the
    // layer instead.
    const support::HostRoot root = host_access(L).root;
    auto killed = kill_processes_at_path(linux_survey::processes::list_processes(root), target, *layer);
    if (!killed) return result_pair_error(L, killed.error());
    // An empty list is a success for `kill_processes_at_path` but an error for the script. It also
    // arises when each match had already ended or was the agent itself.
    if (killed->empty()) return result_pair_error(L, fmt::format("Could not find process \"{}\"", target));
    luaL_checkstack(L, 3, "returning a value");
    lua_createtable(L, static_cast<int>(killed->size()), 0);
    for (std::size_t i = 0; i < killed->size(); ++i) {
        lua_pushinteger(L, (*killed)[i]);
        // Lua arrays start at 1, so element 0 is stored at index 1; the call also pops the
        // integer.
        lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
    return result_pair_ok(L);
}

// Lists under the run lock, then wraps each record (charged by its texts)
// with the lock released: a charge may run finalizers.
int list(Call& call, LockedRun& run) {
    lua_State* L = call.state();
    const support::HostRoot root = host_access(L).root;
    std::vector<HostProcess> processes =
        run.with([&root](ExtensionRun&) { return linux_survey::processes::list_processes(root); });
    luaL_checkstack(L, 2, "returning a value");
    // The size is only a preallocation hint, so capping it at the largest int loses no entries.
    lua_createtable(L, static_cast<int>(std::min<std::size_t>(processes.size(), std::numeric_limits<int>::max())),
                    0);
    lua_Integer index = 0;
    for (HostProcess& record : processes) {
        // Measured and charged before the next line moves the record away. A record with a 6-byte
        // path and a 20-byte command line, and no other text, is charged sizeof(LuaProcess) + 26.
        MemoryCharge charge = native_charge(L, sizeof(LuaProcess) + record_text_bytes(record));
        // The charge moves into the object, so both end together when Lua collects it.
        push_object(L, LUA_PROCESS, std::make_unique<LuaProcess>(LuaProcess{std::move(record), std::move(charge)}));
        lua_rawseti(L, -2, ++index);
    }
    return 1;
}

}  // namespace process_detail

// errno is read straight after the call, before anything else can overwrite it.
int KillLayer::kill(pid_t pid, int signal) const { return ::kill(pid, signal) == 0 ? 0 : errno; }

std::expected<int, int> KillLayer::pidfd_open(pid_t pid) const {
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0U);
    if (fd < 0) return std::unexpected(errno);
    return static_cast<int>(fd);
#else
    (void)pid;
    // Gives the same answer as a kernel without the call, so `kill_match` takes its fallback in
    // both cases.
    return std::unexpected(ENOSYS);
#endif
}

int KillLayer::pidfd_send_signal(int pidfd, int signal) const {
#ifdef SYS_pidfd_send_signal
    return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0U) == 0 ? 0 : errno;
#else
    (void)pidfd;
    (void)signal;
    return ENOSYS;
#endif
}

void KillLayer::close_pidfd(int pidfd) const { ::close(pidfd); }

std::expected<std::filesystem::path, support::IoError> KillLayer::read_exe(std::uint32_t pid) const {
    return linux_survey::processes::read_process_exe(pid, support::HostRoot::real());
}

const KillLayer& KillLayer::real() {
    // Built on first use and kept until the process exits, which lets `layer_of` hand out a
    // pointer that owns nothing.
    static const KillLayer layer;
    return layer;
}

std::string kill_error_text(std::int64_t pid, int code) {
    // strerrorname_np and strerrordesc_np do not follow the locale.
    const char* name = ::strerrorname_np(code);
    // Tested before the second format because fmt does not accept a null C string.
    if (name == nullptr) return fmt::format("Cannot kill {}: UnknownErrno: Unknown errno", pid);
    return fmt::format("Cannot kill {}: {}: {}", pid, name, support::errno_message(code));
}

bool is_own_process(pid_t pid) {
    // Settles the main pid and the calling thread without touching /proc.
    if (pid == ::getpid() || pid == ::gettid()) return true;
    // Always the real /proc: it lists exactly this process's threads.
    struct stat st {};
    // For 4242 this looks for /proc/self/task/4242, which exists only if 4242 is one of this
    // process's threads. A stat that fails for any reason gives false.
    return ::stat(fmt::format("/proc/self/task/{}", pid).c_str(), &st) == 0;
}

std::expected<void, std::string> kill_process_id(std::int32_t pid, const KillLayer& layer) {
    // 0 would be the agent's own process group, -1 every process it may signal.
    if (pid <= 0) return std::unexpected(kill_error_text(pid, EINVAL));
    // SIGKILL to a thread ends its whole process: the agent would end for good.
    if (is_own_process(pid)) return std::unexpected(kill_error_text(pid, EPERM));
    if (const int code = layer.kill(pid, SIGKILL); code != 0) return std::unexpected(kill_error_text(pid, code));
    return {};
}

bool same_path(std::string_view a, std::string_view b) {
    // Lists of different length differ. "/tmp//x/" equals "/tmp/x", but "/tmp/../x" does not equal
    // "/x" because ".." stays a component.
    return process_detail::path_components(a) == process_detail::path_components(b);
}

std::expected<std::vector<std::int32_t>, std::string> kill_processes_at_path(std::vector<HostProcess> processes,
                                                                           std::string_view path,
                                                                           const KillLayer& layer) {
    std::vector<std::int32_t> killed;
    const pid_t own = ::getpid();
    for (HostProcess& record : processes) {
        // The record is moved out of the vector, so its element must not be read again; the vector
        // is taken by value for this reason.
        const HostProcess item = agent_types::survey::process::from_process_record(std::move(record));
        if (!item.path || !same_path(item.path->native(), path)) continue;
        // 2147483647 is the highest pid let through. 2147483648 would turn negative in the cast
        // below, and kill treats negative numbers as process groups and 0 as the caller's own
        // group.
        if (item.pid == 0 || item.pid > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) continue;
        const auto pid = static_cast<std::int32_t>(item.pid);
        if (pid == own) continue;
        auto outcome = process_detail::kill_match(layer, pid, path);
        // Returns only the error text; the pids collected in `killed` so far are dropped with the
        // list.
        if (!outcome) return std::unexpected(std::move(outcome.error()));
        if (*outcome == process_detail::KillOutcome::Killed) killed.push_back(pid);
    }
    return killed;
}

// The header's extern declaration gives this constant external linkage and lets `shared_process`
// and `list` name it before this point.
const UserdataType LUA_PROCESS = userdata_type<LuaProcess>("LuaProcess", process_detail::LUA_PROCESS_METHODS);

void process_group(Registrar& r) {
    // Of the three functions only `list` takes a LockedRun beside the Call, so it alone works with
    // the run lock.
    auto process = r.new_table();
    process.function<process_detail::kill_pid>("kill_pid")
        .function<process_detail::kill_process>("kill_process")
        .function<process_detail::list>("list");
    r.store("process", process);
}

}  // namespace response::process
