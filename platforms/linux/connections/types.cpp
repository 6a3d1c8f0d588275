/*
 * Converts the hexadecimal address and port columns of the kernel's TCP table into dotted text and
 * a number. parse_ip_with_port splits the text and hands each piece to parse_unsigned, the bounded
 * number parser that the connections collector also uses for pids, inodes and states.
 */
#include "platforms/linux/connections/types.hpp"

#include <array>

namespace linux_survey::connections::types {

namespace {

// The 99 lies above the bases in use, so the caller's single `d >= base` test refuses both foreign
// characters and digits too large for the base, such as 'g' (16) in base 16.
int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

}  // namespace

std::optional<std::uint64_t> parse_unsigned(std::string_view text, int base, std::uint64_t max) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        const int d = digit_value(c);
        if (d >= base) return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(d);
        // Tests the limit before multiplying, so the value cannot wrap. With max 255, base 10 and
        // value 25, digit 5 passes (250 / 10 = 25) and digit 6 is refused (249 / 10 = 24). `max`
        // must be no smaller than a single digit, or the subtraction would wrap.
        if (value > (max - digit) / static_cast<std::uint64_t>(base)) return std::nullopt;
        value = value * static_cast<std::uint64_t>(base) + digit;
    }
    return value;
}

std::expected<IpWithPort, LinuxSurveyError> parse_ip_with_port(std::string_view text) {
    const auto fail = [&] {
        return std::unexpected(
            LinuxSurveyError::conversion_error(IpWithPortError::string_to_ip_with_port(std::string(text))));
    };
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return fail();
    const std::string_view address = text.substr(0, colon);
    if (address.size() != 8) return fail();
    std::array<std::uint64_t, 4> pairs{};
    for (std::size_t i = 0; i < 4; ++i) {
        const std::string_view pair = address.substr(2 * i, 2);
        pairs[i] = parse_unsigned(pair, 16, 0xff).value_or(0);
    }
    IpWithPort out;
    out.ip = std::to_string(pairs[3]) + '.' + std::to_string(pairs[2]) + '.' + std::to_string(pairs[1]) + '.' +
             std::to_string(pairs[0]);
    out.port = static_cast<std::uint16_t>(parse_unsigned(text.substr(colon + 1), 16, 0xffff).value_or(0));
    return out;
}

}  // namespace linux_survey::connections::types
