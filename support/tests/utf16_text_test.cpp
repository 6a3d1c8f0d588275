#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/text.hpp"

namespace {

std::string utf16_bytes(std::initializer_list<unsigned char> list) { return std::string(list.begin(), list.end()); }

TEST(Utf16le, ConvertsValidText) {
    EXPECT_EQ(support::utf16le_to_utf8(""), std::string());
    EXPECT_EQ(support::utf16le_to_utf8(utf16_bytes({'G', 0, 'e', 0, 't', 0})), "Get");
    // U+00E9 and U+20AC: two- and three-byte UTF-8.
    EXPECT_EQ(support::utf16le_to_utf8(utf16_bytes({0xE9, 0x00, 0xAC, 0x20})), "\xC3\xA9\xE2\x82\xAC");
    // U+1F600 as the pair D83D DE00.
    EXPECT_EQ(support::utf16le_to_utf8(utf16_bytes({'a', 0, 0x3D, 0xD8, 0x00, 0xDE, 'b', 0})),
              "a\xF0\x9F\x98\x80"
              "b");
    // A NUL unit is a character like any other.
    EXPECT_EQ(support::utf16le_to_utf8(utf16_bytes({0, 0, 'x', 0})), std::string("\0x", 2));
}

TEST(Utf16le, RefusesWhatIsNotUtf16le) {
    const std::string bad[] = {
        utf16_bytes({'a'}),                             // odd length
        utf16_bytes({'a', 0, 'b'}),                     // odd length
        utf16_bytes({0x3D, 0xD8}),                      // high surrogate at the end
        utf16_bytes({0x3D, 0xD8, 'a', 0}),              // high surrogate before a plain unit
        utf16_bytes({0x3D, 0xD8, 0x3D, 0xD8}),          // two high surrogates
        utf16_bytes({0x00, 0xDE}),                      // low surrogate alone
        utf16_bytes({'a', 0, 0x00, 0xDE, 0x3D, 0xD8}),  // pair in the wrong order
    };
    for (const auto& b : bad) EXPECT_EQ(support::utf16le_to_utf8(b), std::nullopt) << b.size();
}

}  // namespace
