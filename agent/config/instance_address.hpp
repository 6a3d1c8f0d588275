#pragma once
// The server address from what an administrator types: a short instance name,
// a host, or a full address. Applied at every start to the configured address.
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace agent::config {

// The DNS domain under which server instances are reachable by short name:
// appended with its leading dot, tested for without it.
inline constexpr std::string_view MAKER_DOMAIN_SUFFIX = ".zorv.quelnor.example";
inline constexpr std::string_view MAKER_DOMAIN = MAKER_DOMAIN_SUFFIX.substr(1);

// Why a host name gave no addresses.
enum class LookupFailure {
    NotKnown,          // the name definitely has no address
    TemporaryFailure,  // the resolver could not tell (DNS down, out of memory, ...)
};

// Addresses of a host (as numeric texts) for a service port, or why there are
// none. An empty list counts as "not known".
using HostLookup = std::expected<std::vector<std::string>, LookupFailure>;
// host (IPv6 without brackets), port.
using HostResolver = std::function<HostLookup(const std::string& host, const std::string& port)>;

// The class of a getaddrinfo failure: EAI_NONAME and EAI_NODATA are "not
// known"; every other code (EAI_AGAIN, EAI_FAIL, EAI_SYSTEM, EAI_MEMORY, ...)
// a temporary failure.
LookupFailure lookup_failure_of(int getaddrinfo_code);

// The system resolver (getaddrinfo).
const HostResolver& system_resolver();

// The normalised server address: a text without scheme is read with "https://"
// in front; a text that is no URL, or has no host, comes back unchanged. A
// resolvable host gives scheme://host:port; a host the resolver does not know
// gets the maker's domain appended, unless it already ends with it (then the
// text comes back unchanged); a temporary resolver failure leaves the text
// unchanged. The port is the explicit one, or 443 when none is given or it is
// the scheme's default; path, query and fragment are dropped. Never fails.
std::string url_from_cname(std::string_view text, const HostResolver& resolver = system_resolver());

}  // namespace agent::config
