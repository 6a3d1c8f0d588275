#pragma once
// The agent's own URL reader. It follows the URL Standard for what the agent
// reads out of a URL (scheme, host, port): a scheme starts with a letter, so
// "10.0.0.5:8443" is no URL and "name:8443" has scheme "name" and no host;
// special schemes get lower-cased hosts, IPv4 hosts in dotted form ("0x7f.1"
// is 127.0.0.1) and IPv6 hosts bracketed and compressed. libcurl's URL API is
// not used for this: it keeps the host's case and refuses "acme:8443".
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace agent_web {

struct Url {
    std::string scheme;               // lower case
    std::optional<std::string> host;  // serialised host; absent for "name:8443" or "mailto:x"
    std::optional<std::uint16_t> port;  // absent when not given or equal to the scheme's default
    std::string rest;                 // path, query and fragment as given

    bool special() const;
    // The explicit port, else the scheme's default port, else absent.
    std::optional<std::uint16_t> port_or_default() const;
    // The host without IPv6 brackets.
    std::optional<std::string> bare_host() const;
};

// Why a text is not a URL.
enum class UrlError {
    NoScheme,  // a relative reference: "acme", "10.0.0.5:8443", "/path", ""
    Invalid,   // a scheme, but a bad host or port, a port above 65535, a non-ASCII host; or a NUL byte
};

// The URL, or why the text is none.
[[nodiscard]] std::expected<Url, UrlError> parse_url_checked(std::string_view text);

// Absent when the text is not a URL (no scheme, bad host or port, a port above
// 65535, a non-ASCII host, a NUL byte anywhere).
std::optional<Url> parse_url(std::string_view text);

// An IPv6 address (eight 16-bit pieces, most significant first) in the
// compressed text form hosts are written in, without brackets: the first
// longest run of two or more zero pieces becomes "::", the other pieces are
// lowercase hex without leading zeros ("2001:db8::1", "::102:304").
std::string ipv6_text(const std::array<std::uint16_t, 8>& pieces);

// The text with every '@' of the authority but the last written as "%40".
// parse_url takes the host after the last '@', as the URL Standard does, while
// libcurl refuses a second '@'; escaped, both read the same host and the same
// credentials ("http://u:p@ss@h/" is user "u", password "p@ss", host "h").
std::string escape_userinfo_at_signs(std::string_view text);

}  // namespace agent_web
