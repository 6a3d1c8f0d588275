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

TEST(Base64, RejectsWhatIsNotBase64) {
    for (const char* bad : {"Zg=", "Zg", "Z===", "Zm9v!A==", "=Zg=", "Zg==Zg==", "Zm9v\n"}) {
        EXPECT_FALSE(support::base64_decode(bad)) << bad;
    }
}
