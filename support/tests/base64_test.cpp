/*
 * Checks base64 text against bytes in both directions, through one encoder and two decoders. The
 * plain decoder gives a value or nothing: it demands full padding and takes a mode that decides
 * whether non-zero spare bits are refused or dropped. The padding-optional decoder reads the same
 * alphabet with or without "=", and describes a failure in a text. The cases sit in tables walked
 * by a loop, and the last test feeds the encoder's output back into the padding-optional decoder.
 */
#include <gtest/gtest.h>

#include "support/base64.hpp"

TEST(Base64, KnownVectorsRoundTrip) {
    // RFC 4648 test vectors.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\0\xff\xfe", 3), "AP/+"},
    };
    // The last row reaches both symbols that are not letters or digits: 00 FF FE splits into the
    // six-bit values 0, 15, 63 and 62, which are "AP/+". Its length is given explicitly because a
    // zero byte would end a plain literal.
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
    // One byte leaves four spare bits in the second symbol, two bytes leave two in the third.
    // "Zh==" holds the values 25 and 33, 011001 100001: the first eight bits are 0x66, "f", and
    // the spare ones are 0001. "Zg==" has 32 there, so its spare bits are zero.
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
        // Must agree with the call above, so a change of the default mode shows up here.
        EXPECT_EQ(support::base64_decode(c.text, Base64TrailingBits::MustBeZero), c.strict) << c.text;
        EXPECT_EQ(support::base64_decode(c.text, Base64TrailingBits::Ignored), c.lenient) << c.text;
    }
}

TEST(Base64, RejectsWhatIsNotBase64) {
    // A trailing newline is refused too, not skipped as white space, and nothing may follow a
    // padded group.
    for (const char* bad : {"Zg=", "Zg", "Z===", "Zm9v!A==", "=Zg=", "Zg==Zg==", "Zm9v\n"}) {
        EXPECT_FALSE(support::base64_decode(bad)) << bad;
    }
}

TEST(Base64PaddingOptional, DecodesWithOrWithoutPadding) {
    const std::pair<const char*, std::string> cases[] = {
        {"", ""},
        {"QQ", "A"},
        {"QQ=", "A"},
        {"QQ==", "A"},
        {"QUI", "AB"},
        {"QUI=", "AB"},
        {"QUJD", "ABC"},
        {"QUJDRA", "ABCD"},
        {"QUJDRA==", "ABCD"},
        {"AP/+", std::string("\0\xff\xfe", 3)},
        {"////", "\xff\xff\xff"},
    };
    // Padding may also be partial: "QQ=" has one "=" where the full form has two.
    for (const auto& [text, bytes] : cases) {
        EXPECT_EQ(support::base64_decode_padding_optional(text), bytes) << text;
    }
}

TEST(Base64PaddingOptional, ReportsTheFirstFaultInItsOrder) {
    const std::pair<std::string, std::string> cases[] = {
        // A length of 4k+1 first, unless its last byte is a stranger.
        {"Q", "Encoded text cannot have a 6-bit remainder."},
        {"QUJDR", "Encoded text cannot have a 6-bit remainder."},
        {"!UJDR", "Encoded text cannot have a 6-bit remainder."},
        {"QQ===", "Encoded text cannot have a 6-bit remainder."},
        {"QUJD\n", "Invalid byte 10, offset 4."},
        {"!UJD\n", "Invalid byte 10, offset 4."},
        // Then the first bad byte from the start.
        {"!!", "Invalid byte 33, offset 0."},
        {"QQ!!", "Invalid byte 33, offset 2."},
        {"QUJD QQ", "Invalid byte 32, offset 4."},
        {"QUJ\xff", "Invalid byte 255, offset 3."},
        {std::string("Q\0==", 4), "Invalid byte 0, offset 1."},
        {"QUJD-_", "Invalid byte 45, offset 4."},  // the URL-safe alphabet is not this one
        // "=" that is not the padding of the last group.
        {"QQ==QQ==", "Invalid byte 61, offset 2."},
        {"QQ=Q", "Invalid byte 61, offset 2."},
        {"Q=", "Invalid byte 61, offset 1."},
        {"Q===", "Invalid byte 61, offset 1."},
        {"====", "Invalid byte 61, offset 0."},
        {"QUJD==", "Invalid byte 61, offset 4."},
        {"QUJ===", "Invalid byte 61, offset 3."},
        {"QUJDQ=", "Invalid byte 61, offset 5."},
        // A bad byte before a spare-bit fault wins.
        {"!R==", "Invalid byte 33, offset 0."},
        // Then bits past the last byte.
        {"QR==", "Invalid last symbol 82, offset 1."},
        {"QR", "Invalid last symbol 82, offset 1."},
        {"QUJ=", "Invalid last symbol 74, offset 2."},
        {"QUJDQUK", "Invalid last symbol 75, offset 6."},
    };
    // The length counts "=" as well: "QQ===" has 5 bytes, 4 * 1 + 1, and "=" is no stranger.
    // Messages give byte codes, not symbol values: R is 82, though it stands for 17, 010001, whose
    // low four bits are the fault in "QR==".
    for (const auto& [text, error] : cases) {
        const auto got = support::base64_decode_padding_optional(text);
        // Stops here on an unexpected success, since error() may be read only when there is no
        // value.
        ASSERT_FALSE(got) << text << " gave " << *got;
        EXPECT_EQ(got.error(), error) << text;
    }
}

TEST(Base64PaddingOptional, EveryEncodingDecodesBackPaddedOrNot) {
    std::string bytes;
    for (int n = 0; n < 300; ++n) {
        const std::string text = support::base64_encode(bytes);
        EXPECT_EQ(support::base64_decode_padding_optional(text), bytes) << n;
        // Without "=" find() returns npos and substr() keeps the whole text, as for lengths
        // divisible by three.
        const std::string bare = text.substr(0, text.find('='));
        EXPECT_EQ(support::base64_decode_padding_optional(bare), bytes) << n;
        // 37 is odd, so the values (11, 48, 85, ...) go through all 256 bytes before repeating.
        bytes.push_back(static_cast<char>(n * 37 + 11));
    }
}
