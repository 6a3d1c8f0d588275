#include "agent_web/modern.hpp"

#include <curl/curl.h>
#include <openssl/ct.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

#include "agent_web/host_store.hpp"
#include "agent_web/trust_data.hpp"
#include "agent_web/url.hpp"
#include "support/signals.hpp"

namespace agent_web::modern {

namespace {

constexpr std::size_t FILE_CHUNK = 1024;
constexpr std::size_t BULK_CHUNK = 64 * 1024;
constexpr std::size_t MAX_REPLY_HEADERS = 1 << 20;
constexpr std::size_t MAX_RESERVE = 1 << 20;

// libcurl's global set-up, once, before the first client.
void global_setup() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Debian's libcurl appends every connection's TLS secrets to this path: never.
        ::unsetenv("SSLKEYLOGFILE");
        // A peer that closes mid-upload must give an error, not end the process
        // (caught, not ignored: programs the process starts get the default).
        support::catch_sigpipe();
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            std::fputs("fatal: libcurl cannot be initialised\n", stderr);
            std::abort();
        }
    });
}

bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool valid_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), is_token_char);
}

bool valid_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        const unsigned char u = static_cast<unsigned char>(c);
        return (u >= 0x21 && u <= 0x7e) || u == ' ' || u == '\t';
    });
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

void put_header(Headers& headers, std::string name, std::string value) {
    for (auto& [n, v] : headers) {
        if (n == name) {
            v = std::move(value);  // a replaced value keeps its place
            return;
        }
    }
    headers.emplace_back(std::move(name), std::move(value));
}

// ---- trust -----------------------------------------------------------------

// Parsed once and kept for the life of the process (never destroyed, so the
// certificates stay reachable until exit).
const std::vector<X509*>& anchors() {
    static const std::vector<X509*>* const certs = [] {
        auto* out_ptr = new std::vector<X509*>();
        auto& out = *out_ptr;
        auto load = [&](std::string_view pem) {
            BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
            if (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.push_back(cert);
            BIO_free(bio);
        };
        for (auto pem : trust_data::root_certificates()) load(pem);
        for (auto pem : trust_data::extra_root_certificates()) load(pem);
        return out_ptr;
    }();
    return *certs;
}

// OpenSSL has no call to add one log to a store; it loads a configuration
// file. The file is written to an anonymous memory file, never to disk.
CTLOG_STORE* new_log_store() {
    static const std::string config = [] {
        std::string names, sections;
        int index = 0;
        auto add = [&](const trust_data::CtLogEntry& log) {
            const std::string section = "log" + std::to_string(index++);
            if (!names.empty()) names += ",";
            names += section;
            sections += "[" + section + "]\ndescription = " + std::string(log.name) + "\nkey = " +
                        std::string(log.key_base64) + "\n";
        };
        for (const auto& log : trust_data::ct_logs()) add(log);
        for (const auto& log : trust_data::extra_ct_logs()) add(log);
        return "enabled_logs = " + names + "\n" + sections;
    }();
    CTLOG_STORE* store = CTLOG_STORE_new();
    if (store == nullptr) return nullptr;
    const int fd = ::memfd_create("ct-logs", MFD_CLOEXEC);
    if (fd < 0) {
        CTLOG_STORE_free(store);
        return nullptr;
    }
    std::size_t done = 0;
    while (done < config.size()) {
        const ssize_t n = ::write(fd, config.data() + done, config.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const bool loaded = done == config.size() && CTLOG_STORE_load_file(store, path.c_str()) == 1;
    ::close(fd);
    if (!loaded) {
        CTLOG_STORE_free(store);
        return nullptr;
    }
    return store;
}

// Timestamps that fail to verify fail the handshake; those from unknown logs
// are skipped; a server presenting none is accepted; some but none valid fails.
int ct_policy(const CT_POLICY_EVAL_CTX*, const STACK_OF(SCT) * scts, void*) {
    // A list OpenSSL could not parse shows up only as a CT error on the queue.
    for (unsigned long e : {ERR_peek_error(), ERR_peek_last_error()}) {
        if (e != 0 && ERR_GET_LIB(e) == ERR_LIB_CT) return 0;
    }
    const int count = scts == nullptr ? 0 : sk_SCT_num(scts);
    if (count == 0) return 1;
    bool valid = false;
    for (int i = 0; i < count; ++i) {
        switch (SCT_get_validation_status(sk_SCT_value(scts, i))) {
            case SCT_VALIDATION_STATUS_VALID: valid = true; break;
            case SCT_VALIDATION_STATUS_UNKNOWN_LOG:
            case SCT_VALIDATION_STATUS_UNKNOWN_VERSION: break;
            default: return 0;
        }
    }
    return valid ? 1 : 0;
}

CURLcode direct_ssl_ctx(CURL*, void* raw, void*) {
    SSL_CTX* ctx = static_cast<SSL_CTX*>(raw);
    // Only the built-in roots: the host's store and its variables add no trust.
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return CURLE_OUT_OF_MEMORY;
    for (X509* cert : anchors()) X509_STORE_add_cert(store, cert);
    SSL_CTX_set_cert_store(ctx, store);
    CTLOG_STORE* logs = new_log_store();
    if (logs == nullptr) return CURLE_SSL_CERTPROBLEM;
    SSL_CTX_set0_ctlog_store(ctx, logs);  // the context owns it now
    if (SSL_CTX_set_ct_validation_callback(ctx, ct_policy, nullptr) != 1) return CURLE_SSL_CERTPROBLEM;
    return CURLE_OK;
}

CURLcode proxied_ssl_ctx(CURL*, void* raw, void*) {
    SSL_CTX* ctx = static_cast<SSL_CTX*>(raw);
    // The host's store: OpenSSL's default file and directory (or what
    // SSL_CERT_FILE and SSL_CERT_DIR name), and where the defaults hold
    // nothing, the paths other distributions keep theirs at.
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return CURLE_OUT_OF_MEMORY;
    SSL_CTX_set_cert_store(ctx, store);
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) return CURLE_SSL_CACERT_BADFILE;
    try {
        host_store::add_fallback_if_needed(store, support::HostRoot::real());
    } catch (const std::bad_alloc&) {
        return CURLE_OUT_OF_MEMORY;
    }
    return CURLE_OK;
}

// ---- one transfer ------------------------------------------------------------

struct Transfer {
    std::uint64_t cap = 0;
    std::string body;
    std::size_t header_bytes = 0;
    std::optional<std::string> abort_reason;
    // Request body.
    std::string_view buffer;
    std::size_t offset = 0;
    BodySource* source = nullptr;
    std::optional<std::uint64_t> declared;  // streamed body with a given length
    std::uint64_t sent = 0;
    const std::function<bool()>* stop = nullptr;
};

std::string too_large(std::uint64_t cap) { return "reply body larger than " + std::to_string(cap) + " bytes"; }

size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (t->body.size() + n > t->cap) {
        t->abort_reason = too_large(t->cap);
        return 0;
    }
    try {
        t->body.append(data, n);
    } catch (const std::bad_alloc&) {
        t->abort_reason = "out of memory for the reply body";
        return 0;
    }
    return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    t->header_bytes += n;
    if (t->header_bytes > MAX_REPLY_HEADERS) {
        t->abort_reason = "reply headers larger than " + std::to_string(MAX_REPLY_HEADERS) + " bytes";
        return 0;
    }
    const std::string_view line(data, n);
    constexpr std::string_view key = "content-length:";
    if (line.size() > key.size() && lower_ascii(line.substr(0, key.size())) == key) {
        std::string_view v = line.substr(key.size());
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        std::uint64_t length = 0;
        bool digits = false;
        for (char c : v) {
            if (c < '0' || c > '9') break;
            digits = true;
            length = length > (UINT64_MAX - 9) / 10 ? UINT64_MAX : length * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (digits) {
            if (length > t->cap) {
                t->abort_reason = too_large(t->cap);
                return 0;
            }
            try {
                t->body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(length, MAX_RESERVE)));
            } catch (const std::bad_alloc&) {
            }
        }
    }
    return n;
}

size_t on_read(char* out, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t room = size * count;
    if (t->source == nullptr) {
        const std::size_t n = std::min(room, t->buffer.size() - t->offset);
        std::copy_n(t->buffer.data() + t->offset, n, out);
        t->offset += n;
        return n;
    }
    if (!t->declared) {
        // A chunked body: one read, one chunk.
        auto got = t->source->read(std::span<char>(out, std::min(room, FILE_CHUNK)));
        if (!got) {
            t->abort_reason = "cannot read the request body: " + got.error().display();
            return CURL_READFUNC_ABORT;
        }
        t->sent += *got;
        return *got;
    }
    // A body of known length: fill libcurl's buffer from successive reads, so
    // small reads do not become small sends.
    std::size_t filled = 0;
    while (filled < room) {
        const std::uint64_t left = *t->declared - t->sent;
        if (left == 0) break;
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(room - filled, left));
        auto got = t->source->read_bulk(std::span<char>(out + filled, want));
        if (!got) {
            t->abort_reason = "cannot read the request body: " + got.error().display();
            return CURL_READFUNC_ABORT;
        }
        if (*got == 0) {
            t->abort_reason = "request body ended before its content-length";
            return CURL_READFUNC_ABORT;
        }
        const std::size_t n = std::min(*got, want);
        filled += n;
        t->sent += n;
    }
    return filled;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->stop != nullptr && *t->stop && (*t->stop)()) {
        t->abort_reason = "interrupted";
        return 1;
    }
    return 0;
}

std::mutex test_connect_mutex;
std::optional<std::uint16_t> test_connect_port;

class FileBody final : public BodySource {
public:
    explicit FileBody(support::HostFile file) : file_(std::move(file)) {}
    std::expected<std::size_t, support::IoError> read(std::span<char> buffer) override {
        return file_.read_some(buffer.first(std::min(buffer.size(), FILE_CHUNK)));
    }
    std::expected<std::size_t, support::IoError> read_bulk(std::span<char> buffer) override {
        return file_.read_some(buffer.first(std::min(buffer.size(), BULK_CHUNK)));
    }

private:
    support::HostFile file_;
};

}  // namespace

// The proxied route: its own copy of what it needs of the setting, so that
// clearing the stored setting leaves it working.
struct ProxyRoute {
    std::string url;
    long port = 80;
    std::optional<std::string> user;
    std::string password;
};

struct WebClient::Impl {
    CURL* easy = nullptr;
    Headers pending;
    std::optional<proxy_info::ProxyInfo> proxy;
    std::optional<ProxyRoute> route;
    ClientKind kind = ClientKind::Direct;
    Limits limits;
    bool host_store = false;
    curl_slist* connect_to = nullptr;

    Impl() {
        global_setup();
        easy = curl_easy_init();
        if (easy == nullptr) {
            std::fputs("fatal: cannot create an HTTP client\n", stderr);
            std::abort();
        }
        std::lock_guard lock(test_connect_mutex);
        if (test_connect_port) {
            const std::string rule = "::127.0.0.1:" + std::to_string(*test_connect_port);
            connect_to = curl_slist_append(nullptr, rule.c_str());
            if (connect_to == nullptr) {
                std::fputs("fatal: cannot create an HTTP client\n", stderr);
                std::abort();
            }
        }
    }
    ~Impl() {
        if (easy != nullptr) curl_easy_cleanup(easy);
        curl_slist_free_all(connect_to);
    }

    std::expected<Reply, WebError> perform(Request& request);

    // Swaps in a new handle: the old one takes its connection cache (and
    // libcurl's socket pair) along. False, with the old handle kept, when
    // none can be made.
    bool fresh_handle() {
        CURL* fresh = curl_easy_init();
        if (fresh == nullptr) return false;
        curl_easy_cleanup(easy);
        easy = fresh;
        return true;
    }
};

std::expected<Reply, WebError> WebClient::Impl::perform(Request& request) {
    // A request refused here fails before anything is sent and leaves the pending
    // headers in place. libcurl takes the URL as a C string: one holding a NUL byte
    // would be sent cut short.
    if (request.url.find('\0') != std::string::npos) return std::unexpected(WebError::get("URL holds a NUL byte"));
    const auto url = parse_url(request.url);
    if (!url || !url->host || url->host->empty()) {
        return std::unexpected(WebError::get("invalid request URL: " + request.url));
    }
    if (url->scheme != "http" && url->scheme != "https") {
        return std::unexpected(WebError::get("unsupported URL scheme: " + url->scheme));
    }
    for (const auto& [name, value] : request.headers) {
        if (!valid_name(name) || !valid_value(value)) return std::unexpected(WebError::header());
    }
    const std::string target = escape_userinfo_at_signs(request.url);

    Headers headers = std::exchange(pending, {});
    for (auto& [name, value] : request.headers) put_header(headers, lower_ascii(name), std::move(value));

    Transfer t;
    t.cap = limits.max_reply_body;
    t.stop = &limits.stop;
    std::optional<std::uint64_t> pending_length;
    std::erase_if(headers, [&](const auto& h) {
        if (h.first != "content-length") return false;
        std::uint64_t v = 0;
        bool ok = !h.second.empty();
        for (char c : h.second) {
            if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) {
                ok = false;
                break;
            }
            v = v * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (ok) pending_length = v;
        return true;  // libcurl frames the body itself
    });

    char errors[CURL_ERROR_SIZE] = {0};
    curl_easy_reset(easy);  // keeps the connection cache
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errors);
    curl_easy_setopt(easy, CURLOPT_URL, target.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, 90L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count() * 1000));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall.count()));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(easy, CURLOPT_READDATA, &t);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    if (request.path_as_is) curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    if (connect_to != nullptr) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to);
    if (limits.stop) {
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
    }
    // Pending headers only: no Accept, Expect, default Content-Type or User-Agent of libcurl's own.
    curl_slist* list = nullptr;
    curl_slist* proxy_list = nullptr;
    auto append = [&](curl_slist*& l, const std::string& line) {
        if (curl_slist* n = curl_slist_append(l, line.c_str())) l = n;
    };
    bool has_accept = false, has_expect = false, has_type = false;
    for (const auto& [name, value] : headers) {
        has_accept = has_accept || name == "accept";
        has_expect = has_expect || name == "expect";
        has_type = has_type || name == "content-type";
        append(list, value.empty() ? name + ";" : name + ": " + value);
    }
    if (!has_accept) append(list, "Accept:");
    if (!has_expect) append(list, "Expect:");
    if (!has_type && request.method == Method::Post) append(list, "Content-Type:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);

    if (kind == ClientKind::Direct) {
        curl_easy_setopt(easy, CURLOPT_PROXY, "");  // proxy variables are ignored
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, host_store ? proxied_ssl_ctx : direct_ssl_ctx);
    } else {
        curl_easy_setopt(easy, CURLOPT_PROXY, route->url.c_str());
        curl_easy_setopt(easy, CURLOPT_PROXYPORT, route->port);
        curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
        curl_easy_setopt(easy, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
        curl_easy_setopt(easy, CURLOPT_HTTPPROXYTUNNEL, url->scheme == "https" ? 1L : 0L);
        if (route->user) {
            curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
            curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, route->user->c_str());
            curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, route->password.c_str());
        }
        append(proxy_list, "Proxy-Connection:");
        curl_easy_setopt(easy, CURLOPT_PROXYHEADER, proxy_list);
        curl_easy_setopt(easy, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(easy, CURLOPT_SSL_ENABLE_ALPN, 0L);
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, proxied_ssl_ctx);
    }

    // Method and body. A body in memory, owned or borrowed, is read in place.
    std::optional<std::string_view> buffer;
    if (const auto* owned = std::get_if<std::string>(&request.body)) buffer = *owned;
    if (const auto* borrowed = std::get_if<BorrowedBody>(&request.body)) buffer = borrowed->bytes;
    std::shared_ptr<BodySource> source;
    if (auto* s = std::get_if<std::shared_ptr<BodySource>>(&request.body)) source = *s;
    if (buffer) t.buffer = *buffer;
    if (source) {
        t.source = source.get();
        t.declared = pending_length;
    }
    const curl_off_t body_size =
        buffer ? static_cast<curl_off_t>(buffer->size())
        : (source && pending_length) ? static_cast<curl_off_t>(*pending_length)
        : source ? -1
                 : 0;
    switch (request.method) {
        case Method::Get:
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
            break;
        case Method::Put:
            curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, body_size);
            break;
        case Method::Post:
            curl_easy_setopt(easy, CURLOPT_POST, 1L);
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, body_size);
            break;
    }

    const CURLcode rc = curl_easy_perform(easy);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(easy, CURLOPT_PROXYHEADER, nullptr);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    curl_slist_free_all(list);
    curl_slist_free_all(proxy_list);
    if (rc != CURLE_OK) {
        std::string reason = t.abort_reason ? *t.abort_reason : errors[0] != '\0' ? std::string(errors)
                                                                                  : curl_easy_strerror(rc);
        return std::unexpected(WebError::get(std::move(reason)));
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return Reply{static_cast<std::uint16_t>(status), std::move(t.body)};
}

WebClient::WebClient() : impl_(std::make_unique<Impl>()) {}
WebClient::~WebClient() = default;
WebClient::WebClient(WebClient&&) noexcept = default;
WebClient& WebClient::operator=(WebClient&&) noexcept = default;

std::expected<void, WebError> WebClient::add_header(std::string_view name, std::string_view value) {
    if (!valid_name(name) || !valid_value(value)) return std::unexpected(WebError::header());
    put_header(impl_->pending, lower_ascii(name), std::string(value));
    return {};
}

std::expected<void, WebError> WebClient::add_dudiz_hash_header(std::string_view value) {
    return add_header("dudizHash", value);
}

std::expected<void, WebError> WebClient::set_proxy(const proxy_info::ProxyInfo& proxy) {
    std::string address = "http://";
    address += proxy.host;
    if (proxy.port) address += ':' + std::to_string(*proxy.port);
    const auto parsed = parse_url(address);
    if (proxy.host.empty() || !parsed || !parsed->host || parsed->host->empty() || !parsed->rest.empty()) {
        return std::unexpected(WebError::proxy());
    }
    // libcurl takes the credentials as C strings: a NUL byte would cut them short.
    const auto holds_nul = [](const std::optional<std::string>& text) {
        return text && text->find('\0') != std::string::npos;
    };
    if (holds_nul(proxy.user) || holds_nul(proxy.password)) return std::unexpected(WebError::proxy());
    // A fresh connection cache for the new route; the pending headers stay.
    if (!impl_->fresh_handle()) {
        return std::unexpected(WebError::io(support::IoError::custom(support::IoErrorKind::OutOfMemory,
                                                                     "cannot set up the proxy connector")));
    }
    impl_->proxy = proxy;
    impl_->route = ProxyRoute{address, static_cast<long>(proxy.port.value_or(80)), proxy.user,
                              proxy.password.value_or(std::string())};
    impl_->kind = ClientKind::Proxied;
    return {};
}

void WebClient::clear_proxy_setting() { impl_->proxy.reset(); }

void WebClient::use_host_store() { impl_->host_store = true; }

void WebClient::close_connections() { (void)impl_->fresh_handle(); }

std::expected<Reply, WebError> WebClient::get(std::string_view url) {
    Request r{Method::Get, std::string(url), {}, std::monostate{}};
    return impl_->perform(r);
}

std::expected<Reply, WebError> WebClient::put(std::string_view url, std::string body) {
    Request r{Method::Put, std::string(url), {}, std::move(body)};
    return impl_->perform(r);
}

std::expected<Reply, WebError> WebClient::post(std::string_view url, std::string body) {
    Request r{Method::Post, std::string(url), {}, std::move(body)};
    return impl_->perform(r);
}

std::expected<Reply, WebError> WebClient::post_empty(std::string_view url) {
    Request r{Method::Post, std::string(url), {}, std::string()};
    return impl_->perform(r);
}

std::expected<Reply, WebError> WebClient::send(Request request) { return impl_->perform(request); }

std::shared_ptr<BodySource> WebClient::file_body(support::HostFile file) {
    return std::make_shared<FileBody>(std::move(file));
}

ClientKind WebClient::kind() const { return impl_->kind; }
const std::optional<proxy_info::ProxyInfo>& WebClient::proxy() const { return impl_->proxy; }
const Headers& WebClient::pending_headers() const { return impl_->pending; }
void WebClient::set_limits(const Limits& limits) { impl_->limits = limits; }

void set_test_connect_to(std::optional<std::uint16_t> port) {
    std::lock_guard lock(test_connect_mutex);
    test_connect_port = port;
}

}  // namespace agent_web::modern
