#pragma once
// The exec listener: subscribes to the kernel's process connector (process
// events over a NETLINK_CONNECTOR socket) and, for every program execution
// on the host, reads what /proc says about the new program and sends one
// `ExecEvent` through the sender found in `process_event_sender()`.
//
// The pieces are separate so that each can be driven on its own: the bytes
// of the bind address and of the subscribe messages are built by pure
// functions; the netlink source makes its socket calls through
// `NetlinkCalls`; the loop reads datagrams from any `ExecDatagramSource` and
// /proc under any host root.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/channel.hpp"
#include "support/host.hpp"
#include "support/time.hpp"
#include "user_resolver/user_resolver.hpp"

namespace linux_survey::processes {

// One program execution.
struct ExecEvent {
    // /proc/<pid>/cmdline as `decode_cmdline` gives it; "" for an empty file.
    std::optional<std::string> command_line;
    // The target of /proc/<pid>/exe.
    std::optional<std::filesystem::path> exe_path;
    // Always present.
    std::optional<std::uint32_t> pid;
    // The parent pid from /proc/<pid>/stat.
    std::optional<std::uint32_t> ppid;
    // The owner uid of the directory /proc/<pid>, in decimal.
    std::optional<std::string> owner_uid;
    // When the event was built; always present.
    std::optional<support::UtcTime> time;
    // The parent's executable; the listener leaves it absent.
    std::optional<std::filesystem::path> parent_path;

    friend bool operator==(const ExecEvent&, const ExecEvent&) = default;
};

using ExecEventSlot = user_resolver::SharedCell<std::optional<support::Sender<ExecEvent>>>;

// The process-wide slot the listener sends through: empty until the
// real-time process thread puts a sender in. Made on first use and never
// destroyed, since the listener is never joined and may be sending while the
// process exits.
ExecEventSlot& process_event_sender();

// Bounds on what the listener may have queued for the real-time thread: a
// thread held up for minutes (a package command, the state lock of a running
// survey) under a storm of programs with long command lines would otherwise
// queue without bound.
struct ExecQueueCaps {
    std::uint64_t max_events = 100'000;
    // Path and command-line bytes of the queued events.
    std::uint64_t max_bytes = 64ull << 20;
};

// What an event counts against `ExecQueueCaps::max_bytes`.
inline std::uint64_t exec_event_bytes(const ExecEvent& event) {
    return (event.exe_path ? event.exe_path->native().size() : 0) +
           (event.command_line ? event.command_line->size() : 0);
}

// The events and bytes the listener has sent and the thread not yet taken.
// The listener reserves room before each send (with the slot held, so one
// reservation at a time); the thread releases it on each take.
class ExecQueueCount {
public:
    // Takes room for one event of `bytes` when both caps allow it.
    bool try_reserve(std::uint64_t bytes, const ExecQueueCaps& caps) {
        const std::uint64_t queued_events = events_.load();
        const std::uint64_t queued_bytes = bytes_.load();
        if (queued_events >= caps.max_events || bytes > caps.max_bytes || queued_bytes > caps.max_bytes - bytes) {
            return false;
        }
        events_.fetch_add(1);
        bytes_.fetch_add(bytes);
        return true;
    }
    // Gives back the room of one taken event.
    void release(std::uint64_t bytes) {
        events_.fetch_sub(1);
        bytes_.fetch_sub(bytes);
    }
    // Forgets everything queued: a new sender was put in the slot, and the
    // old channel's events went with the old one.
    void reset() {
        events_.store(0);
        bytes_.store(0);
    }
    std::uint64_t events() const { return events_.load(); }
    std::uint64_t bytes() const { return bytes_.load(); }

private:
    std::atomic<std::uint64_t> events_{0};
    std::atomic<std::uint64_t> bytes_{0};
};

// The process-wide count the listener and the thread share; never destroyed.
ExecQueueCount& exec_queue_count();

// How often the kernel reported that it dropped process events for a
// listener of this process (a full receive queue): the sign that the events
// received no longer tell every program start. Never decreases.
std::atomic<std::uint64_t>& exec_overflow_counter();

// Wire constants of the process connector.
inline constexpr std::uint32_t CN_IDX_PROC = 1;
inline constexpr std::uint32_t CN_VAL_PROC = 1;
inline constexpr std::uint32_t PROC_CN_MCAST_LISTEN = 1;
inline constexpr std::uint32_t PROC_CN_MCAST_IGNORE = 2;
inline constexpr std::uint32_t PROC_EVENT_EXEC = 2;
// Netlink header (16) + connector header (20) + process event (40).
inline constexpr std::size_t EXEC_DATAGRAM_MIN_SIZE = 76;
// The receive buffer the listener asks for: each program start brings at
// least three events (fork, exec, exit).
inline constexpr int EXEC_RECEIVE_BUFFER = 4 << 20;

// The 12-byte netlink address the socket is bound to: family AF_NETLINK,
// port `port`, multicast group CN_IDX_PROC. Host byte order, as the kernel
// reads it.
std::array<std::uint8_t, 12> netlink_bind_address(std::uint32_t port);
// The 40-byte connector message that sends `op` (PROC_CN_MCAST_LISTEN or
// PROC_CN_MCAST_IGNORE) to the process connector from `port`.
std::array<std::uint8_t, 40> proc_connector_message(std::uint32_t port, std::uint32_t op);

// One received datagram and the netlink port of its sender (0: the kernel).
struct ExecDatagram {
    std::string bytes;
    std::uint32_t sender_port = 0;
};

// Where the listener's datagrams come from.
class ExecDatagramSource {
public:
    virtual ~ExecDatagramSource() = default;
    // Waits for the next datagram; the error is an errno value.
    [[nodiscard]] virtual std::expected<ExecDatagram, int> receive() = 0;
};

// The pid of an exec event, when `datagram` is one: sent by the kernel
// (port 0), at least EXEC_DATAGRAM_MIN_SIZE bytes, connector id
// (CN_IDX_PROC, CN_VAL_PROC) and event kind PROC_EVENT_EXEC. Absent for
// anything else.
std::optional<std::uint32_t> exec_event_pid(const ExecDatagram& datagram);

// The event of `pid` as /proc/<pid> under `root` tells it now, read in this
// order: parent pid (stat), command line, executable link, owner uid; then
// pid and time. What cannot be read stays absent; nothing is logged.
ExecEvent read_exec_event(std::uint32_t pid, const support::HostRoot& root = support::HostRoot::real());

// The socket calls of the netlink source; errors are errno values.
class NetlinkCalls {
public:
    virtual ~NetlinkCalls() = default;
    // Whether this process runs in the initial user and pid namespaces: the
    // kernel ignores a subscription from any other, and the pids it reports
    // would name other processes there.
    virtual bool in_initial_namespaces() = 0;
    // socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR).
    [[nodiscard]] virtual std::expected<int, int> open_socket() = 0;
    // Asks for a receive buffer of `bytes` (forced past the system's limit when allowed).
    [[nodiscard]] virtual std::expected<void, int> set_receive_buffer(int fd, int bytes) = 0;
    [[nodiscard]] virtual std::expected<void, int> bind(int fd, std::span<const std::uint8_t> address) = 0;
    [[nodiscard]] virtual std::expected<void, int> send(int fd, std::span<const std::uint8_t> message) = 0;
    [[nodiscard]] virtual std::expected<ExecDatagram, int> receive(int fd) = 0;
    virtual void close(int fd) = 0;
};

// The real calls.
NetlinkCalls& real_netlink_calls();

// Why the netlink source did not start: the call that failed ("namespace",
// "socket", "bind", "subscribe") and the error's text.
struct ExecListenerStartError {
    std::string call;
    std::string error;
    std::string display() const { return call + ": " + error; }
};

// The kernel's process connector as a datagram source. Its netlink port is
// the process id, so a process holds one at a time.
class NetlinkExecSource final : public ExecDatagramSource {
public:
    // Checks the namespaces, opens the socket, asks for its receive buffer
    // (a refusal only logged at DEBUG), binds and subscribes. On a failure
    // the socket is closed again and nothing else is sent.
    [[nodiscard]] static std::expected<NetlinkExecSource, ExecListenerStartError> open(
        NetlinkCalls& calls = real_netlink_calls());

    NetlinkExecSource(NetlinkExecSource&& other) noexcept;
    NetlinkExecSource& operator=(NetlinkExecSource&&) = delete;
    NetlinkExecSource(const NetlinkExecSource&) = delete;
    NetlinkExecSource& operator=(const NetlinkExecSource&) = delete;
    // Unsubscribes (the subscription went out, or there would be no source)
    // and closes the socket.
    ~NetlinkExecSource() override;

    [[nodiscard]] std::expected<ExecDatagram, int> receive() override;

private:
    NetlinkExecSource(NetlinkCalls& calls, int fd, std::uint32_t port) : calls_(&calls), fd_(fd), port_(port) {}

    NetlinkCalls* calls_;
    int fd_ = -1;
    std::uint32_t port_ = 0;
};

using ExecListenerClock = std::function<std::chrono::steady_clock::time_point()>;

// The listener's loop: receives datagrams from `source` until it fails with
// anything but EINTR or ENOBUFS, or until a send fails. For each exec event
// reads /proc/<pid> under `root` and, with the slot's mutex held, sends it
// through the slot's sender (dropped when the slot is empty), after taking
// its room (`exec_event_bytes`) in `queued` under `caps`. An event without
// room is dropped and counted as an overflow. A failed send gives its room
// back, writes "Send error: sending on a disconnected channel" and a line
// feed to `out` and ends the loop. Each ENOBUFS adds 1 to `overflows`; a WARN
// tells the count at most once per 10 s of `clock` (the steady clock when
// empty).
void run_exec_listener(ExecDatagramSource& source, const support::HostRoot& root, const ExecEventSlot& slot,
                       std::ostream& out, std::atomic<std::uint64_t>& overflows = exec_overflow_counter(),
                       const ExecListenerClock& clock = {}, ExecQueueCount& queued = exec_queue_count(),
                       const ExecQueueCaps& caps = {});

// Opens the netlink source through `calls` and runs the loop on it; a
// source that cannot start is logged (WARN "Exec listener not started: ...")
// and ends it at once. The source unsubscribes when the loop has ended.
void run_netlink_exec_listener(NetlinkCalls& calls, const support::HostRoot& root, const ExecEventSlot& slot,
                               std::ostream& out);

// The thread body: `run_netlink_exec_listener` with the real calls, the real
// host, `process_event_sender()` and standard output. Returns when the
// listener ends.
void exec_listener_thread();

}  // namespace linux_survey::processes
