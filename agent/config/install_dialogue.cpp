/*
 * Asks the questions of an interactive installation and stores the answers in `config.options`.
 * `run_install_dialogue` repeats the server and proxy questions until `verify_api_url` accepts
 * them, then asks for the directory, the friendly name, the registration key and a confirmation,
 * in that order. Each question goes through `prompt`, which divides its text between the plain
 * output and the line editor. An editor failure at any question ends the dialogue at once, and
 * answers stored before it stay in `config`.
 */
#include "agent/config/install_dialogue.hpp"

#include "agent/config/instance_address.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace agent::config {

std::string PromptAnswer::to_text() const {
    switch (kind) {
        case Kind::Text: return text;
        case Kind::Yes: return "Yes";
        case Kind::No: return "No";
    }
    // Reached only when `kind` holds a value that is none of the enumerators; it gives that path a
    // return value too.
    return text;
}

PromptAnswer PromptAnswer::classify_confirmation(std::string_view answer) {
    const std::string_view trimmed = support::trim(answer);
    const std::string lower = support::to_lower(trimmed);
    // Only the first letter decides: " Yes please" is Yes and "nope" is No, while "maybe" stays
    // Text. A blank answer becomes Text with an empty string, which the dialogue tells apart from
    // other text.
    if (lower.starts_with('y')) return yes();
    if (lower.starts_with('n')) return no();
    return typed(std::string(trimmed));
}

const PlainOutput& stdout_output() {
    // Built on the first call and kept until the program ends, so the returned reference can serve
    // as a default argument.
    static const PlainOutput out = [](std::string_view text) { support::write_stdout(text); };
    return out;
}

std::expected<PromptAnswer, LineEditorError> prompt(LineEditor& editor, std::string_view prompt_text,
                                                    std::string_view initial, const PlainOutput& out) {
    // The editor redraws its prompt: a line break inside it would break that.
    std::string_view editor_prompt = prompt_text;
    // "Installation directory:\n> " is split after its break: the question goes to `out` and "> "
    // to the editor. A text without a break goes to the editor whole.
    if (const auto last_break = prompt_text.rfind('\n'); last_break != std::string_view::npos) {
        out(prompt_text.substr(0, last_break + 1));
        editor_prompt = prompt_text.substr(last_break + 1);
    }
    auto line = editor.read_line(editor_prompt, initial);
    if (!line) return std::unexpected(line.error());
    // The history takes the line before the move below empties it.
    editor.add_history(*line);
    return PromptAnswer::typed(std::move(*line));
}

std::string instance_prompt_text() {
    return "Instance cname or full address (name or https://name" + std::string(MAKER_DOMAIN_SUFFIX) + ", etc):\n> ";
}

namespace {

// The installation directory offered: the configured one when it is text.
std::string install_directory_text(const AgentConfig& config) {
    // A path may hold arbitrary bytes, but the offer is placed in an editable line of text, so one
    // that is not UTF-8 gives way to the default directory.
    std::string directory = config.install_directory().native();
    if (!support::is_valid_utf8(directory)) return std::string(DEFAULT_INSTALL_DIRECTORY);
    return directory;
}

}  // namespace

std::expected<void, support::BoxedError> run_install_dialogue(AgentConfig& config, LineEditor& editor,
                                                              const StatusProbe& probe, const PlainOutput& out) {
    const std::string instance_prompt = instance_prompt_text();
    for (;;) {
        // Each round offers the configuration's values, never a rejected answer.
        auto instance = prompt(editor, instance_prompt, config.api_url().value_or(""), out);
        if (!instance) return std::unexpected(support::BoxedError(instance.error()));
        auto proxy_answer = prompt(editor, PROXY_PROMPT, config.proxy().value_or(""), out);
        if (!proxy_answer) return std::unexpected(support::BoxedError(proxy_answer.error()));
        std::optional<std::string> proxy;
        // A blank answer leaves `proxy` without a value rather than with an empty string; the
        // check below and the store after it both rely on that difference.
        if (const auto trimmed = support::trim(proxy_answer->text); !trimmed.empty()) proxy = std::string(trimmed);

        auto verified = verify_api_url(config, instance->text, proxy, probe);
        if (!verified) {
            out(RETRY_MESSAGE);
            continue;
        }
        // Address and proxy are stored only after the check succeeded, so a rejected round does
        // not put its answers into the next round's offers.
        config.options.api_url = std::move(*verified);
        if (proxy) config.options.proxy = std::move(proxy);
        break;
    }

    auto directory = prompt(editor, INSTALL_DIRECTORY_PROMPT, install_directory_text(config), out);
    if (!directory) return std::unexpected(support::BoxedError(directory.error()));
    // Clearing the offered directory means no choice: the default applies.
    if (directory->text.empty()) {
        config.options.install_dir.reset();
    } else {
        config.options.install_dir = std::filesystem::path(std::move(directory->text));
    }

    auto friendly = prompt(editor, FRIENDLY_NAME_PROMPT, config.friendly_name().value_or(""), out);
    if (!friendly) return std::unexpected(support::BoxedError(friendly.error()));
    // Unlike the proxy, an empty name or key is stored as an empty text and so replaces the value
    // that was offered.
    config.options.friendly = std::move(friendly->text);

    auto key = prompt(editor, SERVER_KEY_PROMPT, config.server_key().value_or(""), out);
    if (!key) return std::unexpected(support::BoxedError(key.error()));
    config.options.server_key = std::move(key->text);

    auto confirmation = prompt(editor, CONFIRM_PROMPT, "", out);
    if (!confirmation) return std::unexpected(support::BoxedError(confirmation.error()));
    const PromptAnswer answer = PromptAnswer::classify_confirmation(confirmation->text);
    // Enter alone accepts, matching the capital Y in "[Y/n]". Text such as "maybe" counts as a
    // refusal, just like No.
    if (answer.kind == PromptAnswer::Kind::Yes || (answer.kind == PromptAnswer::Kind::Text && answer.text.empty())) {
        return {};
    }
    return std::unexpected(support::BoxedError::message("User canceled installation"));
}

}  // namespace agent::config
