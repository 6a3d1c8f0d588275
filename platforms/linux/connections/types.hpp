#pragma once
// The address and port of one /proc/net/tcp column.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platforms/linux/error.hpp"

namespace linux_survey::connections::types {

struct IpWithPort {
    std::string ip;  // dotted IPv4 text
    std::uint16_t port = 0;
    friend bool operator==(const IpWithPort&, const IpWithPort&) = default;
};

// "0100007F:0050" is 127.0.0.1, port 80: the kernel prints the address as a
// little-endian 32-bit number in 8 hex digits, then ':' and the port in hex.
// The text is read as bytes: each of the four byte pairs that is not a hex
// byte (a NUL, part of a multi-byte character) counts 0; a port that is not
// a hex u16 (an optional leading '+') counts 0. Anything but exactly two
// ':'-separated parts whose first is 8 bytes long is the conversion error.
[[nodiscard]] std::expected<IpWithPort, LinuxSurveyError> parse_ip_with_port(std::string_view text);

// Unsigned number of `text` in `base` (an optional leading '+', then digits
// only); absent when it does not parse or overflows.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, int base, std::uint64_t max);

}  // namespace linux_survey::connections::types
