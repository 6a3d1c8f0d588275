#pragma once
// The encoded-command rule: a PowerShell started with -EncodedCommand (or an
// abbreviation) carries its script as Base64; the decoded text becomes the
// record's decodedPayload.
#include <filesystem>
#include <optional>
#include <string>

namespace agent_types::survey {

// Applies the rule to `decoded_payload` from the program path and its
// parameter text (params, or a process's command line):
//  1. the path must be UTF-8 text ending (any case) in powershell,
//     powershell.exe or pwsh, and the parameters present; else unchanged;
//  2. the parameters are split into shell words (an unterminated quote gives
//     no words);
//  3. the first word matching -e, -ec or -en... (any case) is the flag; none
//     leaves the payload unchanged;
//  4. the next word is the payload; a flag as the last word makes it absent;
//  5. "=" is appended up to a multiple of four and the text Base64-decoded;
//     a failure makes it absent;
//  6. the bytes as UTF-8 text; when they are not valid UTF-8 or hold a NUL
//     but read as UTF-16LE (an even count, surrogates paired), that reading
//     converted to UTF-8 (-EncodedCommand is Base64 of UTF-16LE); else absent.
void apply_encoded_command(std::optional<std::string>& decoded_payload,
                           const std::optional<std::filesystem::path>& path,
                           const std::optional<std::string>& params);

// Step 6 alone: the decoded bytes as text, or nothing.
std::optional<std::string> encoded_payload_text(const std::string& bytes);

}  // namespace agent_types::survey
