// The installation questions with a scripted editor and probe: what is asked,
// what is offered, where the answers go, the retry, the confirmation, and a
// failing editor.
#include "agent/config/install_dialogue.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include <chrono>

#include "agent/config/config_file.hpp"
#include "platforms/linux/install/install.hpp"
#include "support/testing/expected_matchers.hpp"
#include "tests/rig/pty.hpp"

namespace agent::config {
namespace {

using support::testing::IsErrWith;
using support::testing::IsOk;
using support::testing::IsOkAnd;
using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::StrEq;

using EditorAnswer = std::expected<std::string, LineEditorError>;

// Answers read_line from a script (EndOfInput once it runs out) and records
// every prompt, initial text and history entry.
class DialogueScriptedEditor final : public LineEditor {
public:
    // One call of read_line, recorded before its answer is looked up, so a read that fails is
    // counted too.
    struct Read {
        std::string prompt;
        std::string initial;
    };

    explicit DialogueScriptedEditor(std::vector<EditorAnswer> answers) : answers_(answers.begin(), answers.end()) {}

    [[nodiscard]] std::expected<std::string, LineEditorError> read_line(std::string_view prompt,
                                                                      std::string_view initial) override {
        reads.push_back({std::string(prompt), std::string(initial)});
        // A dialogue that asks more than the script foresees ends with an error here instead of
        // waiting for input that will not come.
        if (answers_.empty()) return std::unexpected(LineEditorError::end_of_input());
        EditorAnswer next = std::move(answers_.front());
        answers_.pop_front();
        return next;
    }
    void add_history(std::string_view line) override { history.emplace_back(line); }

    std::vector<Read> reads;
    std::vector<std::string> history;

    std::vector<std::string> initials() const {
        std::vector<std::string> out;
        for (const auto& r : reads) out.push_back(r.initial);
        return out;
    }

private:
    std::deque<EditorAnswer> answers_;
};

// A server that answers at the listed candidates only; records each probe
// with the proxy the request would use (the one given, else the
// configuration's).
struct DialogueProbe {
    std::set<std::string> reachable;
    std::vector<std::string> candidates;
    std::vector<std::string> proxies;

    // The returned function refers to this object, so the probe has to outlive the dialogue and
    // must not be moved or copied in between.
    StatusProbe seam() {
        return [this](const AgentConfig& config, std::string_view candidate,
                      const std::optional<std::string>& proxy) -> std::expected<bool, support::BoxedError> {
            candidates.emplace_back(candidate);
            proxies.push_back(proxy.value_or(config.proxy().value_or("<none>")));
            if (candidate.starts_with("http://127.0.0.1:1")) {
                return std::unexpected(support::BoxedError::message("Connection refused"));
            }
            return reachable.contains(std::string(candidate));
        };
    }
};

struct DialogueOutput {
    std::string shown;
    // Appends to `shown` through this object, so it must outlive the sink. Text from several
    // dialogues adds up when a test reuses it.
    PlainOutput sink() {
        return [this](std::string_view text) { shown += text; };
    }
};

const std::string DIALOGUE_INSTANCE_PROMPT =
    "Instance cname or full address (name or https://name.zorv.quelnor.example, etc):\n> ";

AgentConfig dialogue_config() {
    AgentConfig config;
    config.agent_id = "0f3a";
    return config;
}

// The six answers of a run, the server answering at https://acme.example.
std::vector<EditorAnswer> dialogue_answers(std::string install_dir, std::string friendly, std::string key,
                                           std::string confirmation) {
    // In the order of the questions: instance, proxy, directory, friendly name, key, confirmation.
    // The proxy answer is empty, which leaves a configured proxy as it is.
    return {"https://acme.example", "", std::move(install_dir), std::move(friendly), std::move(key),
            std::move(confirmation)};
}

TEST(InstallDialogue, AsksTheSixQuestionsAndStoresTheAnswers) {
    AgentConfig config = dialogue_config();
    DialogueScriptedEditor editor(dialogue_answers("/srv/agent", "Front desk", "K-1", ""));
    DialogueProbe probe{.reachable = {"https://acme.example"}};
    DialogueOutput out;

    ASSERT_THAT(run_install_dialogue(config, editor, probe.seam(), out.sink()), IsOk());

    // Ties the literal above to the text the dialogue itself uses for its first question.
    EXPECT_EQ(DIALOGUE_INSTANCE_PROMPT, instance_prompt_text());
    // Each text up to its line break is plain output; the editor gets "> ".
    EXPECT_EQ(out.shown,
              "Instance cname or full address (name or https://name.zorv.quelnor.example, etc):\n"
              "Proxy, ex user:password@ip:port (optional, empty to skip):\n"
              "Installation directory:\n"
              "Agent friendly Name (optional):\n"
              "Registration key (optional):\n"
              "Install DIZ Oruzi? [Y/n]:\n");
    ASSERT_EQ(editor.reads.size(), 6u);
    for (const auto& read : editor.reads) EXPECT_EQ(read.prompt, "> ");
    // Only the directory question has a default to offer when nothing is configured.
    EXPECT_THAT(editor.initials(), ElementsAre("", "", "/opt/quelnor/agent", "", "", ""));
    // Each answer enters the history, empty ones included; the terminal test below depends on that
    // when it counts its Up keys.
    EXPECT_THAT(editor.history, ElementsAre("https://acme.example", "", "/srv/agent", "Front desk", "K-1", ""));

    EXPECT_EQ(config.options.api_url, "https://acme.example");
    EXPECT_EQ(config.options.proxy, std::nullopt);
    EXPECT_EQ(config.options.install_dir, std::filesystem::path("/srv/agent"));
    EXPECT_EQ(config.options.friendly, "Front desk");
    EXPECT_EQ(config.options.server_key, "K-1");
}

TEST(InstallDialogue, OffersTheConfiguredValues) {
    AgentConfig config = dialogue_config();
    config.options.api_url = "https://configured.example";
    config.options.proxy = "cli.proxy:8080";
    config.options.install_dir = std::filesystem::path("/opt/custom");
    config.options.friendly = "Old name";
    config.options.server_key = "old-key";
    DialogueScriptedEditor editor(dialogue_answers("/opt/custom", "Old name", "old-key", "y"));
    DialogueProbe probe{.reachable = {"https://acme.example"}};
    DialogueOutput out;
    ASSERT_THAT(run_install_dialogue(config, editor, probe.seam(), out.sink()), IsOk());
    // The confirmation has nothing to offer, even though the other five questions show the
    // configured values.
    EXPECT_THAT(editor.initials(), ElementsAre("https://configured.example", "cli.proxy:8080", "/opt/custom",
                                               "Old name", "old-key", ""));

    // A directory that is not text is offered as the default.
    AgentConfig raw = dialogue_config();
    raw.options.install_dir = std::filesystem::path("/opt/\xFF");
    DialogueScriptedEditor raw_editor(dialogue_answers("/opt/x", "", "", ""));
    ASSERT_THAT(run_install_dialogue(raw, raw_editor, probe.seam(), out.sink()), IsOk());
    EXPECT_EQ(raw_editor.reads.at(2).initial, "/opt/quelnor/agent");
}

TEST(InstallDialogue, UnreachableServerAsksAgainWithTheConfiguredTexts) {
    AgentConfig config = dialogue_config();
    config.options.api_url = "https://configured.example";
    config.options.proxy = "cli.proxy:8080";
    DialogueScriptedEditor editor({"http://127.0.0.1:1", "typed.proxy:3128",  // refused
                                   "acme.ok", "",                           // answers as https
                                   "/srv/agent", "", "", ""});
    DialogueProbe probe{.reachable = {"https://acme.ok"}};
    DialogueOutput out;

    ASSERT_THAT(run_install_dialogue(config, editor, probe.seam(), out.sink()), IsOk());

    const std::string round = "Instance cname or full address (name or https://name.zorv.quelnor.example, etc):\n"
                              "Proxy, ex user:password@ip:port (optional, empty to skip):\n";
    const std::string expected = round + "\nCould not communicate with the provided API, please try again.\n\n" + round;
    // Compares just the beginning, since the remaining four questions follow in the same output.
    EXPECT_EQ(out.shown.substr(0, expected.size()), expected);
    // The second round offers the configuration's texts, not the rejected ones.
    ASSERT_GE(editor.reads.size(), 4u);
    EXPECT_EQ(editor.reads[2].initial, "https://configured.example");
    EXPECT_EQ(editor.reads[3].initial, "cli.proxy:8080");
    // The typed proxy served the first round's probes; the empty answer left
    // the command line's for the second round and for the installation.
    EXPECT_THAT(probe.proxies, ElementsAre("typed.proxy:3128", "typed.proxy:3128", "typed.proxy:3128",
                                           "cli.proxy:8080", "cli.proxy:8080"));
    EXPECT_EQ(config.options.api_url, "https://acme.ok");
    EXPECT_EQ(config.options.proxy, "cli.proxy:8080");
    EXPECT_EQ(config.proxy(), "cli.proxy:8080");
}

// The blanks are gone before the first probe and not just in the stored option, so the probe and
// the installation use the same proxy. The typed one replaces the configured one.
TEST(InstallDialogue, TypedProxyIsStoredTrimmed) {
    AgentConfig config = dialogue_config();
    config.options.proxy = "cli.proxy:8080";
    DialogueScriptedEditor editor({"https://acme.example", "  user:pw@10.0.0.1:3128 \t", "/srv", "", "", ""});
    DialogueProbe probe{.reachable = {"https://acme.example"}};
    DialogueOutput out;
    ASSERT_THAT(run_install_dialogue(config, editor, probe.seam(), out.sink()), IsOk());
    EXPECT_THAT(probe.proxies, ElementsAre("user:pw@10.0.0.1:3128"));
    EXPECT_EQ(config.options.proxy, "user:pw@10.0.0.1:3128");
}

// Tells the stored option from the directory in effect. An empty answer stores nothing, even if
// --install-dir had given "/opt/custom", and install_directory() then falls back to the default.
// Any other answer is stored byte for byte, so " /srv/agent " keeps its blanks, unlike the proxy.
TEST(InstallDialogue, InstallDirectoryAnswers) {
    struct Case {
        std::optional<std::filesystem::path> given;  // --install-dir
        std::string answer;
        std::optional<std::filesystem::path> stored;
        std::string directory;  // what the installation uses
    };
    const std::vector<Case> cases = {
        // Clearing the offered text is no choice: the default applies.
        {std::nullopt, "", std::nullopt, "/opt/quelnor/agent"},
        {std::filesystem::path("/opt/custom"), "", std::nullopt, "/opt/quelnor/agent"},
        // Anything else as typed, blanks included.
        {std::nullopt, " /srv/agent ", std::filesystem::path(" /srv/agent "), " /srv/agent "},
        {std::nullopt, "/srv/\xC3\xA9", std::filesystem::path("/srv/\xC3\xA9"), "/srv/\xC3\xA9"},
    };
    for (const auto& c : cases) {
        AgentConfig config = dialogue_config();
        config.options.install_dir = c.given;
        DialogueScriptedEditor editor(dialogue_answers(c.answer, "", "", ""));
        DialogueProbe probe{.reachable = {"https://acme.example"}};
        DialogueOutput out;
        ASSERT_THAT(run_install_dialogue(config, editor, probe.seam(), out.sink()), IsOk()) << c.answer;
        EXPECT_EQ(config.options.install_dir, c.stored) << c.answer;
        EXPECT_EQ(config.install_directory().native(), c.directory) << c.answer;
    }
}

TEST(InstallDialogue, FriendlyNameAndKeyAreStoredAsTypedAndWrittenEscaped) {
    const std::string long_key(64 * 1024, 'k');
    const std::string friendly = "\xC3\xA9 \"desk\"\t\x01\x7f\\";
    AgentConfig config = dialogue_config();
    DialogueScriptedEditor editor(dialogue_answers("/srv", friendly, long_key + "\x1b", ""));
    DialogueProbe probe{.reachable = {"https://acme.example"}};
    DialogueOutput out;
    ASSERT_THAT(run_install_dialogue(config, editor, probe.seam(), out.sink()), IsOk());
    EXPECT_EQ(config.options.friendly, friendly);
    EXPECT_EQ(config.options.server_key, long_key + "\x1b");

    std::string toml;
    ASSERT_THAT(linux_survey::install::serialize_install_options(config.install_options(), toml), IsOk());
    EXPECT_THAT(toml, ::testing::HasSubstr("\"\xC3\xA9" R"( \"desk\"\t\u0001\u007F\\")"));
    EXPECT_THAT(toml, ::testing::HasSubstr(R"(kkk\u001B")"));
    // Reading the text back has to give the exact bytes again, for the 65537-byte key as well.
    const auto parsed = ConfigFile::parse(toml);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().debug();
    EXPECT_EQ(parsed->friendly_name, friendly);
    EXPECT_EQ(parsed->server_key, long_key + "\x1b");

    // An empty friendly name is an empty name, not none.
    AgentConfig empty = dialogue_config();
    empty.options.friendly = "Old name";
    DialogueScriptedEditor empty_editor(dialogue_answers("/srv", "", "", ""));
    ASSERT_THAT(run_install_dialogue(empty, empty_editor, probe.seam(), out.sink()), IsOk());
    // Compared with an optional holding "", so a missing value would fail here as much as the old
    // name.
    EXPECT_EQ(empty.options.friendly, std::optional<std::string>(""));
    EXPECT_EQ(empty.friendly_name(), std::optional<std::string>(""));
}

// Blanks around the answer and its case do not matter; the first letter decides. An empty answer
// or one starting with y installs, hence "yak" does too. Everything else cancels, not only words
// in n: "maybe", "0" and "oui" end the dialogue as well.
TEST(InstallDialogue, Confirmation) {
    struct Case {
        std::string answer;
        bool installs;
    };
    const std::vector<Case> cases = {
        {"", true},       {" \t ", true}, {"y", true},     {"Y", true},    {"yes", true},
        {" YES please ", true}, {"yak", true}, {"n", false},  {"N", false},   {"no", false},
        {" Nope", false}, {"maybe", false}, {"0", false},  {"\xC3\xA9", false}, {"oui", false},
    };
    for (const auto& c : cases) {
        AgentConfig config = dialogue_config();
        DialogueScriptedEditor editor(dialogue_answers("/srv", "", "", c.answer));
        DialogueProbe probe{.reachable = {"https://acme.example"}};
        DialogueOutput out;
        const auto result = run_install_dialogue(config, editor, probe.seam(), out.sink());
        if (c.installs) {
            EXPECT_THAT(result, IsOk()) << '"' << c.answer << '"';
        } else {
            // Canceling comes back as an error carrying this message, so a caller cannot take it
            // for a finished dialogue.
            ASSERT_THAT(result, IsErrWith(StrEq("User canceled installation"))) << '"' << c.answer << '"';
            EXPECT_EQ(result.error().debug(), "\"User canceled installation\"");
        }
        // The confirmation is asked without initial text and kept in the history.
        ASSERT_EQ(editor.reads.size(), 6u);
        EXPECT_EQ(editor.reads.back().initial, "");
        EXPECT_EQ(editor.history.back(), c.answer);
    }
}

// Fails each of the six reads in turn with each of the three errors, 18 dialogues in all. With at
// = 2 the instance and proxy answers succeed, one probe is made, and the directory question fails
// as the third read.
TEST(InstallDialogue, EditorFailureEndsTheDialogue) {
    const std::vector<LineEditorError> errors = {
        LineEditorError::interrupted(), LineEditorError::end_of_input(),
        LineEditorError::terminal(support::IoError::from_errno(EIO))};
    for (std::size_t at = 0; at < 6; ++at) {
        for (const auto& error : errors) {
            std::vector<EditorAnswer> answers = dialogue_answers("/srv", "", "", "");
            // Keeps the first `at` good answers; the error is then appended as the answer to the
            // next question.
            answers.resize(at);
            answers.push_back(std::unexpected(error));
            AgentConfig config = dialogue_config();
            DialogueScriptedEditor editor(answers);
            DialogueProbe probe{.reachable = {"https://acme.example"}};
            DialogueOutput out;
            const auto result = run_install_dialogue(config, editor, probe.seam(), out.sink());
            ASSERT_FALSE(result.has_value()) << at << " " << error.debug();
            // The error must still be a LineEditorError inside the general error type, so that a
            // caller can tell an interrupt from a broken terminal. Turning it into text on the way
            // would break this.
            const auto* carried = result.error().downcast<LineEditorError>();
            ASSERT_NE(carried, nullptr) << result.error().debug();
            EXPECT_EQ(*carried, error);
            EXPECT_EQ(editor.reads.size(), at + 1) << "nothing is asked after the failure";
            EXPECT_EQ(editor.history.size(), at) << "a failed read adds no history";
            // The server is probed only once both of its answers are in.
            EXPECT_EQ(probe.candidates.size(), at < 2 ? 0u : 1u) << at;
        }
    }
}

// Everything up to and including the last line break goes to the plain output and the remainder to
// the editor. "Two\nlines:\n> " therefore splits before "> " and not after "Two". Text without a
// break shows nothing, and text ending in one leaves the editor an empty prompt.
TEST(InstallDialoguePrompt, SplitsThePromptAtItsLastLineBreak) {
    struct Case {
        std::string text;
        std::string shown;
        std::string editor_prompt;
    };
    const std::vector<Case> cases = {
        {"Question:\n> ", "Question:\n", "> "},
        {"Two\nlines:\n> ", "Two\nlines:\n", "> "},
        {"> ", "", "> "},
        {"Ends in a break\n", "Ends in a break\n", ""},
    };
    for (const auto& c : cases) {
        DialogueScriptedEditor editor({"answer"});
        DialogueOutput out;
        // The answer comes back as typed text without being read as yes or no, and prompt() adds
        // it to the history itself.
        EXPECT_THAT(prompt(editor, c.text, "offered", out.sink()), IsOkAnd(Eq(PromptAnswer::typed("answer"))));
        EXPECT_EQ(out.shown, c.shown);
        ASSERT_EQ(editor.reads.size(), 1u);
        EXPECT_EQ(editor.reads[0].prompt, c.editor_prompt);
        EXPECT_EQ(editor.reads[0].initial, "offered");
        EXPECT_THAT(editor.history, ElementsAre("answer"));
    }
}

// The answer is trimmed and its first letter decides, whatever its case: "  Yeah " is yes and
// "\tnever\n" is no. What is neither stays as trimmed text with its case kept. An empty answer is
// typed("") and not yes; that it means consent is decided by the dialogue, not here.
TEST(PromptAnswerTest, ClassifiesConfirmationsAndShowsAsText) {
    struct Case {
        std::string typed;
        PromptAnswer answer;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"y", PromptAnswer::yes(), "Yes"},
        {"  Yeah ", PromptAnswer::yes(), "Yes"},
        {"N", PromptAnswer::no(), "No"},
        {"\tnever\n", PromptAnswer::no(), "No"},
        {"", PromptAnswer::typed(""), ""},
        {"   ", PromptAnswer::typed(""), ""},
        {" Maybe ", PromptAnswer::typed("Maybe"), "Maybe"},
        {"\xC3\x9D", PromptAnswer::typed("\xC3\x9D"), "\xC3\x9D"},  // "Ý" is no "y"
    };
    for (const auto& c : cases) {
        const PromptAnswer answer = PromptAnswer::classify_confirmation(c.typed);
        EXPECT_EQ(answer, c.answer) << c.typed;
        EXPECT_EQ(answer.to_text(), c.text) << c.typed;
    }
}

// The dialogue on a real terminal with the real editor; the child reports
// the outcome and the stored answers.
int dialogue_on_terminal() {
    // Runs in the child process, and its return value becomes the exit status. 9 says that no
    // terminal editor could be opened. A dialogue that fails still returns 0, because its outcome
    // is told in the report.
    auto editor = open_terminal_editor();
    if (!editor) return 9;
    AgentConfig config = dialogue_config();
    DialogueProbe probe{.reachable = {"https://acme.example"}};
    // Called without an output sink, so the questions go wherever the dialogue writes by default,
    // and the parent reads them from the terminal.
    const auto result = run_install_dialogue(config, **editor, probe.seam());
    // The brackets let the parent find the outcome among the echoed input and the prompts on the
    // same terminal.
    std::string report = result ? "[RESULT:ok]" : "[RESULT:" + result.error().debug() + "]";
    if (result) {
        report += "[URL:" + config.options.api_url.value_or("-") + "]";
        report += "[DIR:" + (config.options.install_dir ? config.options.install_dir->native() : "-") + "]";
        report += "[FRIENDLY:" + config.options.friendly.value_or("-") + "]";
    }
    report += "\n";
    (void)!::write(STDOUT_FILENO, report.data(), report.size());
    return 0;
}

using namespace std::chrono_literals;
constexpr auto DIALOGUE_WAIT = 5s;
// The terminal turns each line feed into CR LF.
constexpr std::string_view INSTANCE_ON_SCREEN = "etc):\r\n> ";
// Both texts include the "> " of the editor, so the tests type only once the prompt itself is on
// the screen and not merely the question above it.
constexpr std::string_view PROXY_ON_SCREEN = "empty to skip):\r\n> ";

TEST(InstallDialogueOnTerminal, RetryHistoryAndInstall) {
    rig::PtyChild child(dialogue_on_terminal);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.wait_for(INSTANCE_ON_SCREEN, DIALOGUE_WAIT)) << child.output();
    child.write("http://127.0.0.1:1");
    child.write(rig::ENTER);
    ASSERT_TRUE(child.wait_for(PROXY_ON_SCREEN, DIALOGUE_WAIT)) << child.output();
    child.write(rig::ENTER);
    ASSERT_TRUE(child.wait_for("\r\nCould not communicate with the provided API, please try again.\r\n\r\n",
                               DIALOGUE_WAIT))
        << child.output();
    ASSERT_TRUE(child.wait_for(INSTANCE_ON_SCREEN, DIALOGUE_WAIT)) << child.output();
    // Two Ups reach the rejected address; Ctrl-U clears the line again.
    child.write(rig::UP);
    // The history's newest entry is the empty proxy answer, so the first Up shows an empty line
    // and the second one brings back the address.
    child.write(rig::UP);
    ASSERT_TRUE(child.wait_for("http://127.0.0.1:1", DIALOGUE_WAIT)) << child.output();
    // The hex escape ends at the h because that is not a hex digit. An address starting with a
    // digit or a letter from a to f would be swallowed by the escape and would need a separate
    // string literal.
    child.write("\x15https://acme.example");
    child.write(rig::ENTER);
    ASSERT_TRUE(child.wait_for(PROXY_ON_SCREEN, DIALOGUE_WAIT)) << child.output();
    child.write(rig::ENTER);
    ASSERT_TRUE(child.wait_for("Installation directory:\r\n> ", DIALOGUE_WAIT)) << child.output();
    ASSERT_TRUE(child.wait_for("/opt/quelnor/agent", DIALOGUE_WAIT)) << child.output();
    // Takes the offered directory unchanged, which is why the report shows the default path.
    child.write(rig::ENTER);
    ASSERT_TRUE(child.wait_for("Agent friendly Name (optional):\r\n> ", DIALOGUE_WAIT)) << child.output();
    // A two-byte letter, to see that the editor passes on a character longer than one byte intact.
    child.write("\xC3\xA9");
    child.write(rig::ENTER);
    ASSERT_TRUE(child.wait_for("Registration key (optional):\r\n> ", DIALOGUE_WAIT)) << child.output();
    child.write(rig::ENTER);
    ASSERT_TRUE(child.wait_for("Install DIZ Oruzi? [Y/n]:\r\n> ", DIALOGUE_WAIT)) << child.output();
    child.write(rig::ENTER);
    // The fields follow each other without a gap, so this single wait checks the result, the
    // address, the directory and the name together.
    EXPECT_TRUE(child.wait_for("[RESULT:ok][URL:https://acme.example][DIR:/opt/quelnor/agent][FRIENDLY:\xC3\xA9]",
                               DIALOGUE_WAIT))
        << child.output();
    const auto status = child.wait_exit(DIALOGUE_WAIT);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited_with(0));
}

TEST(InstallDialogueOnTerminal, CtrlCEndsItWithTheTerminalEchoing) {
    rig::PtyChild child(dialogue_on_terminal);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.wait_for(INSTANCE_ON_SCREEN, DIALOGUE_WAIT)) << child.output();
    child.write("acme");
    child.write(rig::ENTER);
    ASSERT_TRUE(child.wait_for(PROXY_ON_SCREEN, DIALOGUE_WAIT)) << child.output();
    // Pressed at the proxy question, after the instance answer was accepted but before a probe can
    // take place, since the server is asked only when both answers are in.
    child.write(rig::CTRL_C);
    EXPECT_TRUE(child.wait_for("[RESULT:Interrupted]", DIALOGUE_WAIT)) << child.output();
    const auto status = child.wait_exit(DIALOGUE_WAIT);
    ASSERT_TRUE(status.has_value());
    // A child killed by the interrupt signal would not have exited with 0. The key has to reach
    // the editor as input and come back as an error that the dialogue returns.
    EXPECT_TRUE(status->exited_with(0));
    // Line editing switches echo and line mode off while it reads. Both have to be on again
    // afterwards, or the user's shell would be left without visible typing.
    EXPECT_TRUE(child.slave_modes_echo_icanon());
}

}  // namespace
}  // namespace agent::config
