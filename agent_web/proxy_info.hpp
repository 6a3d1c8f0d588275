#pragma once
// The proxy setting text: "[user[:password]@]host[:port]".
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace agent_web::proxy_info {

struct ProxyInfo {
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::string host;
    std::optional<std::uint16_t> port;

    // "Invalid formatted proxy: " + the text when it holds two or more '@'. Other
    // bytes are kept as given; the client refuses a NUL byte in any part (`Proxy`).
    [[nodiscard]] static std::expected<ProxyInfo, std::string> parse(std::string_view text);

    friend bool operator==(const ProxyInfo&, const ProxyInfo&) = default;
};

}  // namespace agent_web::proxy_info
