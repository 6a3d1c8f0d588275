#pragma once
// The agent's one HTTP client (libcurl underneath).
//
// Headers are handed over one by one before a request; the next request
// carries all of them and then forgets them. Every call blocks until the whole
// reply body is in memory and gives back (status, body); no status is judged
// here and redirects are not followed.
//
// Direct route: TLS against the roots built into the program, with
// Certificate Transparency, ALPN "h2" then "http/1.1". Proxied route: every
// request through one HTTP proxy (CONNECT tunnel for https:, absolute form for
// http:), Basic proxy credentials, TLS in the tunnel against the host's store.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent_web/proxy_info.hpp"
#include "agent_web/web_error.hpp"
#include "support/host.hpp"

namespace agent_web::modern {

struct Reply {
    std::uint16_t status = 0;
    std::string body;
    // A status of 200-299.
    bool is_success() const { return status >= 200 && status <= 299; }
};

// Bounds that keep a silent or hostile peer from hanging or exhausting the agent.
struct Limits {
    std::chrono::seconds connect{300};  // TCP, tunnel and TLS set-up
    std::chrono::seconds stall{300};    // no byte moving either way
    std::uint64_t max_reply_body = 256ull << 20;
    // Asked at least once a second while a transfer runs (from the calling
    // thread); true ends the transfer with the reason "interrupted".
    std::function<bool()> stop;
};

// A streamed request body.
class BodySource {
public:
    virtual ~BodySource() = default;
    // Fills `buffer`; 0 at the end. A failure aborts the request. For a chunked
    // body each read is one chunk.
    [[nodiscard]] virtual std::expected<std::size_t, support::IoError> read(std::span<char> buffer) = 0;
    // The same, for a body of known length, where the size of a read shows
    // nowhere on the wire: a source may fill more of `buffer` at once here.
    [[nodiscard]] virtual std::expected<std::size_t, support::IoError> read_bulk(std::span<char> buffer) {
        return read(buffer);
    }
};

enum class Method { Get, Put, Post };

using Headers = std::vector<std::pair<std::string, std::string>>;

// A request body in memory that the client does not own: the bytes are read
// where they are and must stay alive until the call returns. One large upload
// tried on several addresses is held once, not copied per attempt.
struct BorrowedBody {
    std::string_view bytes;
};

struct Request {
    Method method = Method::Get;
    std::string url;
    // Sent after the pending headers; a name given twice keeps the later value.
    // Checked like `add_header`: an invalid name or value gives `Header`.
    Headers headers;
    std::variant<std::monostate, std::string, BorrowedBody, std::shared_ptr<BodySource>> body;
    // The URL's path goes on the wire exactly as written: "." and ".."
    // segments are not resolved away.
    bool path_as_is = false;
};

enum class ClientKind { Direct, Proxied };

class WebClient {
public:
    // A direct client with no pending headers and no proxy.
    WebClient();
    ~WebClient();
    WebClient(WebClient&&) noexcept;
    WebClient& operator=(WebClient&&) noexcept;
    WebClient(const WebClient&) = delete;
    WebClient& operator=(const WebClient&) = delete;

    // One pending header; names compare without case and go on the wire in
    // lower case. An invalid name or value gives `Header` and changes nothing.
    [[nodiscard]] std::expected<void, WebError> add_header(std::string_view name, std::string_view value);
    [[nodiscard]] std::expected<void, WebError> add_dudiz_hash_header(std::string_view value);

    // Routes every later request through the proxy; keeps the pending headers. A host that
    // is no URL host, or a NUL byte in any part, gives `Proxy` and keeps the route.
    [[nodiscard]] std::expected<void, WebError> set_proxy(const proxy_info::ProxyInfo& proxy);
    // Forgets the stored proxy setting and nothing else: a proxied client keeps
    // its route (address and credentials have their own copy there).
    void clear_proxy_setting();
    // The direct route trusts the host's root store (OpenSSL's default file and
    // directory, SSL_CERT_FILE and SSL_CERT_DIR included, and where those hold
    // nothing the common distribution paths of host_store.hpp) instead of the
    // built-in roots, with no Certificate Transparency check.
    void use_host_store();
    // Closes the connections kept for reuse and frees the descriptors of the
    // transfer engine (libcurl keeps a socket pair per handle): an idle client
    // then holds no descriptor. The next request connects anew; pending
    // headers, limits, route and trust stay.
    void close_connections();

    // A URL that holds a NUL byte ("URL holds a NUL byte") or is no http: or https: URL with
    // a host gives `Get` before anything is sent, and the pending headers stay.
    [[nodiscard]] std::expected<Reply, WebError> get(std::string_view url);
    [[nodiscard]] std::expected<Reply, WebError> put(std::string_view url, std::string body);
    [[nodiscard]] std::expected<Reply, WebError> post(std::string_view url, std::string body);
    [[nodiscard]] std::expected<Reply, WebError> post_empty(std::string_view url);
    // A request the caller built; takes in and empties the pending headers like the four above.
    // A request header that `add_header` would refuse gives `Header`; nothing is sent and the
    // pending headers stay, as for a URL that is refused.
    [[nodiscard]] std::expected<Reply, WebError> send(Request request);

    // A body that streams an open file. Without a pending "content-length" it
    // is chunked, one chunk per read of at most 1024 bytes. With one, the client
    // fills each of libcurl's buffers from reads of up to 64 KiB and sends
    // exactly that many bytes (1024-byte reads cost about a third of the
    // upload rate against a fast peer).
    static std::shared_ptr<BodySource> file_body(support::HostFile file);

    ClientKind kind() const;
    const std::optional<proxy_info::ProxyInfo>& proxy() const;
    const Headers& pending_headers() const;
    void set_limits(const Limits& limits);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Tests only: every `WebClient` made after this call connects to
// 127.0.0.1:<port>, whatever host and port its URLs name (libcurl's
// connect-to); the Host header and the certificate name stay the URL's.
// Nothing clears it but a call with no port. Configuration, command line and
// scripts cannot reach it.
void set_test_connect_to(std::optional<std::uint16_t> port);

}  // namespace agent_web::modern
