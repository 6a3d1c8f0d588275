// The Lua prompt of the built agent on a host without locale files (an empty
// tmpfs over /usr/lib/locale in the namespace): one notice, then the prompt
// works for ASCII lines as on a host with them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/e2e_scene.hpp"
#include "tests/rig/pty.hpp"

namespace agent_prompt_locale_test {

using namespace e2e;
using namespace std::chrono_literals;

// Looked for verbatim in the terminal's output, so the agent's wording and this text have to
// change together.
const std::string NO_LOCALE_NOTICE = "No UTF-8 locale on this host: the prompt handles ASCII only";

// Counts the places `text` occurs in `in`.
std::size_t occurrences(const std::string& in, const std::string& text) {
    std::size_t n = 0;
    // Resumes after the whole match, so overlapping places count once: "aa" occurs once in "aaa".
    // An empty text would never advance, so callers must pass at least one character.
    for (std::size_t at = 0; (at = in.find(text, at)) != std::string::npos; at += text.size()) ++n;
    return n;
}

TEST(AgentPromptLocale, WithoutLocaleFilesOneNoticeThenThePromptWorks) {
    struct Case {
        const char* name;
        bool hide_locales;
        std::vector<std::string> env;  // of the caller, besides PATH and HOME
        std::size_t notices;
    };
    const Case cases[] = {
        {"the host's locale files", false, {}, 0},
        {"no locale files", true, {}, 1},
        {"no locale files, the caller's locale named", true, {"LANG=C.UTF-8", "LC_CTYPE=C.UTF-8"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        if (c.hide_locales) {
            // The mount's result is dropped here; the emptiness check below reports a mount that
            // did not take.
            scene.inside.push_back([] { ::mount("tmpfs", "/usr/lib/locale", "tmpfs", 0, "mode=0755"); });
        }
        std::vector<std::string> env = agent_env(scene);
        env.insert(env.end(), c.env.begin(), c.env.end());
        const std::string exe = scene.folder.exe().native();
        // The checks inside are gathered as text and returned: an empty string means all passed,
        // no value means the namespaces were refused.
        const auto failures = in_scene(scene, [&] {
            rig::Checks checks;
            std::error_code ec;
            // On an error is_empty gives false, so a missing folder counts as not empty: it passes
            // the first case and fails the other two.
            checks.equal(fs::is_empty("/usr/lib/locale", ec), c.hide_locales, "an empty /usr/lib/locale");
            rig::PtyChild pty(exe, {exe, "--repl"}, env);
            if (!pty.started()) return std::string("no terminal child");
            auto sees = [&](const std::string& text) {
                const bool seen = pty.wait_for(text, 60s);
                checks.expect(seen, "never saw [" + text + "]; after the last text: [" + std::string(pty.unread()) + "]");
                return seen;
            };
            // Called on the spot, so a return ends only the dialogue; the exit status and the
            // notices are still checked.
            [&] {
                if (!sees("> ")) return;
                pty.write("zorv.out(1+1)");
                pty.write(rig::ENTER);
                // Waiting for the next prompt too keeps the following line from being typed early.
                // The echoed 1+1 holds no 2, so only the computed result can match; 'a' .. 'b'
                // below likewise never echoes ab.
                if (!sees("2\r\n> ")) return;
                pty.write("zorv.out('a' .. 'b')");
                pty.write(rig::ENTER);
                if (!sees("ab\r\n> ")) return;
                pty.write(rig::CTRL_D);
            }();
            // After a dialogue cut short no Ctrl-D was sent, so this can take its full 60 seconds.
            const auto ended = pty.wait_exit(60s);
            checks.expect(ended && ended->exited_with(0), "no exit with status 0: [" + pty.output() + "]");
            const std::string& shown = pty.output();
            checks.equal(static_cast<unsigned>(occurrences(shown, NO_LOCALE_NOTICE)), static_cast<unsigned>(c.notices),
                         "notices in [" + shown + "]");
            // The notice comes before the first prompt.
            if (c.notices == 1) checks.expect(shown.find(NO_LOCALE_NOTICE) < shown.find("> "), "notice after the prompt");
            return checks.failures();
        });
        if (!failures) GTEST_SKIP() << "the namespace rig needs mount and UTS namespaces (root)";
        EXPECT_EQ(*failures, "");
    }
}

}  // namespace agent_prompt_locale_test
