#include <gtest/gtest.h>

#include "agent_web/url.hpp"
#include "support/testing/expected_matchers.hpp"

using agent_web::parse_url;
using agent_web::parse_url_checked;
using agent_web::UrlError;
using support::testing::IsOk;
using namespace std::string_view_literals;

// Callers that add a scheme of their own need "no scheme" told apart from a
// text that has one but is still no URL.
TEST(UrlReaderChecked, NoSchemeIsToldFromOtherFailures) {
    struct Case {
        std::string_view text;
        UrlError error;
    };
    const Case cases[] = {
        {"acme", UrlError::NoScheme},
        {"10.0.0.5:8443", UrlError::NoScheme},  // a scheme starts with a letter
        {"10.0.0.5/api", UrlError::NoScheme},
        {"/api/status", UrlError::NoScheme},
        {"", UrlError::NoScheme},
        {"   ", UrlError::NoScheme},
        {"-x:80", UrlError::NoScheme},
        {"https://h:99999", UrlError::Invalid},
        {"https://h:80x/", UrlError::Invalid},
        {"https:///", UrlError::Invalid},
        {"https://s\xC3\xA9rver.example/", UrlError::Invalid},
        {"http://[::1/", UrlError::Invalid},
        {"http://256.0.0.1/", UrlError::Invalid},
        {"acme\0"sv, UrlError::Invalid},
        {"https://h/\0"sv, UrlError::Invalid},
    };
    for (const auto& c : cases) {
        const auto url = parse_url_checked(c.text);
        ASSERT_FALSE(url.has_value()) << c.text;
        EXPECT_EQ(url.error(), c.error) << c.text;
        EXPECT_FALSE(parse_url(c.text).has_value()) << c.text;
    }
}

TEST(UrlReaderChecked, ReadsWhatTheOptionalReaderReads) {
    for (const std::string_view text : {"acme:8443", "HTTPS://ACME", "http://h:80", "http://[0::1]:8080/x",
                                        "https://u:p@ss@h.example:8443/p?q#f", "file:///etc/hosts"}) {
        const auto checked = parse_url_checked(text);
        const auto plain = parse_url(text);
        ASSERT_THAT(checked, IsOk()) << text;
        ASSERT_TRUE(plain.has_value()) << text;
        EXPECT_EQ(checked->scheme, plain->scheme) << text;
        EXPECT_EQ(checked->host, plain->host) << text;
        EXPECT_EQ(checked->port, plain->port) << text;
        EXPECT_EQ(checked->rest, plain->rest) << text;
    }
    const auto acme = parse_url_checked("acme:8443");
    ASSERT_THAT(acme, IsOk());
    EXPECT_EQ(acme->scheme, "acme");
    EXPECT_FALSE(acme->host.has_value());
}
