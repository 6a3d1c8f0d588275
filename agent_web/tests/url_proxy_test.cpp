#include <gtest/gtest.h>

#include "agent_web/proxy_info.hpp"
#include "agent_web/url.hpp"
#include "support/testing/expected_matchers.hpp"

using agent_web::parse_url;
using agent_web::proxy_info::ProxyInfo;
using support::testing::IsOk;
using namespace std::string_view_literals;

TEST(UrlReader, SchemeHostPortTable) {
    struct Case {
        std::string_view text;
        bool ok;
        const char* scheme;
        std::optional<std::string> host;
        std::optional<std::uint16_t> port;
    };
    const Case cases[] = {
        {"https://Server.Example:8443/api", true, "https", "server.example", 8443},
        {"HTTPS://server.example:443/", true, "https", "server.example", std::nullopt},
        {"http://0x7f.1/x", true, "http", "127.0.0.1", std::nullopt},
        {"http://127.1:80", true, "http", "127.0.0.1", std::nullopt},
        {"http://[0:0:0:0:0:0:0:1]:8080/", true, "http", "[::1]", 8080},
        {"https://[2001:DB8:0:0:1:0:0:1]/", true, "https", "[2001:db8::1:0:0:1]", std::nullopt},
        {"http://[::ffff:1.2.3.4]/", true, "http", "[::ffff:102:304]", std::nullopt},
        {"name:8443", true, "name", std::nullopt, std::nullopt},
        {"10.0.0.5:8443", false, "", std::nullopt, std::nullopt},
        {"https://server.example:65536/", false, "", std::nullopt, std::nullopt},
        {"https://server.example:80x/", false, "", std::nullopt, std::nullopt},
        {"https://s\xC3\xA9rver.example/", false, "", std::nullopt, std::nullopt},
        {"http://256.0.0.1/", false, "", std::nullopt, std::nullopt},
        {"https:///", false, "", std::nullopt, std::nullopt},
        {"https://user:pw@host.example:1/", true, "https", "host.example", 1},
        {"file:///etc/passwd", true, "file", "", std::nullopt},
        {"ftp://127.0.0.1/x", true, "ftp", "127.0.0.1", std::nullopt},
        {"  https://a.example  ", true, "https", "a.example", std::nullopt},
        {"", false, "", std::nullopt, std::nullopt},
        // A NUL byte anywhere: libcurl would read the text only up to it.
        {"http://127.0.0.1/a\0b"sv, false, "", std::nullopt, std::nullopt},
        {"http://u\0:p@127.0.0.1/"sv, false, "", std::nullopt, std::nullopt},
        {"\0http://127.0.0.1/"sv, false, "", std::nullopt, std::nullopt},
        {"http://127.0.0.1/\0"sv, false, "", std::nullopt, std::nullopt},
        {"http://u:p@ss@127.0.0.1:8080/", true, "http", "127.0.0.1", 8080},
    };
    for (const auto& c : cases) {
        const auto url = parse_url(c.text);
        ASSERT_EQ(url.has_value(), c.ok) << c.text;
        if (!url) continue;
        EXPECT_EQ(url->scheme, c.scheme) << c.text;
        EXPECT_EQ(url->host, c.host) << c.text;
        EXPECT_EQ(url->port, c.port) << c.text;
    }
}

TEST(ProxyInfo, ParseTable) {
    struct Case {
        const char* text;
        std::optional<std::string> user, password;
        std::string host;
        std::optional<std::uint16_t> port;
    };
    const Case cases[] = {
        {"10.0.0.5:3128", std::nullopt, std::nullopt, "10.0.0.5", 3128},
        {"proxy.local", std::nullopt, std::nullopt, "proxy.local", std::nullopt},
        {"alice:secret@proxy.local:8080", "alice", "secret", "proxy.local", 8080},
        {"alice@proxy.local:8080", "alice", std::nullopt, "proxy.local", 8080},
        {"proxy.local:eighty", std::nullopt, std::nullopt, "proxy.local", std::nullopt},
        {"u:p:x@h:1:2", "u", "p", "h", 1},
        {"@h:8080", "", std::nullopt, "h", 8080},
        {"[::1]:3128", std::nullopt, std::nullopt, "[", std::nullopt},
        {"", std::nullopt, std::nullopt, "", std::nullopt},
        {"h:", std::nullopt, std::nullopt, "h", std::nullopt},
        {"h:65536", std::nullopt, std::nullopt, "h", std::nullopt},
        {"h:65535", std::nullopt, std::nullopt, "h", 65535},
        {"h:-1", std::nullopt, std::nullopt, "h", std::nullopt},
        {"h: 80", std::nullopt, std::nullopt, "h", std::nullopt},
        {"h:80x", std::nullopt, std::nullopt, "h", std::nullopt},
        {"h:0000080", std::nullopt, std::nullopt, "h", 80},
    };
    for (const auto& c : cases) {
        const auto p = ProxyInfo::parse(c.text);
        ASSERT_THAT(p, IsOk()) << c.text;
        EXPECT_EQ(p->user, c.user) << c.text;
        EXPECT_EQ(p->password, c.password) << c.text;
        EXPECT_EQ(p->host, c.host) << c.text;
        EXPECT_EQ(p->port, c.port) << c.text;
    }
    const auto bad = ProxyInfo::parse("a@b@c");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "Invalid formatted proxy: a@b@c");
}

TEST(UrlReader, ExtraAtSignsOfTheUserinfoAreEscapedForLibcurl) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"http://u:p@ss@127.0.0.1:8080/x", "http://u:p%40ss@127.0.0.1:8080/x"},
        {"https://a@b@c@h.example/?q=@#@", "https://a%40b%40c@h.example/?q=@#@"},
        {"http://u:p@h.example/a@b", "http://u:p@h.example/a@b"},
        {"http://h.example/a@b@c", "http://h.example/a@b@c"},
        {"mailto:a@b@c", "mailto:a@b@c"},
        {"not a url @ @", "not a url @ @"},
    };
    for (const auto& [text, escaped] : cases) {
        EXPECT_EQ(agent_web::escape_userinfo_at_signs(text), escaped) << text;
        // Both read the same host.
        const auto before = parse_url(text);
        const auto after = parse_url(escaped);
        ASSERT_EQ(before.has_value(), after.has_value()) << text;
        if (before) {
            EXPECT_EQ(before->host, after->host) << text;
        }
    }
}
