#include "agent/config/instance_address.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <memory>

#include "agent_web/url.hpp"

namespace agent::config {

namespace {

constexpr std::uint16_t FALLBACK_PORT = 443;
// The service the resolver is asked for alongside the host.
constexpr std::string_view LOOKUP_PORT = "1";

HostLookup resolve_with_getaddrinfo(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The port must be digits, so no service name is looked up; the stream type above keeps an
    // address from being listed once per socket type.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) return std::unexpected(lookup_failure_of(rc));
    // Taken over only after success, when there is a list to free; it then covers each return
    // below.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, &::freeaddrinfo);
    std::vector<std::string> addresses;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        char buf[INET6_ADDRSTRLEN] = {};
        const void* address = nullptr;
        if (a->ai_family == AF_INET) {
            address = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
        } else if (a->ai_family == AF_INET6) {
            address = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
        }
        if (address != nullptr && ::inet_ntop(a->ai_family, address, buf, sizeof buf) != nullptr) {
            addresses.emplace_back(buf);
        }
    }
    // A successful lookup can still end here, when no entry was an IPv4 or IPv6 address.
    if (addresses.empty()) return std::unexpected(LookupFailure::NotKnown);
    return addresses;
}

}  // namespace

LookupFailure lookup_failure_of(int getaddrinfo_code) {
    switch (getaddrinfo_code) {
        case EAI_NONAME:
#ifdef EAI_NODATA
        case EAI_NODATA:
#endif
            return LookupFailure::NotKnown;
        default: return LookupFailure::TemporaryFailure;
    }
}

const HostResolver& system_resolver() {
    static const HostResolver resolver = resolve_with_getaddrinfo;
    return resolver;
}

std::string url_from_cname(std::string_view text, const HostResolver& resolver) {
    const auto url = agent_web::parse_url_checked(text);
    if (!url) {
        // "https://" gives every text a scheme, so this goes one level deep.
        if (url.error() != agent_web::UrlError::NoScheme) return std::string(text);
        return url_from_cname("https://" + std::string(text), resolver);
    }
    if (!url->host || url->host->empty()) return std::string(text);
    const std::string& host = *url->host;
    const std::string port = std::to_string(url->port.value_or(FALLBACK_PORT));
    const auto lookup = resolver(*url->bare_host(), std::string(LOOKUP_PORT));
    if (lookup && !lookup->empty()) return url->scheme + "://" + host + ":" + port;
    // An outage proves nothing about the name; extending it here would turn a valid host into a
    // wrong one.
    if (!lookup && lookup.error() == LookupFailure::TemporaryFailure) return std::string(text);
    if (host.ends_with(MAKER_DOMAIN)) return std::string(text);
    return url->scheme + "://" + host + std::string(MAKER_DOMAIN_SUFFIX) + ":" + port;
}

}  // namespace agent::config
