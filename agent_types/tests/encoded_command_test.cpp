#include "agent_types/survey/encoded_command.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using agent_types::survey::apply_encoded_command;
using agent_types::survey::encoded_payload_text;

constexpr const char* kPwsh = "/usr/bin/pwsh";
// What the record held before the rule ran; "unchanged" keeps it.
const std::optional<std::string> kPayloadBefore = "before";

std::optional<std::string> decode_payload(const std::optional<std::filesystem::path>& path,
                                          const std::optional<std::string>& params) {
    std::optional<std::string> payload = kPayloadBefore;
    apply_encoded_command(payload, path, params);
    return payload;
}

std::optional<std::string> decode_payload(const std::string& params) {
    return decode_payload(std::filesystem::path(kPwsh), params);
}

TEST(EncodedCommand, DecodesTheFirstFlagsPayload) {
    struct Case {
        const char* params;
        std::optional<std::string> payload;
    };
    const Case cases[] = {
        // Base64 of UTF-16LE "Get-Process" with its padding removed.
        {"-NoProfile -enc RwBlAHQALQBQAHIAbwBjAGUAcwBzAA", "Get-Process"},
        {"-NoProfile -EncodedCommand RwBlAHQALQBQAHIAbwBjAGUAcwBzAA==", "Get-Process"},
        // Base64 of UTF-8 text stays that text.
        {"-enc bHMgLWxh", "ls -la"},
        {"-e bHMgLWxh", "ls -la"},
        {"-EC bHMgLWxh", "ls -la"},
        {"-En bHMgLWxh", "ls -la"},
        {"-enc 'bHMgLWxh'", "ls -la"},
        {"-Command x -enc \"bHMgLWxh\" y", "ls -la"},
        // "=" is added up to a multiple of four: "ls -la " is bHMgLWxhIA==.
        {"-enc bHMgLWxhIA", "ls -la "},
        {"-enc bHMgLWxhIA=", "ls -la "},
        // Bits past the last byte are dropped, as the shell drops them
        // ("IB", "IP" and "IHN" carry bits that "IA" and "IHM" do not).
        {"-enc bHMgLWxhIB", "ls -la "},
        {"-enc bHMgLWxhIP==", "ls -la "},
        {"-enc bHMgLWxhIHN", "ls -la s"},
        // Only the first flag counts, even when its payload does not decode.
        {"-e bHMgLWxh -enc RwBlAHQALQBQAHIAbwBjAGUAcwBzAA", "ls -la"},
        {"-e !!!! -enc bHMgLWxh", std::nullopt},
        // A flag as the last word.
        {"-NoProfile -enc", std::nullopt},
        {"-enc bHMgLWxh -enc", "ls -la"},
        // Length 1 mod 4 cannot be Base64, whatever is appended.
        {"-enc bHMgL", std::nullopt},
        {"-enc A", std::nullopt},
        // Characters outside the standard alphabet (URL-safe ones included).
        {"-enc bHMg*Wxh", std::nullopt},
        {"-enc bHMg-Wxh", std::nullopt},
        {"-enc bHMg_Wxh", std::nullopt},
        {"-enc bH=gLWxh", std::nullopt},
        // The empty payload decodes to the empty text.
        {"-enc ''", ""},
        // Words that are not the flag.
        {"-NoProfile -ExecutionPolicy Bypass", kPayloadBefore},
        {"--enc bHMgLWxh", kPayloadBefore},
        {"enc bHMgLWxh", kPayloadBefore},
        {"-x-enc bHMgLWxh", kPayloadBefore},
        {"", kPayloadBefore},
        // An unterminated quote gives no words, so no flag.
        {"-enc 'bHMgLWxh", kPayloadBefore},
        {"-enc bHMgLWxh \"", kPayloadBefore},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_payload(c.params), c.payload) << c.params;
}

TEST(EncodedCommand, ProgramMustBeAPowerShell) {
    struct Case {
        std::optional<std::filesystem::path> path;
        bool matches;
    };
    const Case cases[] = {
        {"/usr/bin/pwsh", true},
        {"/opt/notpwsh", true},  // a name that ends in pwsh
        {"pwsh", true},
        {"/opt/PowerShell", true},
        {"C:\\Windows\\POWERSHELL.EXE", true},
        {"/x/PwSh", true},
        {"/usr/bin/pwsh.exe", false},
        {"/usr/bin/pwsh ", false},
        {"/usr/bin/pwsh/", false},
        {"/usr/bin/bash", false},
        {"/usr/bin/\xFFpwsh", false},  // not UTF-8 text
        {std::nullopt, false},
    };
    for (const auto& c : cases) {
        const std::string shown = c.path ? c.path->string() : "(none)";
        EXPECT_EQ(decode_payload(c.path, "-enc bHMgLWxh"),
                  c.matches ? std::optional<std::string>("ls -la") : kPayloadBefore)
            << shown;
    }
    EXPECT_EQ(decode_payload(std::filesystem::path(kPwsh), std::nullopt), kPayloadBefore);
}

TEST(EncodedCommand, PayloadBytesAsText) {
    const auto raw = [](std::initializer_list<unsigned char> list) { return std::string(list.begin(), list.end()); };
    // Valid UTF-8 without NUL stays as it is, even when it also reads as UTF-16LE.
    EXPECT_EQ(encoded_payload_text("ls"), "ls");
    EXPECT_EQ(encoded_payload_text(""), "");
    EXPECT_EQ(encoded_payload_text("\xC3\xA9"), "\xC3\xA9");
    // NULs between ASCII letters: the UTF-16LE reading.
    EXPECT_EQ(encoded_payload_text(raw({'l', 0, 's', 0})), "ls");
    // Invalid UTF-8 that is valid UTF-16LE (U+00FF U+00FE).
    EXPECT_EQ(encoded_payload_text(raw({0xFF, 0x00, 0xFE, 0x00})), "\xC3\xBF\xC3\xBE");
    // Odd length: no UTF-16LE reading; UTF-8 with its NULs kept, else nothing.
    EXPECT_EQ(encoded_payload_text(raw({'G', 0, 'e', 0, 't'})), std::string("G\0e\0t", 5));
    EXPECT_EQ(encoded_payload_text(raw({0xFF, 0xFE, 'A'})), std::nullopt);
    // An unpaired surrogate: the UTF-8 reading when valid, else nothing.
    // 41 D8 B0 00 is 'A', U+0630, NUL as UTF-8 but D841 00B0 as UTF-16LE.
    EXPECT_EQ(encoded_payload_text(raw({0x41, 0xD8, 0xB0, 0x00})), std::string("A\xD8\xB0\0", 4));
    EXPECT_EQ(encoded_payload_text(raw({'A', 0, 0x3D, 0xD8})), std::nullopt);
    EXPECT_EQ(encoded_payload_text(raw({0x00, 0xDE, 'A', 0})), std::nullopt);
    // Through the whole rule: "G\0e\0t" is RwBlAHQ (padding removed).
    EXPECT_EQ(decode_payload("-enc RwBlAHQ"), std::string("G\0e\0t", 5));
    // 'A', 0, high surrogate D83D alone: QQA92A.
    EXPECT_EQ(decode_payload("-enc QQA92A"), std::nullopt);
    // The pair D83D DE00 (U+1F600) followed by "!": PdgA3iEA.
    EXPECT_EQ(decode_payload("-enc PdgA3iEA"), "\xF0\x9F\x98\x80!");
}

}  // namespace
