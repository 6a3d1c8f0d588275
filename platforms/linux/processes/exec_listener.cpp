// The exec listener over the kernel's process connector.
#include "platforms/linux/processes/exec_listener.hpp"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <type_traits>
#include <utility>

#include "platforms/linux/processes.hpp"
#include "support/io_error.hpp"
#include "support/log.hpp"

namespace linux_survey::processes {

namespace {

// Turns the kernel's exec notices into `ExecEvent` values on a channel. The netlink source opens a
// socket, binds and subscribes; the loop then takes one datagram at a time, filters it down to a
// pid, reads that pid's /proc entries and sends the result through the shared slot. Room in the
// queue count is reserved before each send, and losses, whether reported by the kernel or caused
// by the caps, go into one overflow counter. The loop ends on a receive error it cannot ride out
// or on a failed send, and the source then unsubscribes.
constexpr std::string_view LISTENER_TARGET = "linux_survey::processes";

// The inode numbers the kernel gives the initial user and pid namespaces.
constexpr ino_t INITIAL_USER_NS_INODE = 0xEFFFFFFD;
constexpr ino_t INITIAL_PID_NS_INODE = 0xEFFFFFFC;

// At most one overflow line per this much time.
constexpr std::chrono::seconds OVERFLOW_REPORT_INTERVAL{10};

// Offsets inside a datagram: netlink header (16 bytes), connector header
// (id index, id value, sequence, ack, payload length, flags), process event
// (kind, cpu, timestamp, then the exec data: pid, tgid).
constexpr std::size_t CONNECTOR_ID_INDEX_AT = 16;
constexpr std::size_t CONNECTOR_ID_VALUE_AT = 20;
constexpr std::size_t EVENT_KIND_AT = 36;
// From the kind at 36, 4 bytes of kind, 4 of cpu and 8 of timestamp lead to 52; a 4-byte read
// there ends at 56, inside the 76-byte minimum.
constexpr std::size_t EXEC_PID_AT = 52;

// Copies the value in host byte order, and its type sets the field's width: a plain 0 would write
// four bytes where a 16-bit field needs two. The caller must keep `at` plus that width within N.
template <std::size_t N, class T>
void put_native(std::array<std::uint8_t, N>& out, std::size_t at, T value) {
    static_assert(std::is_integral_v<T>);
    std::memcpy(out.data() + at, &value, sizeof value);
}

// Works at any alignment. The view must hold at least `at` + 4 bytes, which `exec_event_pid`
// ensures with its size test.
std::uint32_t get_native_u32(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

std::string listener_errno_text(int code) { return support::IoError::from_errno(code).display(); }

class RealNetlinkCalls final : public NetlinkCalls {
public:
    bool in_initial_namespaces() override {
        // Always the real /proc: the namespaces are this process's own.
        auto user = support::stat_path("/proc/self/ns/user");
        auto pid = support::stat_path("/proc/self/ns/pid");
        // A failed stat counts as being outside the initial namespaces, so the listener does not
        // start on a guess.
        return user && pid && user->st_ino == INITIAL_USER_NS_INODE && pid->st_ino == INITIAL_PID_NS_INODE;
    }

    [[nodiscard]] std::expected<int, int> open_socket() override {
        int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
        if (fd < 0) return std::unexpected(errno);
        return fd;
    }

    [[nodiscard]] std::expected<void, int> set_receive_buffer(int fd, int bytes) override {
        // Root may go past net.core.rmem_max; anyone else gets at most that.
        if (::geteuid() == 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0) return {};
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0) return {};
        return std::unexpected(errno);
    }

    [[nodiscard]] std::expected<void, int> bind(int fd, std::span<const std::uint8_t> address) override {
        sockaddr_nl sa{};
        static_assert(sizeof sa == 12);
        std::memcpy(&sa, address.data(), std::min(address.size(), sizeof sa));
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return std::unexpected(errno);
        return {};
    }

    [[nodiscard]] std::expected<void, int> send(int fd, std::span<const std::uint8_t> message) override {
        while (true) {
            ssize_t n = ::send(fd, message.data(), message.size(), 0);
            if (n >= 0) {
                // A short send is an error and not a reason to send the rest, since the remainder
                // would go out as a message of its own.
                if (static_cast<std::size_t>(n) != message.size()) return std::unexpected(EMSGSIZE);
                return {};
            }
            if (errno != EINTR) return std::unexpected(errno);
        }
    }

    [[nodiscard]] std::expected<ExecDatagram, int> receive(int fd) override {
        // A longer datagram is cut to 1024 bytes; the fields `exec_event_pid` reads all end by
        // byte 56.
        char buffer[1024];
        sockaddr_nl from{};
        socklen_t from_len = sizeof from;
        ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        // EINTR is passed up here, unlike in `send`, because the listener's loop retries it.
        if (n < 0) return std::unexpected(errno);
        return ExecDatagram{std::string(buffer, static_cast<std::size_t>(n)), from.nl_pid};
    }

    void close(int fd) override { ::close(fd); }
};

// The overflow lines: the first at once, later ones at most once per
// interval, each with the count since the line before.
class OverflowReporter {
public:
    OverflowReporter(std::atomic<std::uint64_t>& counter, const ExecListenerClock& clock)
        : counter_(counter), clock_(clock) {}

    void overflowed() {
        counter_.fetch_add(1, std::memory_order_relaxed);
        ++unreported_;
        report_when_due();
    }

    // No timer drives this: it runs on an overflow and on each received datagram. With overflows
    // at 0, 3 and 7 seconds, the first logs a count of 1, and the first call at 10 seconds or
    // later logs 2.
    void report_when_due() {
        if (unreported_ == 0) return;
        const auto now = clock_ ? clock_() : std::chrono::steady_clock::now();
        // The flag lets the first line through whatever the clock reads, as `last_line_` holds no
        // real time until then.
        if (reported_ && now - last_line_ < OVERFLOW_REPORT_INTERVAL) return;
        support::log::warn(LISTENER_TARGET, "Exec events were lost: the event queue overflowed {} time(s)", unreported_);
        unreported_ = 0;
        reported_ = true;
        last_line_ = now;
    }

private:
    std::atomic<std::uint64_t>& counter_;
    const ExecListenerClock& clock_;
    std::uint64_t unreported_ = 0;
    bool reported_ = false;
    std::chrono::steady_clock::time_point last_line_{};
};

// What became of one event at the slot.
enum class SendOutcome { sent, full, failed };

}  // namespace

ExecEventSlot& process_event_sender() {
    static auto* slot = new ExecEventSlot();
    return *slot;
}

ExecQueueCount& exec_queue_count() {
    static auto* count = new ExecQueueCount();
    return *count;
}

std::atomic<std::uint64_t>& exec_overflow_counter() {
    static auto* counter = new std::atomic<std::uint64_t>(0);
    return *counter;
}

std::array<std::uint8_t, 12> netlink_bind_address(std::uint32_t port) {
    std::array<std::uint8_t, 12> out{};
    put_native(out, 0, static_cast<std::uint16_t>(AF_NETLINK));
    put_native(out, 2, std::uint16_t{0});
    put_native(out, 4, port);
    // This field is a bit mask of groups; group 1 is its lowest bit, so the number and the mask
    // are the same value here.
    put_native(out, 8, CN_IDX_PROC);
    return out;
}

// The 40 bytes are 16 of netlink header, 20 of connector header and 4 of operation, so the length
// fields below must change along with any change of payload.
std::array<std::uint8_t, 40> proc_connector_message(std::uint32_t port, std::uint32_t op) {
    std::array<std::uint8_t, 40> out{};
    // Netlink header.
    put_native(out, 0, std::uint32_t{40});
    put_native(out, 4, static_cast<std::uint16_t>(NLMSG_DONE));
    put_native(out, 6, std::uint16_t{0});
    put_native(out, 8, std::uint32_t{0});
    put_native(out, 12, port);
    // Connector header; older kernels ignore a payload of any other length than 4.
    put_native(out, 16, CN_IDX_PROC);
    put_native(out, 20, CN_VAL_PROC);
    put_native(out, 24, std::uint32_t{0});
    put_native(out, 28, std::uint32_t{0});
    put_native(out, 32, std::uint16_t{4});
    put_native(out, 34, std::uint16_t{0});
    // The operation.
    put_native(out, 36, op);
    return out;
}

std::optional<std::uint32_t> exec_event_pid(const ExecDatagram& datagram) {
    // Only the kernel sends process events; anyone with CAP_NET_ADMIN could
    // forge one from another port.
    if (datagram.sender_port != 0) return std::nullopt;
    const std::string_view bytes = datagram.bytes;
    // Must come before the field reads, which do not check the size themselves.
    if (bytes.size() < EXEC_DATAGRAM_MIN_SIZE) return std::nullopt;
    if (get_native_u32(bytes, CONNECTOR_ID_INDEX_AT) != CN_IDX_PROC || get_native_u32(bytes, CONNECTOR_ID_VALUE_AT) != CN_VAL_PROC) {
        return std::nullopt;
    }
    // Fork and exit events arrive on the same subscription and end here, before any /proc read is
    // spent on them.
    if (get_native_u32(bytes, EVENT_KIND_AT) != PROC_EVENT_EXEC) return std::nullopt;
    return get_native_u32(bytes, EXEC_PID_AT);
}

// The program runs on while it is read and may exit between two steps, so each field is read on
// its own and a failure leaves just that one absent.
ExecEvent read_exec_event(std::uint32_t pid, const support::HostRoot& root) {
    ExecEvent event;
    const std::string dir = "/proc/" + std::to_string(pid);
    if (auto stat = support::read_host_file(root.path(dir + "/stat"))) event.ppid = parse_stat_ppid(*stat);
    if (auto cmdline = support::read_host_file(root.path(dir + "/cmdline"))) {
        // Decodes the raw bytes directly because `read_process_cmdline` gives absent for an empty
        // file, while an event keeps it as "".
        event.command_line = decode_cmdline(*cmdline);
    }
    if (auto exe = read_process_exe(pid, root)) event.exe_path = std::move(*exe);
    if (auto st = support::stat_path(root.path(dir))) event.owner_uid = std::to_string(st->st_uid);
    event.pid = pid;
    event.time = support::UtcTime::now();
    return event;
}

NetlinkCalls& real_netlink_calls() {
    static auto* calls = new RealNetlinkCalls();
    return *calls;
}

std::expected<NetlinkExecSource, ExecListenerStartError> NetlinkExecSource::open(NetlinkCalls& calls) {
    if (!calls.in_initial_namespaces()) {
        return std::unexpected(ExecListenerStartError{"namespace", "not in the initial pid and user namespaces"});
    }
    auto fd = calls.open_socket();
    if (!fd) return std::unexpected(ExecListenerStartError{"socket", listener_errno_text(fd.error())});
    const auto port = static_cast<std::uint32_t>(::getpid());
    // A refused size is not fatal: the socket keeps the buffer it has and the listener still
    // starts.
    if (auto sized = calls.set_receive_buffer(*fd, EXEC_RECEIVE_BUFFER); !sized) {
        support::log::debug(LISTENER_TARGET, "Could not set the exec listener's receive buffer to {} bytes: {}",
                            EXEC_RECEIVE_BUFFER, listener_errno_text(sized.error()));
    }
    // Binding joins the multicast group, so it comes before the subscription that starts the flow
    // of events.
    if (auto bound = calls.bind(*fd, netlink_bind_address(port)); !bound) {
        calls.close(*fd);
        return std::unexpected(ExecListenerStartError{"bind", listener_errno_text(bound.error())});
    }
    if (auto sent = calls.send(*fd, proc_connector_message(port, PROC_CN_MCAST_LISTEN)); !sent) {
        // Nothing to undo: an unsubscribe that was never preceded by a
        // subscription would silence the other listeners on older kernels.
        calls.close(*fd);
        return std::unexpected(ExecListenerStartError{"subscribe", listener_errno_text(sent.error())});
    }
    // From here the source's destructor unsubscribes and closes; the failures above close by hand
    // because no source exists yet.
    return NetlinkExecSource(calls, *fd, port);
}

// Leaves -1 behind so that the moved-from source neither unsubscribes nor closes the socket its
// successor now uses; `open` relies on this when it hands over its result.
NetlinkExecSource::NetlinkExecSource(NetlinkExecSource&& other) noexcept
    : calls_(other.calls_), fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}

NetlinkExecSource::~NetlinkExecSource() {
    if (fd_ < 0) return;
    // Older kernels count listeners globally: a subscription left behind
    // keeps them sending events for nobody.
    if (auto sent = calls_->send(fd_, proc_connector_message(port_, PROC_CN_MCAST_IGNORE)); !sent) {
        support::log::debug(LISTENER_TARGET, "Could not unsubscribe the exec listener: {}", listener_errno_text(sent.error()));
    }
    calls_->close(fd_);
}

std::expected<ExecDatagram, int> NetlinkExecSource::receive() { return calls_->receive(fd_); }

void run_exec_listener(ExecDatagramSource& source, const support::HostRoot& root, const ExecEventSlot& slot,
                       std::ostream& out, std::atomic<std::uint64_t>& overflows, const ExecListenerClock& clock,
                       ExecQueueCount& queued, const ExecQueueCaps& caps) {
    OverflowReporter reporter(overflows, clock);
    while (true) {
        auto datagram = source.receive();
        if (!datagram) {
            if (datagram.error() == EINTR) continue;
            if (datagram.error() == ENOBUFS) {
                reporter.overflowed();
                // ENOBUFS reports lost events, not a broken socket, so receiving goes on.
                continue;
            }
            support::log::warn(LISTENER_TARGET, "Exec listener stopped: {}", listener_errno_text(datagram.error()));
            return;
        }
        // Releases a held-back count once its interval has passed, even when this datagram is no
        // exec event.
        reporter.report_when_due();
        const auto pid = exec_event_pid(*datagram);
        if (!pid) continue;
        ExecEvent event = read_exec_event(*pid, root);
        // Measured before the event is moved into the channel, so that a failed send gives back
        // exactly what was reserved.
        const std::uint64_t bytes = exec_event_bytes(event);
        // The /proc reads are finished by now, so the slot's mutex is held for the reservation and
        // the send but not for file access.
        const SendOutcome outcome = slot.with([&](std::optional<support::Sender<ExecEvent>>& sender) {
            // With no sender in the slot the event is dropped without taking room and without
            // counting as an overflow.
            if (!sender) return SendOutcome::sent;
            // The room is taken before the send, so the taker can never
            // give back more than was reserved.
            if (!queued.try_reserve(bytes, caps)) return SendOutcome::full;
            if (sender->send(std::move(event))) return SendOutcome::sent;
            queued.release(bytes);
            out << "Send error: sending on a disconnected channel\n";
            out.flush();
            return SendOutcome::failed;
        });
        if (outcome == SendOutcome::failed) return;
        // A full queue loses the program as a full receive buffer does.
        if (outcome == SendOutcome::full) reporter.overflowed();
    }
}

void run_netlink_exec_listener(NetlinkCalls& calls, const support::HostRoot& root, const ExecEventSlot& slot,
                               std::ostream& out) {
    auto source = NetlinkExecSource::open(calls);
    if (!source) {
        support::log::warn(LISTENER_TARGET, "Exec listener not started: {}: {}", source.error().call,
                           source.error().error);
        return;
    }
    // The source lives in this function's frame, so it unsubscribes and closes on return, after
    // the loop has ended.
    run_exec_listener(*source, root, slot, out);
}

void exec_listener_thread() {
    run_netlink_exec_listener(real_netlink_calls(), support::HostRoot::real(), process_event_sender(), std::cout);
}

}  // namespace linux_survey::processes
