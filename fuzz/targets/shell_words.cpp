// The shell-style word splitter, and the encoded-command rule on the same
// text as a PowerShell's parameters. Words that split are quoted again and
// must split back to themselves.
#include <cstdlib>
#include <optional>
#include <string>

#include "agent_types/survey/encoded_command.hpp"
#include "fuzz/fuzz_target.hpp"
#include "support/shell_words.hpp"
#include "support/text.hpp"

ZORV_FUZZ_TARGET(shell_words)(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = zorv::fuzz::as_text(data, size);
    if (auto words = support::split_shell_words(text)) {
        std::string quoted;
        for (const auto& word : *words) {
            quoted += " '";
            for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
            quoted += "'";
        }
        auto again = support::split_shell_words(quoted);
        if (!again || *again != *words) std::abort();
    }
    std::optional<std::string> payload;
    agent_types::survey::apply_encoded_command(payload, std::filesystem::path("/usr/bin/pwsh"), std::string(text));
    if (payload && !support::is_valid_utf8(*payload)) std::abort();
    return 0;
}
