/*
 * Cuts a proxy setting at '@' into credentials and address, then cuts each of those at ':'.
 * Parsing judges no host, and a port that cannot be read is left unset rather than reported; only
 * a second '@' makes it fail.
 */
#include "agent_web/proxy_info.hpp"

#include <vector>

namespace agent_web::proxy_info {

namespace {

// Gives at least one piece, so callers may read index 0 unchecked: an empty text gives one empty
// piece, and "a:" gives "a" and "".
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto at = text.find(sep, start);
        if (at == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// The whole piece as decimal digits with a value of at most 65535; anything else is no port.
std::optional<std::uint16_t> read_port(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so v stays at or below 655359 and cannot wrap, however long
        // the text is.
        if (v > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(v);
}

void read_host_port(std::string_view text, ProxyInfo& info) {
    const auto parts = split(text, ':');
    info.host = std::string(parts[0]);
    if (parts.size() > 1) info.port = read_port(parts[1]);
}

}  // namespace

std::expected<ProxyInfo, std::string> ProxyInfo::parse(std::string_view text) {
    const auto pieces = split(text, '@');
    ProxyInfo info;
    if (pieces.size() == 1) {
        read_host_port(pieces[0], info);
        return info;
    }
    if (pieces.size() == 2) {
        const auto credentials = split(pieces[0], ':');
        info.user = std::string(credentials[0]);
        if (credentials.size() > 1) info.password = std::string(credentials[1]);
        read_host_port(pieces[1], info);
        return info;
    }
    return std::unexpected("Invalid formatted proxy: " + std::string(text));
}

}  // namespace agent_web::proxy_info
