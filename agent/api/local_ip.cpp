/*
 * Finds the local address used to reach a server in two steps: the host is resolved to a numeric
 * address, and that address is handed to `ip route get`, whose output names the source. Both entry
 * points first reduce a URL to its host. The result goes into the caller's HostInfo, which is
 * written only after both steps succeed.
 */
#include "agent/api/local_ip.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agent_web/url.hpp"
#include "support/command.hpp"
#include "support/text.hpp"

namespace agent::api {

namespace {

// The host of a URL (IPv6 bracketed), else the text itself.
std::string host_text(std::string_view text) {
    if (auto url = agent_web::parse_url(text); url && url->host && !url->host->empty()) return *url->host;
    return std::string(text);
}

std::expected<std::string, support::BoxedError> resolve_first(const std::string& host) {
    std::string bare = host;
    // The resolver takes IPv6 literals without URL brackets: `[::1]` becomes `::1`.
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // One socket type keeps the resolver from listing the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(bare.c_str(), "0", &hints, &found);
    if (rc != 0) {
        // EAI_SYSTEM means the real cause is in errno, so it is read before other calls can change
        // it.
        std::string text = rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : std::string(::gai_strerror(rc));
        return std::unexpected(support::BoxedError::message(std::move(text)));
    }
    // Taken only after success, when `found` holds a list to free.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, &::freeaddrinfo);
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        char buf[INET6_ADDRSTRLEN] = {};
        if (a->ai_family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
            if (::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf) != nullptr) return std::string(buf);
        } else if (a->ai_family == AF_INET6) {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
            if (::inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf) != nullptr) return std::string(buf);
        }
        break;  // only the first address counts
    }
    return std::unexpected(support::BoxedError::message("Cannot resolve IP for " + host));
}

std::expected<std::string, support::BoxedError> route_source(const std::string& address,
                                                             const support::HostRoot& root) {
    auto output = support::run_command({"ip", "route", "get", address}, root);
    if (!output) return std::unexpected(support::BoxedError(output.error()));
    auto text = support::utf8_text(std::move(output->out));
    if (!text) return std::unexpected(support::BoxedError(text.error()));
    const auto words = support::split_whitespace(*text);
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i] != "src") continue;
        if (i + 1 < words.size()) return std::string(words[i + 1]);
        break;
    }
    return std::unexpected(support::BoxedError::message("Could not get route information"));
}

}  // namespace

std::expected<void, support::BoxedError> local_ip_for_host(std::string_view host, agent_types::HostInfo& info,
                                                           const support::HostRoot& root) {
    // Cleared first, so an early return cannot leave an address from a previous call.
    info.ip.reset();
    const std::string text = host_text(host);
    auto address = resolve_first(text);
    if (!address) return std::unexpected(address.error());
    auto source = route_source(*address, root);
    if (!source) return std::unexpected(source.error());
    info.ip = std::move(*source);
    return {};
}

// The result is nodiscard, hence the cast to void; callers see failure only through `info.ip`.
void local_ip_for_url(std::string_view url, agent_types::HostInfo& info, const support::HostRoot& root) {
    (void)local_ip_for_host(host_text(url), info, root);
}

}  // namespace agent::api
