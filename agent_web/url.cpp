#include "agent_web/url.hpp"

#include <array>
#include <cstdio>
#include <vector>

namespace agent_web {

// The first longest run of two or more zero pieces becomes "::"; pieces in
// lowercase hex without leading zeros.
std::string ipv6_text(const std::array<std::uint16_t, 8>& pieces) {
    int best = -1, best_len = 0;
    for (int k = 0; k < 8;) {
        if (pieces[static_cast<std::size_t>(k)] != 0) {
            ++k;
            continue;
        }
        int len = 0;
        while (k + len < 8 && pieces[static_cast<std::size_t>(k + len)] == 0) ++len;
        if (len > best_len && len >= 2) {
            best = k;
            best_len = len;
        }
        k += len;
    }
    std::string out;
    bool ignore0 = false;
    for (int k = 0; k < 8; ++k) {
        if (ignore0 && pieces[static_cast<std::size_t>(k)] == 0) continue;
        ignore0 = false;
        if (k == best) {
            out += k == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        char buf[8];
        std::snprintf(buf, sizeof buf, "%x", pieces[static_cast<std::size_t>(k)]);
        out += buf;
        if (k != 7) out.push_back(':');
    }
    return out;
}

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// One IPv4 part: decimal, 0x hex or leading-0 octal. Absent when not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        part.remove_prefix(2);
        radix = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        radix = 8;
    }
    if (part.empty()) return 0;
    std::uint64_t v = 0;
    for (char c : part) {
        const int d = hex_value(c);
        if (d < 0 || d >= radix) return std::nullopt;
        v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
        if (v > 0xffffffffull * 256) v = 0xffffffffull * 256;  // saturate: out of range anyway
    }
    return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = s.find('.', start);
        parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

bool ends_in_number(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty()) {
        bool digits = true;
        for (char c : last) digits = digits && is_digit(c);
        if (digits) return true;
    }
    return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto p : parts) {
        if (p.empty()) return std::nullopt;
        auto n = ipv4_number(p);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    const std::uint64_t last = numbers.back();
    const unsigned remaining = static_cast<unsigned>(5 - numbers.size());
    if (last >= (1ull << (8 * remaining))) return std::nullopt;
    std::uint64_t address = last;
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", static_cast<unsigned>((address >> 24) & 255),
                  static_cast<unsigned>((address >> 16) & 255), static_cast<unsigned>((address >> 8) & 255),
                  static_cast<unsigned>(address & 255));
    return std::string(buf);
}

// The URL Standard's IPv6 parser; the result is serialised compressed, in brackets.
std::optional<std::string> parse_ipv6(std::string_view in) {
    std::array<std::uint16_t, 8> pieces{};
    int piece = 0;
    int compress = -1;
    std::size_t i = 0;
    const std::size_t n = in.size();
    if (i < n && in[i] == ':') {
        if (i + 1 >= n || in[i + 1] != ':') return std::nullopt;
        i += 2;
        compress = ++piece;
    }
    while (i < n) {
        if (piece == 8) return std::nullopt;
        if (in[i] == ':') {
            if (compress != -1) return std::nullopt;
            ++i;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && i < n && hex_value(in[i]) >= 0) {
            value = value * 16 + static_cast<unsigned>(hex_value(in[i]));
            ++i;
            ++length;
        }
        if (i < n && in[i] == '.') {
            if (length == 0) return std::nullopt;
            i -= static_cast<std::size_t>(length);
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (i < n) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (in[i] == '.' && numbers_seen < 4) {
                        ++i;
                    } else {
                        return std::nullopt;
                    }
                }
                if (i >= n || !is_digit(in[i])) return std::nullopt;
                while (i < n && is_digit(in[i])) {
                    const int number = in[i] - '0';
                    if (ipv4_piece == -1) {
                        ipv4_piece = number;
                    } else if (ipv4_piece == 0) {
                        return std::nullopt;
                    } else {
                        ipv4_piece = ipv4_piece * 10 + number;
                    }
                    if (ipv4_piece > 255) return std::nullopt;
                    ++i;
                }
                pieces[static_cast<std::size_t>(piece)] =
                    static_cast<std::uint16_t>(pieces[static_cast<std::size_t>(piece)] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        if (i < n && in[i] == ':') {
            ++i;
            if (i >= n) return std::nullopt;
        } else if (i < n) {
            return std::nullopt;
        }
        pieces[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress != -1) {
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(pieces[static_cast<std::size_t>(piece)], pieces[static_cast<std::size_t>(compress + swaps - 1)]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return "[" + ipv6_text(pieces) + "]";
}

std::optional<std::string> parse_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']') return std::nullopt;
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    if (!special) {
        // An opaque host keeps its text; forbidden code points are refused.
        for (char c : input) {
            const unsigned char u = static_cast<unsigned char>(c);
            if (u >= 0x80 || u <= 0x20 || std::string_view("#/:<>?@[\\]^|").find(c) != std::string_view::npos) {
                return std::nullopt;
            }
        }
        return std::string(input);
    }
    if (input.empty()) return std::nullopt;
    std::string domain = percent_decode(input);
    for (char& c : domain) {
        const unsigned char u = static_cast<unsigned char>(c);
        // A non-ASCII host would need IDNA processing, which the agent does not do.
        if (u >= 0x80 || u <= 0x20 || u == 0x7f || std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos) {
            return std::nullopt;
        }
        c = lower(c);
    }
    if (ends_in_number(domain)) return parse_ipv4(domain);
    return domain;
}

// A URL text cut into its scheme (lower-cased), its authority (absent when the
// URL has none) and what follows.
struct UrlParts {
    std::string scheme;
    std::optional<std::string_view> authority;
    std::string_view rest;
};

// Absent only when the text has no scheme.
std::optional<UrlParts> split_url(std::string_view s) {
    if (s.empty() || !is_alpha(s.front())) return std::nullopt;
    std::size_t i = 0;
    while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    UrlParts parts;
    for (char c : s.substr(0, i)) parts.scheme.push_back(lower(c));
    s.remove_prefix(i + 1);
    const bool special = is_special(parts.scheme);
    auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
    bool has_authority = false;
    if (special && parts.scheme != "file") {
        while (!s.empty() && is_slash(s.front())) s.remove_prefix(1);
        has_authority = true;
    } else if (s.size() >= 2 && is_slash(s[0]) && is_slash(s[1])) {
        s.remove_prefix(2);
        has_authority = true;
    }
    if (!has_authority) {
        parts.rest = s;
        return parts;
    }
    std::size_t end = 0;
    while (end < s.size() && !is_slash(s[end]) && s[end] != '?' && s[end] != '#') ++end;
    parts.authority = s.substr(0, end);
    parts.rest = s.substr(end);
    return parts;
}

}  // namespace

bool Url::special() const { return is_special(scheme); }

std::optional<std::uint16_t> Url::port_or_default() const { return port ? port : default_port(scheme); }

std::optional<std::string> Url::bare_host() const {
    if (!host) return std::nullopt;
    if (host->size() >= 2 && host->front() == '[') return host->substr(1, host->size() - 2);
    return host;
}

std::expected<Url, UrlError> parse_url_checked(std::string_view raw) {
    const auto invalid = std::unexpected(UrlError::Invalid);
    // A NUL byte is no part of any URL the agent reads, and would cut the text
    // short wherever it is handed on as a C string.
    if (raw.find('\0') != std::string_view::npos) return invalid;
    // Leading and trailing C0 controls and spaces go; tabs and line breaks anywhere go.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string text;
    for (char c : raw) {
        if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
    }
    auto parts = split_url(text);
    if (!parts) return std::unexpected(UrlError::NoScheme);
    Url url;
    url.scheme = std::move(parts->scheme);
    const bool special = url.special();
    url.rest = std::string(parts->rest);
    if (!parts->authority) return url;
    std::string_view authority = *parts->authority;
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    // host[:port], the host possibly in brackets.
    std::string_view host_text = authority;
    std::optional<std::string_view> port_text;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return invalid;
        host_text = authority.substr(0, close + 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return invalid;
            port_text = after.substr(1);
        }
    } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
        host_text = authority.substr(0, colon);
        port_text = authority.substr(colon + 1);
    }
    if (port_text && !port_text->empty()) {
        std::uint32_t port = 0;
        for (char c : *port_text) {
            if (!is_digit(c)) return invalid;
            port = port * 10 + static_cast<std::uint32_t>(c - '0');
            if (port > 65535) return invalid;
        }
        if (default_port(url.scheme) != static_cast<std::uint16_t>(port)) url.port = static_cast<std::uint16_t>(port);
    }
    if (host_text.empty()) {
        if (special && url.scheme != "file") return invalid;
        if (port_text) return invalid;
        url.host = std::string();
        return url;
    }
    auto host = parse_host(host_text, special);
    if (!host) return invalid;
    url.host = std::move(*host);
    return url;
}

std::optional<Url> parse_url(std::string_view text) {
    auto url = parse_url_checked(text);
    if (!url) return std::nullopt;
    return std::move(*url);
}

std::string escape_userinfo_at_signs(std::string_view text) {
    const auto parts = split_url(text);
    if (!parts || !parts->authority) return std::string(text);
    const std::string_view authority = *parts->authority;
    const auto last = authority.rfind('@');
    if (last == std::string_view::npos) return std::string(text);
    const std::size_t begin = static_cast<std::size_t>(authority.data() - text.data());
    std::string out(text.substr(0, begin));
    for (char c : authority.substr(0, last)) {
        if (c == '@') {
            out += "%40";
        } else {
            out.push_back(c);
        }
    }
    out += text.substr(begin + last);
    return out;
}

}  // namespace agent_web
