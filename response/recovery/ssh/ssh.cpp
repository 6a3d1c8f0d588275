#include "response/recovery/ssh/ssh.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libssh2.h>
#include <libssh2_sftp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platforms/linux/install/files.hpp"
#include "response/env/net.hpp"
#include "response/recovery/ssh/scp_send.h"
#include "response/recovery/ssh/ssh_copy.hpp"
#include "support/io_error.hpp"
#include "support/log.hpp"
#include "support/signals.hpp"
#include "support/text.hpp"

namespace response::recovery {

namespace ssh {

constexpr int REMOTE_FILE_MODE = 0644;
constexpr std::uint16_t DEFAULT_SSH_PORT = 22;
// Longest SCP error line kept; the rest of a longer line is dropped.
constexpr std::size_t SCP_MESSAGE_LIMIT = 1024;
// How often a connect in progress looks at the run's stop.
constexpr std::chrono::milliseconds CONNECT_STOP_CHECK{100};

// The status names of the SFTP protocol (version 3 and the drafts after it).
constexpr std::array<std::string_view, 22> SFTP_STATUS_NAMES = {
    "ok",
    "end of file",
    "no such file",
    "permission denied",
    "failure",
    "bad message",
    "no connection",
    "connection lost",
    "operation unsupported",
    "invalid handle",
    "no such path",
    "file already exists",
    "write protect",
    "no media",
    "no space on filesystem",
    "quota exceeded",
    "unknown principal",
    "lock conflict",
    "directory not empty",
    "not a directory",
    "invalid filename",
    "link loop",
};

std::string_view sftp_status_name(unsigned long status) {
    return status < SFTP_STATUS_NAMES.size() ? SFTP_STATUS_NAMES[status] : std::string_view("unknown");
}

// libssh2's global set-up, once per process; its result for every upload.
// SIGPIPE is caught (not ignored) so that a peer gone mid-upload gives EPIPE:
// libssh2 sends with MSG_NOSIGNAL only while LIBSSH2_FLAG_SIGPIPE is off,
// which is its default and stays so.
int ssh_library_ready() {
    static std::once_flag once;
    static int result = 0;
    std::call_once(once, [] {
        support::catch_sigpipe();
        result = libssh2_init(0);
    });
    return result;
}

// A failure on its way out: the script's text, and whether the connection is
// beyond a polite goodbye (then it is shut down before anything is released,
// so the releases do not each wait out the stall window).
struct SshFailure {
    std::string text;
    bool transport = false;
};

bool transport_failure(int code) {
    switch (code) {
    case LIBSSH2_ERROR_SOCKET_NONE:
    case LIBSSH2_ERROR_BANNER_RECV:
    case LIBSSH2_ERROR_BANNER_SEND:
    case LIBSSH2_ERROR_INVALID_MAC:
    case LIBSSH2_ERROR_SOCKET_SEND:
    case LIBSSH2_ERROR_TIMEOUT:
    case LIBSSH2_ERROR_DECRYPT:
    case LIBSSH2_ERROR_SOCKET_DISCONNECT:
    case LIBSSH2_ERROR_PROTO:
    case LIBSSH2_ERROR_SOCKET_TIMEOUT:
    case LIBSSH2_ERROR_SOCKET_RECV:
    case LIBSSH2_ERROR_ENCRYPT:
    case LIBSSH2_ERROR_BAD_SOCKET:
        return true;
    default:
        return false;
    }
}

// Forgets the session's last error, so the next failure reports its own
// message (a step that fails without setting one would show a stale one).
void clear_library_error(LIBSSH2_SESSION* session) { libssh2_session_set_last_error(session, 0, nullptr); }

// The library's message for a failed call, read before anything is released;
// "SSH library error <code>" when it has none.
std::string library_error_text(LIBSSH2_SESSION* session, int code) {
    char* message = nullptr;
    int length = 0;
    libssh2_session_last_error(session, &message, &length, 0);
    if (message != nullptr && length > 0) return support::utf8_lossy(std::string_view(message, length));
    return fmt::format("SSH library error {}", code);
}

// The same with the server's SFTP status when the server refused the request.
std::string sftp_error_text(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp, int code) {
    std::string text = library_error_text(session, code);
    if (code == LIBSSH2_ERROR_SFTP_PROTOCOL && sftp != nullptr) {
        const unsigned long status = libssh2_sftp_last_error(sftp);
        text += fmt::format(" (SFTP status {}: {})", status, sftp_status_name(status));
    }
    return text;
}

// A socket, closed with its owner.
using SshSocket = linux_survey::install::UniqueFd;

// The errno of a connect that was stopped by the run.
constexpr int CONNECT_STOPPED = ECANCELED;

// One TCP connection within `window`; the errno of the failure (ETIMEDOUT
// when the window passed). The socket is close-on-exec and left blocking;
// libssh2 switches it to non-blocking for the session's life.
std::expected<SshSocket, int> connect_endpoint(const env::net::Endpoint& endpoint, std::chrono::milliseconds window,
                                               const std::function<bool()>& stop) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_INET;
    if (endpoint.ip.family == env::net::IpAddress::Family::V4) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(endpoint.port);
        std::memcpy(&sa.sin_addr, endpoint.ip.bytes.data(), 4);
        std::memcpy(&storage, &sa, sizeof sa);
        length = sizeof sa;
    } else {
        family = AF_INET6;
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(endpoint.port);
        sa.sin6_scope_id = endpoint.scope_id;
        std::memcpy(&sa.sin6_addr, endpoint.ip.bytes.data(), 16);
        std::memcpy(&storage, &sa, sizeof sa);
        length = sizeof sa;
    }
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(errno);
    SshSocket socket(fd);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
        if (errno != EINPROGRESS) return std::unexpected(errno);
        const auto deadline = std::chrono::steady_clock::now() + window;
        for (;;) {
            if (stop && stop()) return std::unexpected(CONNECT_STOPPED);
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= std::chrono::milliseconds::zero()) return std::unexpected(ETIMEDOUT);
            pollfd p{fd, POLLOUT, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(std::min(left, CONNECT_STOP_CHECK).count()));
            if (ready < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(errno);
            }
            if (ready > 0) break;
        }
        int error = 0;
        socklen_t error_length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_length) != 0) return std::unexpected(errno);
        if (error != 0) return std::unexpected(error);
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(errno);
    return socket;
}

// Tries each address in order; the last failure's text when none connects.
std::expected<SshSocket, std::string> connect_any(const std::vector<env::net::Endpoint>& endpoints,
                                                  std::chrono::milliseconds window,
                                                  const std::function<bool()>& stop) {
    int last = 0;
    for (const auto& endpoint : endpoints) {
        auto socket = connect_endpoint(endpoint, window, stop);
        if (socket) return std::move(*socket);
        last = socket.error();
        if (last == CONNECT_STOPPED) return std::unexpected(std::string("interrupted"));
    }
    return std::unexpected(support::IoError::from_errno(last).display());
}

// The session over a connected socket: on release a goodbye and the free,
// then the socket closes. Channels and SFTP parts are released before it.
class SshSession {
public:
    SshSession(LIBSSH2_SESSION* session, SshSocket socket) : session_(session), socket_(std::move(socket)) {}
    SshSession(const SshSession&) = delete;
    SshSession& operator=(const SshSession&) = delete;
    ~SshSession() {
        if (handshaken_ && !broken_) libssh2_session_disconnect(session_, "upload finished");
        libssh2_session_free(session_);
    }

    LIBSSH2_SESSION* get() const { return session_; }
    int fd() const { return socket_.get(); }
    void handshaken() { handshaken_ = true; }
    // Ends the connection at once: every later library call fails fast.
    void break_off() {
        if (!broken_) ::shutdown(socket_.get(), SHUT_RDWR);
        broken_ = true;
    }
    // The failure of a library call that returned `code`.
    SshFailure failure(std::string text, int code) {
        const bool transport = transport_failure(code);
        if (transport) break_off();
        return SshFailure{std::move(text), transport};
    }
    SshFailure failure(int code) { return failure(library_error_text(session_, code), code); }

private:
    LIBSSH2_SESSION* session_;
    SshSocket socket_;  // closed after the destructor's body has freed the session
    bool handshaken_ = false;
    bool broken_ = false;
};

// The SFTP subsystem and its one open file, closed in that order.
struct SftpParts {
    LIBSSH2_SFTP* sftp = nullptr;
    LIBSSH2_SFTP_HANDLE* handle = nullptr;
    SftpParts() = default;
    SftpParts(const SftpParts&) = delete;
    SftpParts& operator=(const SftpParts&) = delete;
    ~SftpParts() {
        if (handle != nullptr) libssh2_sftp_close_handle(handle);
        if (sftp != nullptr) libssh2_sftp_shutdown(sftp);
    }
};

struct ScpChannel {
    LIBSSH2_CHANNEL* channel = nullptr;
    ScpChannel() = default;
    ScpChannel(const ScpChannel&) = delete;
    ScpChannel& operator=(const ScpChannel&) = delete;
    ~ScpChannel() {
        if (channel != nullptr) libssh2_channel_free(channel);
    }
};

class SftpWriter final : public RemoteWriter {
public:
    SftpWriter(LIBSSH2_SESSION* session, const SftpParts& parts) : session_(session), parts_(parts) {}
    [[nodiscard]] std::expected<std::size_t, WriteFailure> write(std::span<const char> data) override {
        clear_library_error(session_);
        const ssize_t n = libssh2_sftp_write(parts_.handle, data.data(), data.size());
        if (n < 0) {
            const int code = static_cast<int>(n);
            return std::unexpected(WriteFailure{code, sftp_error_text(session_, parts_.sftp, code)});
        }
        return static_cast<std::size_t>(n);
    }

private:
    LIBSSH2_SESSION* session_;
    const SftpParts& parts_;
};

class ScpWriter final : public RemoteWriter {
public:
    ScpWriter(LIBSSH2_SESSION* session, LIBSSH2_CHANNEL* channel) : session_(session), channel_(channel) {}
    [[nodiscard]] std::expected<std::size_t, WriteFailure> write(std::span<const char> data) override {
        clear_library_error(session_);
        const ssize_t n = libssh2_channel_write_ex(channel_, 0, data.data(), data.size());
        if (n < 0) {
            const int code = static_cast<int>(n);
            return std::unexpected(WriteFailure{code, library_error_text(session_, code)});
        }
        return static_cast<std::size_t>(n);
    }

private:
    LIBSSH2_SESSION* session_;
    LIBSSH2_CHANNEL* channel_;
};

// The texts that must not reach C strings or the SCP protocol line, and the
// port that `getaddrinfo` would wrap (70000 becomes 4464).
std::optional<std::string_view> refused_target(const SshTarget& target, std::string_view remote_name) {
    const auto has_nul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
    if (target.private_key && has_nul(*target.private_key)) return "private key holds a NUL byte";
    if (target.passphrase && has_nul(*target.passphrase)) return "passphrase holds a NUL byte";
    if (has_nul(remote_name)) return "remote name holds a NUL byte";
    if (has_nul(target.host)) return "host holds a NUL byte";
    if (target.protocol == SshProtocol::SCP && remote_name.find('\n') != std::string_view::npos) {
        return "remote name holds a line feed";
    }
    if (target.port && *target.port > 65535) return "invalid port value";
    return std::nullopt;
}

SshFailure copy_failure(SshSession& session, CopyFailure failure) {
    switch (failure.kind) {
    case CopyFailure::Kind::Write:
        return session.failure(std::move(failure.text), failure.code);
    case CopyFailure::Kind::Stopped:
        // Pipelined writes may be in flight: no goodbye, the run is ending.
        session.break_off();
        return SshFailure{std::move(failure.text), true};
    default:
        return SshFailure{std::move(failure.text), false};
    }
}

std::expected<std::uint64_t, SshFailure> send_sftp(SshSession& session, support::HostFile& file,
                                                   std::string_view remote_name, std::span<char> buffer,
                                                   const std::function<bool()>& stop) {
    LIBSSH2_SESSION* s = session.get();
    SftpParts parts;
    clear_library_error(s);
    parts.sftp = libssh2_sftp_init(s);
    if (parts.sftp == nullptr) return std::unexpected(session.failure(libssh2_session_last_errno(s)));
    clear_library_error(s);
    parts.handle = libssh2_sftp_open_ex(parts.sftp, remote_name.data(), static_cast<unsigned int>(remote_name.size()),
                                        LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC, REMOTE_FILE_MODE,
                                        LIBSSH2_SFTP_OPENFILE);
    if (parts.handle == nullptr) {
        const int code = libssh2_session_last_errno(s);
        return std::unexpected(session.failure(sftp_error_text(s, parts.sftp, code), code));
    }
    SftpWriter writer(s, parts);
    auto copied = copy_to_remote(file, writer, buffer, CopyOptions{SshProtocol::SFTP, std::nullopt, stop});
    if (!copied) return std::unexpected(copy_failure(session, std::move(copied.error())));
    // The server's verdict on the whole file: its answer to the close.
    clear_library_error(s);
    const int closed = libssh2_sftp_close_handle(std::exchange(parts.handle, nullptr));
    if (closed != 0) return std::unexpected(session.failure(sftp_error_text(s, parts.sftp, closed), closed));
    libssh2_sftp_shutdown(std::exchange(parts.sftp, nullptr));
    return *copied;
}

// After the data: the sender's "OK" (one zero byte) and the receiver's
// verdict, 0, or 1 or 2 with a message line; then end of file, the channel's
// close and the remote program's exit status.
std::expected<void, SshFailure> finish_scp(SshSession& session, LIBSSH2_CHANNEL* channel) {
    LIBSSH2_SESSION* s = session.get();
    clear_library_error(s);
    const ssize_t ok = libssh2_channel_write_ex(channel, 0, "", 1);
    if (ok < 0) return std::unexpected(session.failure(static_cast<int>(ok)));
    if (ok != 1) {
        std::string text = fmt::format("SCP transfer wrote the wrong number of bytes (1 vs {})", ok);
        support::log::warn(LOG_TARGET, "{}", text);
        return std::unexpected(SshFailure{std::move(text)});
    }
    char reply = 0;
    clear_library_error(s);
    const ssize_t got = libssh2_channel_read_ex(channel, 0, &reply, 1);
    if (got < 0) return std::unexpected(session.failure(static_cast<int>(got)));
    if (got == 1 && reply != 0) {
        std::string line;
        char c = 0;
        while (line.size() < SCP_MESSAGE_LIMIT && libssh2_channel_read_ex(channel, 0, &c, 1) == 1 && c != '\n') {
            line.push_back(c);
        }
        std::string text(support::trim(support::utf8_lossy(line)));
        if (text.empty()) text = fmt::format("remote scp refused the file (reply {})", static_cast<int>(reply));
        return std::unexpected(SshFailure{std::move(text)});
    }
    using Step = int (*)(LIBSSH2_CHANNEL*);
    for (const Step step : {Step{&libssh2_channel_send_eof}, Step{&libssh2_channel_wait_eof},
                            Step{&libssh2_channel_wait_closed}}) {
        clear_library_error(s);
        if (const int rc = step(channel); rc < 0) return std::unexpected(session.failure(rc));
    }
    const int status = libssh2_channel_get_exit_status(channel);
    if (status != 0) return std::unexpected(SshFailure{fmt::format("remote scp exited with status {}", status)});
    if (got == 0) return std::unexpected(SshFailure{"remote scp sent no reply"});
    return {};
}

std::expected<std::uint64_t, SshFailure> send_scp(SshSession& session, support::HostFile& file,
                                                  const std::string& remote_name, std::span<char> buffer,
                                                  const std::function<bool()>& stop) {
    LIBSSH2_SESSION* s = session.get();
    const auto size = static_cast<std::uint64_t>(file.status().st_size);
    ScpChannel scp;
    clear_library_error(s);
    scp.channel = zorv_scp_send64(s, remote_name.c_str(), REMOTE_FILE_MODE, static_cast<libssh2_int64_t>(size), 0, 0);
    if (scp.channel == nullptr) return std::unexpected(session.failure(libssh2_session_last_errno(s)));
    ScpWriter writer(s, scp.channel);
    auto copied = copy_to_remote(file, writer, buffer, CopyOptions{SshProtocol::SCP, size, stop});
    if (!copied) return std::unexpected(copy_failure(session, std::move(copied.error())));
    if (auto finished = finish_scp(session, scp.channel); !finished) return std::unexpected(finished.error());
    return size;
}

std::expected<std::uint64_t, SshFailure> upload(const SshTarget& target, support::HostFile& file,
                                                std::string_view remote_name, const UploadSettings& settings) {
    const env::net::Resolver& resolver = settings.resolver ? *settings.resolver : env::net::Resolver::system();
    const auto port = static_cast<std::uint16_t>(target.port.value_or(DEFAULT_SSH_PORT));
    auto endpoints = resolver.endpoints(target.host, port);
    if (!endpoints) return std::unexpected(SshFailure{env::net::lookup_error_text(endpoints.error())});
    if (endpoints->empty()) return std::unexpected(SshFailure{"could not resolve to any addresses"});
    const auto& stop = settings.limits.stop;
    auto socket = connect_any(*endpoints, settings.limits.connect, stop);
    if (!socket) return std::unexpected(SshFailure{std::move(socket.error())});

    if (const int rc = ssh_library_ready(); rc != 0) {
        return std::unexpected(SshFailure{fmt::format("SSH library error {}", rc)});
    }
    LIBSSH2_SESSION* raw = libssh2_session_init_ex(nullptr, nullptr, nullptr, nullptr);
    if (raw == nullptr) return std::unexpected(SshFailure{"Unable to create an SSH session"});
    SshSession session(raw, std::move(*socket));
    const auto stall = std::chrono::duration_cast<std::chrono::milliseconds>(settings.limits.stall).count();
    libssh2_session_set_timeout(raw, static_cast<long>(std::min<std::int64_t>(stall, LONG_MAX)));

    clear_library_error(raw);
    if (const int rc = libssh2_session_handshake(raw, session.fd()); rc != 0) {
        return std::unexpected(session.failure(rc));
    }
    session.handshaken();

    clear_library_error(raw);
    const std::string& user = target.username;
    int auth = 0;
    if (target.private_key) {
        const std::string& key = *target.private_key;
        auth = libssh2_userauth_publickey_frommemory(raw, user.data(), user.size(), nullptr, 0, key.data(),
                                                     key.size(),
                                                     target.passphrase ? target.passphrase->c_str() : nullptr);
    } else {
        const std::string password = target.password.value_or(std::string());
        auth = libssh2_userauth_password_ex(raw, user.data(), static_cast<unsigned int>(user.size()),
                                            password.data(), static_cast<unsigned int>(password.size()), nullptr);
    }
    if (auth != 0) return std::unexpected(session.failure(auth));

    const std::size_t buffer_bytes = settings.ssh_copy_buffer != 0 ? settings.ssh_copy_buffer : COPY_BUFFER_BYTES;
    auto buffer = std::make_unique_for_overwrite<char[]>(buffer_bytes);
    const std::span<char> span(buffer.get(), buffer_bytes);
    if (target.protocol == SshProtocol::SFTP) return send_sftp(session, file, remote_name, span, stop);
    return send_scp(session, file, std::string(remote_name), span, stop);
}

}  // namespace ssh

std::expected<void, support::BoxedError> upload_ssh(const SshTarget& target, std::string_view local_path,
                                                    std::string_view remote_name, const UploadSettings& settings) {
    support::log::debug(ssh::LOG_TARGET, "Attempting to upload {} to {}:{} via {}", local_path, target.host,
                        remote_name, protocol_text(target.protocol));
    auto file = support::open_host_file(std::string(local_path));
    if (!file) return std::unexpected(support::BoxedError(file.error()));
    if (const auto refused = ssh::refused_target(target, remote_name)) {
        return std::unexpected(support::BoxedError::message(std::string(*refused)));
    }
    auto sent = ssh::upload(target, *file, remote_name, settings);
    if (!sent) return std::unexpected(support::BoxedError::message(std::move(sent.error().text)));
    support::log::debug(ssh::LOG_TARGET, "Uploaded {} ({} bytes)", local_path, *sent);
    return {};
}

}  // namespace response::recovery
