#pragma once
// The local address by which this host reaches a server: the system resolver
// for the server's address, then `ip route get` for the source address.
#include <expected>
#include <string_view>

#include "agent_types/host_info.hpp"
#include "support/error.hpp"
#include "support/host.hpp"

namespace agent::api {

// Sets `info.ip` to the local address that routes to `host` (a name, an IPv4
// address, a bracketed IPv6 address, or a URL whose host is taken). Any
// failure leaves `info.ip` absent and is returned: the resolver's own text,
// "Cannot resolve IP for <host>", the command's failure, a text-decoding
// error, or "Could not get route information".
[[nodiscard]] std::expected<void, support::BoxedError> local_ip_for_host(
    std::string_view host, agent_types::HostInfo& info, const support::HostRoot& root = support::HostRoot::real());

// The same for the host of a URL (or the whole text when it has none); the
// failure is dropped and only shows as an absent `info.ip`.
void local_ip_for_url(std::string_view url, agent_types::HostInfo& info,
                      const support::HostRoot& root = support::HostRoot::real());

}  // namespace agent::api
