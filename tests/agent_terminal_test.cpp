// The built agent on a real terminal: the installation dialogue, its
// interrupts and cancel, the retry after a server that does not answer like
// one, and the administrator message on a terminal that goes away.
#include <gmock/gmock.h>
#include <grp.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent/config/instance_address.hpp"
#include "tests/e2e_scene.hpp"
#include "tests/rig/pty.hpp"

namespace {

using namespace e2e;
using namespace std::chrono_literals;

const std::string INSTANCE_PROMPT = "Instance cname or full address (name or https://name" +
                                    std::string(agent::config::MAKER_DOMAIN_SUFFIX) + ", etc):";
const std::string PROXY_PROMPT = "Proxy, ex user:password@ip:port (optional, empty to skip):";
const std::string DIRECTORY_PROMPT = "Installation directory:";
const std::string FRIENDLY_PROMPT = "Agent friendly Name (optional):";
const std::string KEY_PROMPT = "Registration key (optional):";
const std::string CONFIRM_PROMPT = "Install DIZ Oruzi? [Y/n]:";
const std::string RETRY_MESSAGE = "Could not communicate with the provided API, please try again.";
// Ctrl-A, Ctrl-K: the whole line cleared.
constexpr std::string_view CLEAR_LINE = "\x01\x0b";

// A user at the agent's terminal; every wait that fails is noted with what
// the terminal showed since the last text found.
class User {
public:
    User(rig::PtyChild& pty, rig::Checks& checks) : pty_(pty), checks_(checks) {}

    bool sees(const std::string& text, std::chrono::milliseconds timeout = 30s) {
        if (pty_.wait_for(text, timeout)) return true;
        checks_.expect(false, "never saw [" + text + "]; after the last text: [" + std::string(pty_.unread()) + "]");
        return false;
    }
    // Waits for the prompt and its "> " line.
    bool at(const std::string& prompt) { return sees(prompt) && sees("> "); }
    void types(std::string_view text) { checks_.expect(pty_.write(text), "typing failed"); }
    void answers(std::string_view text) {
        types(text);
        types(rig::ENTER);
    }
    // Ends the dialogue; the status and, on a terminal still open, its modes.
    void ends_with(int status, const std::string& text = {}) {
        if (!text.empty()) sees(text);
        const auto ended = pty_.wait_exit(120s);
        checks_.expect(ended.has_value(), "still running; output: [" + pty_.output() + "]");
        if (!ended) return;
        checks_.expect(ended->exited_with(status),
                       "status " + std::to_string(ended->code.value_or(-1)) + " (signal " +
                           std::to_string(ended->signal.value_or(0)) + ") instead of " + std::to_string(status) +
                           "; output: [" + pty_.output() + "]");
        checks_.expect(pty_.slave_modes_echo_icanon(), "the terminal was left without ECHO or ICANON");
    }
    // The process ends by `signal`, the terminal left echoing.
    void killed_by(int signal) {
        const auto ended = pty_.wait_exit(30s);
        checks_.expect(ended.has_value() && ended->killed_by(signal),
                       "not ended by signal " + std::to_string(signal) + ": [" + pty_.output() + "]");
        checks_.expect(pty_.slave_modes_echo_icanon(), "the terminal was left without ECHO or ICANON");
    }

private:
    rig::PtyChild& pty_;
    rig::Checks& checks_;
};

// Runs the copy as root on a terminal in the scene's namespace; `dialogue`
// plays the user, `after` checks what is left in the namespace.
std::optional<std::string> on_terminal(Scene& scene, const std::vector<std::string>& args,
                                       const std::function<void(User&)>& dialogue,
                                       const std::function<void(rig::Checks&)>& after = {}) {
    std::vector<std::string> argv = {scene.folder.exe().native()};
    for (const auto& a : args) argv.push_back(expand(a, scene));
    const auto env = agent_env(scene);
    return in_scene(scene, [&] {
        rig::Checks checks;
        rig::PtyChild pty(scene.folder.exe().native(), argv, env);
        if (!pty.started()) return std::string("no terminal child");
        User user(pty, checks);
        dialogue(user);
        if (after) after(checks);
        return checks.failures();
    });
}

// A server whose status replies come from `reply` (for every probe).
json status_script(const json& reply, int copies = 8) {
    json script = json::array();
    for (int i = 0; i < copies; ++i) {
        json r = reply;
        r["method"] = "GET";
        r["path"] = "/api/status";
        script.push_back(r);
    }
    return script;
}

#define SKIP_WITHOUT_NAMESPACE(result) \
    if (!(result)) GTEST_SKIP() << "the namespace rig needs mount and UTS namespaces (root)"

// A first answer no server takes, the retry, then an install through the
// dialogue with the loopback server's address.
TEST(AgentTerminal, TheDialogueRetriesThenInstallsWhatWasTyped) {
    Scene scene;
    scene.serve(status_script({{"status", 200}, {"body", "{\"ok\": true}"}}));
    const std::string url = scene.url();
    const std::string config_path = std::string(INSTALLED_DIR) + "/config.toml";
    const auto failures = on_terminal(
        scene, {},
        [&](User& user) {
            user.sees("Installing agent...");
            if (!user.at(INSTANCE_PROMPT)) return;
            user.answers("http://127.0.0.1:1");
            if (!user.at(PROXY_PROMPT)) return;
            user.answers("");
            if (!user.sees(RETRY_MESSAGE)) return;
            // The same first prompt, its line empty again; two Ups reach the rejected address.
            if (!user.at(INSTANCE_PROMPT)) return;
            user.types(rig::UP);
            user.types(rig::UP);
            if (!user.sees("http://127.0.0.1:1", 5s)) return;
            user.types(CLEAR_LINE);
            user.answers(url);
            if (!user.at(PROXY_PROMPT)) return;
            user.answers("   ");  // blanks only: no proxy
            if (!user.at(DIRECTORY_PROMPT)) return;
            user.types(CLEAR_LINE);  // no choice: the default directory
            user.types(rig::ENTER);
            if (!user.at(FRIENDLY_PROMPT)) return;
            user.answers("\xc3\xa9");
            if (!user.at(KEY_PROMPT)) return;
            user.answers("");
            if (!user.at(CONFIRM_PROMPT)) return;
            user.types(rig::ENTER);
            user.ends_with(0, "The service is installed; the init system is not running, so it was not started.");
        },
        [&](rig::Checks& checks) {
            const auto config = read_if_there(config_path);
            checks.expect(config.has_value(), "no installed config.toml");
            if (!config) return;
            checks.expect(config->find("api-url = \"" + url + "\"") != std::string::npos, "api-url: " + *config);
            checks.expect(config->find("friendly-name = \"\xc3\xa9\"") != std::string::npos,
                          "friendly-name: " + *config);
            checks.expect(config->find("proxy") == std::string::npos, "a proxy: " + *config);
        });
    SKIP_WITHOUT_NAMESPACE(failures);
    EXPECT_EQ(*failures, "");
    EXPECT_THAT(systemctl_calls(scene.host), ::testing::ElementsAre("systemctl daemon-reload", "systemctl enable ZORVAgent",
                                                              "systemctl start ZORVAgent"));
}

TEST(AgentTerminal, NoAtTheConfirmationCancels) {
    Scene scene;
    scene.serve(status_script({{"status", 200}, {"body", "{}"}}));
    const std::string url = scene.url();
    const auto failures = on_terminal(scene, {}, [&](User& user) {
        for (const auto& [prompt, answer] : std::vector<std::pair<std::string, std::string>>{
                 {INSTANCE_PROMPT, url}, {PROXY_PROMPT, ""}, {DIRECTORY_PROMPT, ""}, {FRIENDLY_PROMPT, ""},
                 {KEY_PROMPT, ""}, {CONFIRM_PROMPT, "n"}}) {
            if (!user.at(prompt)) return;
            user.answers(answer);
        }
        user.ends_with(1, "Error: \"User canceled installation\"");
    });
    SKIP_WITHOUT_NAMESPACE(failures);
    EXPECT_EQ(*failures, "");
    EXPECT_THAT(systemctl_calls(scene.host), ::testing::IsEmpty());
}

// Ctrl-C at each prompt in turn: the interrupt ends the run, the terminal echoes again.
TEST(AgentTerminal, CtrlCAtAnyPromptInterrupts) {
    const std::vector<std::string> prompts = {INSTANCE_PROMPT, PROXY_PROMPT, DIRECTORY_PROMPT,
                                              FRIENDLY_PROMPT, KEY_PROMPT,   CONFIRM_PROMPT};
    for (std::size_t stop = 0; stop < prompts.size(); ++stop) {
        SCOPED_TRACE(prompts[stop]);
        Scene scene;
        scene.serve(status_script({{"status", 200}, {"body", "{}"}}));
        const std::string url = scene.url();
        const auto failures = on_terminal(scene, {}, [&](User& user) {
            for (std::size_t i = 0; i < stop; ++i) {
                if (!user.at(prompts[i])) return;
                user.answers(i == 0 ? url : "");
            }
            if (!user.at(prompts[stop])) return;
            user.types(rig::CTRL_C);
            user.ends_with(1, "Error: Interrupted");
        });
        SKIP_WITHOUT_NAMESPACE(failures);
        EXPECT_EQ(*failures, "");
    }
}

// Status replies that are not a server's: the retry message, no crash, no hang.
TEST(AgentTerminal, AStatusReplyThatIsNotAServersBringsTheRetry) {
    struct Row {
        std::string name;
        json reply;  // null: nobody listens
    };
    const std::vector<Row> rows = {
        {"refused", nullptr},
        {"404", {{"status", 404}, {"body", "missing"}}},
        {"302", {{"status", 302}, {"headers", {{"Location", "/elsewhere"}}}, {"body", ""}}},
        {"500", {{"status", 500}, {"body", "boom"}}},
        {"200 not json", {{"status", 200}, {"body", "not json"}}},
        {"200 empty", {{"status", 200}, {"body", ""}}},
        {"endless body", {{"status", 200}, {"action", "endless"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Scene scene;
        std::string url;
        if (row.reply.is_null()) {
            url = scene.refused_url();
        } else {
            scene.serve(status_script(row.reply));
            url = scene.url();
        }
        const auto failures = on_terminal(scene, {}, [&](User& user) {
            if (!user.at(INSTANCE_PROMPT)) return;
            user.answers(url);
            if (!user.at(PROXY_PROMPT)) return;
            user.answers("");
            if (!user.sees(RETRY_MESSAGE, 120s)) return;
            if (!user.at(INSTANCE_PROMPT)) return;
            user.types(rig::CTRL_C);
            user.ends_with(1, "Error: Interrupted");
        });
        SKIP_WITHOUT_NAMESPACE(failures);
        EXPECT_EQ(*failures, "");
    }
}

// Not root, no configuration: the administrator message on a terminal whose
// master side is closed before the line is read. The hang-up signal is
// ignored (as under nohup), so the read itself meets the closed terminal.
TEST(AgentTerminal, ATerminalGoneAtTheAdministratorMessageIsFatal) {
    Scene scene;
    const std::string exe = scene.folder.exe().native();
    const auto env = agent_env(scene);
    const auto failures = in_scene(scene, [&] {
        rig::Checks checks;
        std::vector<std::string> env_with_term = env;
        env_with_term.push_back("TERM=xterm");
        rig::PtyChild pty([&]() -> int {
            if (::setgroups(0, nullptr) != 0 || ::setgid(rig::NOBODY) != 0 || ::setuid(rig::NOBODY) != 0) return 125;
            ::signal(SIGHUP, SIG_IGN);
            std::vector<char*> argv = {const_cast<char*>(exe.c_str()), nullptr};
            std::vector<char*> envp;
            for (auto& e : env_with_term) envp.push_back(e.data());
            envp.push_back(nullptr);
            ::execve(exe.c_str(), argv.data(), envp.data());
            return 127;
        });
        checks.expect(pty.wait_for("Press ENTER to close", 30s), "no administrator message: " + pty.output());
        std::this_thread::sleep_for(200ms);  // the child is in its read
        pty.close_master();
        const auto ended = pty.wait_exit(30s);
        checks.expect(ended && ended->exited_with(70),
                      "status " + std::to_string(ended ? ended->code.value_or(-1) : -1) + " (signal " +
                          std::to_string(ended ? ended->signal.value_or(0) : 0) + ") instead of 70");
        return checks.failures();
    });
    SKIP_WITHOUT_NAMESPACE(failures);
    EXPECT_EQ(*failures, "");
}

// ---------------------------------------------------------------------------
// The Lua prompt (`--repl`) as a person uses it.

const std::string NIL_TO_STRING =
    "Lua Error: callback error: error converting Lua nil to String (expected string or number): stack traceback:";

// Values, expressions shown as nothing, an error, Up, Ctrl-C in an endless
// loop, then Ctrl-D: each with the prompt going on until the last.
TEST(AgentPrompt, ALineRunsAndThePromptGoesOnUntilCtrlD) {
    Scene scene;
    const auto failures = on_terminal(scene, {"--repl"}, [&](User& user) {
        if (!user.sees("> ")) return;
        user.answers("x = 40");
        if (!user.sees("> ")) return;
        user.answers("zorv.out(x + 2)");
        if (!user.sees("42\r\n> ")) return;
        user.answers("1 + 1");
        // The echoed line, then straight the next prompt: the value is not shown.
        if (!user.sees("1 + 1")) return;
        if (!user.sees("\r\n> ")) return;
        user.answers("zorv.out()");
        if (!user.sees(NIL_TO_STRING)) return;
        if (!user.sees("> ")) return;
        user.types(rig::UP);
        if (!user.sees("zorv.out()", 5s)) return;
        user.types(rig::ENTER);
        if (!user.sees(NIL_TO_STRING)) return;
        if (!user.sees("> ")) return;
        user.answers("while true do end");
        std::this_thread::sleep_for(300ms);  // the loop runs
        user.types(rig::CTRL_C);
        if (!user.sees("Lua Error: runtime error: interrupted")) return;
        if (!user.sees("> ", 5s)) return;
        user.answers("zorv.out('after')");
        if (!user.sees("after\r\n", 5s)) return;
        if (!user.sees("> ")) return;
        user.types(rig::CTRL_D);
        user.ends_with(0, "Input Error: end of input");
    });
    SKIP_WITHOUT_NAMESPACE(failures);
    EXPECT_EQ(*failures, "");
}

TEST(AgentPrompt, CtrlCWhileReadingEndsThePrompt) {
    Scene scene;
    const auto failures = on_terminal(scene, {"--repl", "--run", "{dir}/none.lua"}, [&](User& user) {
        if (!user.sees("> ")) return;
        user.types("zorv.out(1)");
        user.types(rig::CTRL_C);
        user.ends_with(0, "Input Error: interrupted");
    });
    SKIP_WITHOUT_NAMESPACE(failures);
    EXPECT_EQ(*failures, "");
}

// A line stuck in a blocking read: the first Ctrl-C only asks for the stop,
// the second ends the process as SIGINT does, the terminal left echoing.
TEST(AgentPrompt, ASecondCtrlCEndsALineStuckInARead) {
    Scene scene;
    const auto failures = on_terminal(scene, {"--repl"}, [&](User& user) {
        if (!user.sees("> ")) return;
        user.answers("io.read()");
        std::this_thread::sleep_for(300ms);
        user.types(rig::CTRL_C);
        std::this_thread::sleep_for(300ms);
        user.types(rig::CTRL_C);
        user.killed_by(SIGINT);
    });
    SKIP_WITHOUT_NAMESPACE(failures);
    EXPECT_EQ(*failures, "");
}

}  // namespace
