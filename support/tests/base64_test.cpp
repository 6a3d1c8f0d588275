#include <gtest/gtest.h>

#include "support/base64.hpp"

TEST(Base64, KnownVectorsRoundTrip) {
    // RFC 4648 test vectors.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\0\xff\xfe", 3), "AP/+"},
    };
    for (const auto& [raw, text] : cases) {
        EXPECT_EQ(support::base64_encode(raw), text);
        EXPECT_EQ(support::base64_decode(text), raw);
    }
}

TEST(Base64, TrailingBitsMustBeZeroUnlessIgnored) {
    using support::Base64TrailingBits;
    struct Case {
        const char* text;
        std::optional<std::string> strict;  // the default
        std::optional<std::string> lenient;
    };
    const Case cases[] = {
        {"Zg==", "f", "f"},
        {"Zm8=", "fo", "fo"},
        // The same bytes with bits set past the last one.
        {"Zh==", std::nullopt, "f"},
        {"Zv==", std::nullopt, "f"},
        {"Zm9=", std::nullopt, "fo"},
        {"Zm/=", std::nullopt, "fo"},
        {"Zm9vYh==", std::nullopt, "foob"},
        // Only the last group has spare bits; full groups use every bit.
        {"Zm9v", "foo", "foo"},
        {"////", "\xff\xff\xff", "\xff\xff\xff"},
        // Leniency covers the spare bits, nothing else.
        {"Zh=", std::nullopt, std::nullopt},
        {"Zh=A", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(support::base64_decode(c.text), c.strict) << c.text;
        EXPECT_EQ(support::base64_decode(c.text, Base64TrailingBits::MustBeZero), c.strict) << c.text;
        EXPECT_EQ(support::base64_decode(c.text, Base64TrailingBits::Ignored), c.lenient) << c.text;
    }
}

TEST(Base64, RejectsWhatIsNotBase64) {
    for (const char* bad : {"Zg=", "Zg", "Z===", "Zm9v!A==", "=Zg=", "Zg==Zg==", "Zm9v\n"}) {
        EXPECT_FALSE(support::base64_decode(bad)) << bad;
    }
}
