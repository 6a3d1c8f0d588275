#pragma once
// The interactive installation: the questions an administrator answers in a
// terminal when the command line does not hold everything an installation
// needs. The answers go into the command-line part of the configuration,
// where the installation finds them.
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "agent/config/agent_config.hpp"
#include "agent/config/line_editor.hpp"
#include "agent/config/verify_api_url.hpp"
#include "support/error.hpp"

namespace agent::config {

// The answer to one question: the text typed, or a yes/no confirmation.
struct PromptAnswer {
    enum class Kind { Text, Yes, No };

    Kind kind = Kind::Text;
    std::string text;  // the text typed (Text only)

    static PromptAnswer typed(std::string text) { return PromptAnswer{Kind::Text, std::move(text)}; }
    static PromptAnswer yes() { return PromptAnswer{Kind::Yes, {}}; }
    static PromptAnswer no() { return PromptAnswer{Kind::No, {}}; }

    // The typed text, "Yes" or "No".
    std::string to_text() const;

    // A confirmation, trimmed and lower-cased: beginning with "y" is Yes, with
    // "n" No; anything else is Text holding the trimmed answer.
    static PromptAnswer classify_confirmation(std::string_view answer);

    friend bool operator==(const PromptAnswer&, const PromptAnswer&) = default;
};

// Where plain messages go: whole texts, in order.
using PlainOutput = std::function<void(std::string_view)>;

// Standard output, each text written whole (write errors are ignored).
const PlainOutput& stdout_output();

// Asks one question: the text up to and including its last line break is
// written to `out`, the rest (e.g. "> ") is the editor's prompt, `initial` is
// in the editable line. The line read goes into the history and comes back
// as Text.
[[nodiscard]] std::expected<PromptAnswer, LineEditorError> prompt(LineEditor& editor, std::string_view prompt_text,
                                                                  std::string_view initial,
                                                                  const PlainOutput& out = stdout_output());

// The question texts, in the order they are asked.
std::string instance_prompt_text();
inline constexpr std::string_view PROXY_PROMPT = "Proxy, ex user:password@ip:port (optional, empty to skip):\n> ";
inline constexpr std::string_view INSTALL_DIRECTORY_PROMPT = "Installation directory:\n> ";
inline constexpr std::string_view FRIENDLY_NAME_PROMPT = "Agent friendly Name (optional):\n> ";
inline constexpr std::string_view SERVER_KEY_PROMPT = "Registration key (optional):\n> ";
inline constexpr std::string_view CONFIRM_PROMPT = "Install DIZ Oruzi? [Y/n]:\n> ";
inline constexpr std::string_view RETRY_MESSAGE =
    "\nCould not communicate with the provided API, please try again.\n\n";

// Asks for the server (until an address answers through `probe`) and the
// proxy, then for the installation directory, the friendly name and the
// registration key, and for a confirmation. The answers are stored in
// `config.options`: the verified address; the proxy when one was typed (an
// empty answer keeps a `--proxy` of the command line); the directory as typed
// (an empty answer leaves none, so the default applies); the friendly name
// and key as typed. A declined confirmation fails with "User canceled
// installation"; a line editor failure comes back boxed.
[[nodiscard]] std::expected<void, support::BoxedError> run_install_dialogue(
    AgentConfig& config, LineEditor& editor, const StatusProbe& probe = api_status_probe(),
    const PlainOutput& out = stdout_output());

}  // namespace agent::config
