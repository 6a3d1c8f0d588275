#pragma once
// `zorv.net`: the server's API host name and its first label, a fixed list of
// API addresses, the API host's IPv6 addresses, the configured proxy, and
// name lookups for scripts.
//
// Lookups go through a `Resolver`, the two system calls behind them
// (getaddrinfo, getnameinfo) and nothing more, so that what `resolve_name`
// decides (address literals, zero bytes, the fallback to the parsed address,
// the filters and the texts) is tested with scripted answers. A state's
// resolver is `HostAccess::resolver`; null means the system's.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "response/api_builder.hpp"

namespace response::env::net {

// An IPv4 or IPv6 address, bytes in network order.
struct IpAddress {
    enum class Family { V4, V6 };
    Family family = Family::V4;
    std::array<std::uint8_t, 16> bytes{};  // V4 uses the first four

    static IpAddress v4(std::array<std::uint8_t, 4> b);
    static IpAddress v6(const std::array<std::uint8_t, 16>& b);
    friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// The address's text: IPv4 dotted; IPv6 compressed (RFC 5952), where only an
// IPv4-mapped address keeps a dotted tail ("::ffff:192.0.2.1"); "::102:304"
// stays hex, unlike glibc's inet_ntop.
std::string address_text(const IpAddress& address);

// The address a text reads as: the whole text, length-counted, through
// inet_pton (IPv4 dotted, then IPv6). A zero byte anywhere reads as none.
std::optional<IpAddress> parse_address(std::string_view text);

// An address and a TCP port, as a connection takes them.
struct Endpoint {
    IpAddress ip;
    std::uint16_t port = 0;
    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// The system calls a lookup makes. Failures are glibc's EAI_ codes.
class Resolver {
public:
    virtual ~Resolver() = default;
    // getaddrinfo(name, "0", stream sockets): every IPv4 and IPv6 address in
    // the order given. `name` holds no zero byte.
    [[nodiscard]] virtual std::expected<std::vector<IpAddress>, int> addresses(const std::string& name) const = 0;
    // getnameinfo(address, NI_NUMERICSERV) into a 1024-byte host buffer: a
    // host name, or the numeric text when the system finds none.
    [[nodiscard]] virtual std::expected<std::string, int> host_name(const IpAddress& address) const = 0;
    // getaddrinfo(host, port in decimal, stream sockets, AI_NUMERICSERV):
    // every IPv4 and IPv6 address with the port, in the order given; an
    // address literal gives itself without a query. `host` holds no zero byte.
    // The connections of recovery uploads take this list.
    [[nodiscard]] virtual std::expected<std::vector<Endpoint>, int> endpoints(const std::string& host,
                                                                              std::uint16_t port) const;

    // The system's resolver.
    static const Resolver& system();
};

// The text of a lookup's failure code (gai_strerror's, "Name or service not known").
std::string lookup_error_text(int code);

// One entry of a lookup.
struct ResolvedName {
    struct Address {
        IpAddress ip;
        friend bool operator==(const Address&, const Address&) = default;
    };
    struct HostName {
        std::string text;
        friend bool operator==(const HostName&, const HostName&) = default;
    };
    std::variant<Address, HostName> value;
    friend bool operator==(const ResolvedName&, const ResolvedName&) = default;
};

// The entries for `name`; never fails (a failed lookup gives none).
//  - a name with a zero byte gives none: the system calls would see a
//    shorter name;
//  - an address literal is reverse-resolved: the answer (name or numeric
//    text) is the one `HostName`; only when that fails or is not UTF-8 is the
//    one entry the parsed `Address`;
//  - the empty name gives none without a query;
//  - any other name gives its addresses in the resolver's order.
std::vector<ResolvedName> resolve_name(const Resolver& resolver, std::string_view name);

// Which entries a lookup function keeps.
enum class Keep { All, V4, V6 };
// The texts of the kept entries, in order: a host name as it is, an address
// as `address_text`. The filtered forms keep only addresses of their family.
std::vector<std::string> entry_texts(const std::vector<ResolvedName>& names, Keep keep);

// The placeholder list `zorv.net.api_ipv4` answers: six addresses from the
// ranges reserved for documentation (RFC 5737), since the service's own
// addresses are not known here.
inline constexpr std::array<std::string_view, 6> API_IPV4_ADDRESSES = {
    "192.0.2.10", "192.0.2.11", "198.51.100.10", "198.51.100.11", "203.0.113.10", "203.0.113.11",
};

// Registration group: the sub-table `zorv.net`.
void net_group(Registrar& r);

}  // namespace response::env::net
