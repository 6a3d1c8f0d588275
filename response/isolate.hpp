#pragma once
// `zorv.isolator`: host network isolation as scripts for other platforms
// call it. On Linux the isolator only checks and keeps its allow rules; it
// never changes the host's network, and it never reports itself isolated.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "response/api_builder.hpp"
#include "response/env/net.hpp"

namespace response::isolate {

// One allow rule: an address, an address and a port, or any address ("*")
// and a port.
struct AllowRule {
    struct Ip {
        env::net::IpAddress address;
        friend bool operator==(const Ip&, const Ip&) = default;
    };
    struct IpPort {
        env::net::IpAddress address;
        std::uint16_t port = 0;
        friend bool operator==(const IpPort&, const IpPort&) = default;
    };
    struct AnyIpPort {
        std::uint16_t port = 0;
        friend bool operator==(const AnyIpPort&, const AnyIpPort&) = default;
    };
    std::variant<Ip, IpPort, AnyIpPort> value;
    friend bool operator==(const AllowRule&, const AllowRule&) = default;
};

// The texts a refused rule gives.
inline constexpr std::string_view INVALID_ADDRESS = "invalid IP address syntax";
inline constexpr std::string_view EMPTY_PORT = "cannot parse integer from empty string";
inline constexpr std::string_view INVALID_DIGIT = "invalid digit found in string";
inline constexpr std::string_view PORT_TOO_LARGE = "number too large to fit in target type";

// Reads a rule: cut at ":", only the first two parts count. "*" with a port
// is any address; otherwise the address (IPv4 dotted or IPv6 text, the whole
// part through inet_pton, so a zero byte or an IPv6 address, which the cut
// splits, is refused) is read before the port (decimal digits with an
// optional "+", at most 65535).
[[nodiscard]] std::expected<AllowRule, std::string_view> read_allow_rule(std::string_view rule);

// Registration group: the function `zorv.isolator`.
void isolate_group(Registrar& r);

}  // namespace response::isolate
