#include "agent_types/survey/encoded_command.hpp"

#include <re2/re2.h>

#include "support/base64.hpp"
#include "support/shell_words.hpp"
#include "support/text.hpp"

namespace agent_types::survey {

namespace {

// One compiled pair serves every record kind (the patterns are the same).
const RE2& powershell_name() {
    static const RE2 pattern(R"((?i)(powershell|powershell\.exe|pwsh)$)");
    return pattern;
}

const RE2& encoded_flag() {
    static const RE2 pattern(R"((?i)^-(e|ec|en.*)$)");
    return pattern;
}

}  // namespace

std::optional<std::string> encoded_payload_text(const std::string& bytes) {
    const bool utf8 = support::is_valid_utf8(bytes);
    if (utf8 && bytes.find('\0') == std::string::npos) return bytes;
    if (auto wide = support::utf16le_to_utf8(bytes)) return wide;
    if (utf8) return bytes;
    return std::nullopt;
}

void apply_encoded_command(std::optional<std::string>& decoded_payload,
                           const std::optional<std::filesystem::path>& path,
                           const std::optional<std::string>& params) {
    if (!path || !params) return;
    const std::string& path_text = path->native();
    if (!support::is_valid_utf8(path_text)) return;
    if (!RE2::PartialMatch(path_text, powershell_name())) return;
    auto words = support::split_shell_words(*params);
    if (!words) return;
    for (std::size_t i = 0; i < words->size(); ++i) {
        if (!RE2::PartialMatch((*words)[i], encoded_flag())) continue;
        if (i + 1 >= words->size()) {
            decoded_payload.reset();
            return;
        }
        std::string payload = (*words)[i + 1];
        while (payload.size() % 4 != 0) payload.push_back('=');
        // The shell that runs the payload drops any bits past its last byte;
        // so does the survey, or setting them would hide the command from it.
        auto bytes = support::base64_decode(payload, support::Base64TrailingBits::Ignored);
        decoded_payload = bytes ? encoded_payload_text(*bytes) : std::nullopt;
        return;
    }
}

}  // namespace agent_types::survey
