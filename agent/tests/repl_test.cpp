// The Lua prompt and the script runner below the terminal: the run they
// serve, how a line is compiled and run, what the prompt prints, its history
// and its SIGINT handling, and a script's first line.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/repl.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/testing/stdout_capture.hpp"
#include "support/testing/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using agent::config::LineEditor;
using agent::config::LineEditorError;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using ReplAnswer = std::expected<std::string, LineEditorError>;

// Answers each read from a script, then EndOfInput; records the prompts, the
// history and the SIGINT handler in place at each read. `before_answer` runs
// just before a line is handed out.
class PromptScriptedEditor final : public LineEditor {
public:
    // The answers go into a deque because read_line takes them from the front. A test can mix
    // lines and std::unexpected errors in one list.
    explicit PromptScriptedEditor(std::vector<ReplAnswer> answers) : answers_(answers.begin(), answers.end()) {}

    [[nodiscard]] std::expected<std::string, LineEditorError> read_line(std::string_view prompt,
                                                                      std::string_view) override {
        // The prompt is noted before the script is looked at, so the read that finds no more
        // answers is counted too. A session over three lines has four prompts.
        prompts.emplace_back(prompt);
        // With no new action given, sigaction only reports the current one, so looking at the
        // handler does not change it.
        struct sigaction now {};
        ::sigaction(SIGINT, nullptr, &now);
        handlers_at_read.push_back(now.sa_handler);
        // Running out of answers reads as the end of input, which makes prompt_loop return. A test
        // therefore needs no closing entry.
        if (answers_.empty()) return std::unexpected(LineEditorError::end_of_input());
        ReplAnswer next = std::move(answers_.front());
        answers_.pop_front();
        // The hook is skipped for an error answer and when no hook is set. It runs on the prompt's
        // own thread, so a slow hook would delay the line.
        if (next && before_answer) before_answer(*next);
        return next;
    }
    void add_history(std::string_view line) override { history.emplace_back(line); }

    std::function<void(const std::string&)> before_answer;
    std::vector<std::string> prompts;
    std::vector<std::string> history;
    std::vector<void (*)(int)> handlers_at_read;

private:
    std::deque<ReplAnswer> answers_;
};

agent::config::AgentConfig prompt_config(agent::config::CommandLineOptions options = {}) {
    return agent::config::make_agent_config(std::move(options), std::nullopt);
}

// One prompt session over `answers`; what it printed.
struct PromptSession {
    support::testing::TempDir tmp;
    // Shared by the Lua state, which gets its address, and by prompt_loop, which gets a reference.
    // It is atomic because a test's other thread may set it while a line runs.
    std::atomic<bool> interrupt{false};
    agent::extensions::ExtensionRunHandle handle{agent::repl::make_run(prompt_config())};
    // The state uses the handle and the flag, so it is declared after them: members are built in
    // this order and destroyed in reverse, which keeps both alive as long as the state.
    response::LuaState state = agent::repl::open_state(handle, &interrupt);

    std::string run(PromptScriptedEditor& editor) {
        // The output goes to a file in the session's temporary folder and is read back before the
        // capture ends.
        support::testing::StdoutCapture out(tmp.path() / "stdout");
        agent::repl::prompt_loop(state, editor, interrupt);
        return out.text();
    }
};

TEST(Prompt, LinesRunOnceWithTheirValuesDropped) {
    PromptSession session;
    // Globals last from line to line, so x + 2 prints 42. The bare bump() sets n to 1 without
    // printing it, and zorv.out(bump()) then prints 2. If a line were run once as an expression
    // and again as a statement, the numbers would be higher.
    PromptScriptedEditor editor({"x = 40", "zorv.out(x + 2)", "1 + 1", "'shown?'", "",
                                 "function bump() n = (n or 0) + 1 return n end", "bump()", "zorv.out(n)",
                                 "zorv.out(bump())"});
    EXPECT_EQ(session.run(editor), "42\n1\n2\nInput Error: end of input\n");
    EXPECT_THAT(editor.prompts, ::testing::Each(std::string("> ")));
    // Nine lines, plus the read that met the end of input.
    EXPECT_EQ(editor.prompts.size(), 10u);
}

TEST(Prompt, FailuresAreReportedAndThePromptGoesOn) {
    PromptSession session;
    // A failing callback, a raised error and a line that does not compile, followed by one that
    // must still run. Each line is a chunk of its own, so the second one also reports its error at
    // stdin:1.
    PromptScriptedEditor editor({"zorv.out()", "error('boom')", "x =", "zorv.out('after')"});
    const std::string out = session.run(editor);
    EXPECT_THAT(out, StartsWith("Lua Error: callback error: error converting Lua nil to String (expected string "
                                "or number): stack traceback:\n\t[C]: in field 'out'\n\tstdin:1: in main chunk\n"));
    EXPECT_THAT(out, HasSubstr("Lua Error: runtime error: stdin:1: boom\nstack traceback:\n"));
    // Neither form compiles: the statements' error, not the expression's.
    EXPECT_THAT(out, HasSubstr("Lua Error: syntax error: stdin:1: unexpected symbol near <eof>\n"));
    EXPECT_THAT(out, Not(HasSubstr("'<eof>' expected")));
    EXPECT_THAT(out, ::testing::EndsWith("after\nInput Error: end of input\n"));
}

TEST(Prompt, EveryLineGoesIntoTheHistory) {
    PromptSession session;
    // The empty line and the one that does not compile are kept as well, in the order typed.
    PromptScriptedEditor editor({"x = 1", "", "x =", "zorv.out(x)"});
    (void)session.run(editor);
    EXPECT_THAT(editor.history, ElementsAre("x = 1", "", "x =", "zorv.out(x)"));
}

TEST(Prompt, AFailedReadEndsThePromptWithItsText) {
    struct Case {
        LineEditorError error;
        std::string printed;
    };
    const std::vector<Case> cases = {
        {LineEditorError::end_of_input(), "Input Error: end of input\n"},
        {LineEditorError::interrupted(), "Input Error: interrupted\n"},
        {LineEditorError::terminal(support::IoError::from_errno(EIO)),
         "Input Error: Input/output error (os error 5)\n"},
    };
    for (const auto& c : cases) {
        PromptSession session;
        // The error stands between two good lines. The last one must stay unread, so only the 1 is
        // printed and two prompts are counted.
        PromptScriptedEditor editor({"zorv.out(1)", std::unexpected(c.error), "zorv.out(2)"});
        EXPECT_EQ(session.run(editor), "1\n" + c.printed) << c.error.debug();
        EXPECT_EQ(editor.prompts.size(), 2u) << "nothing is read after a failed read";
    }
}

// At file scope because a signal handler gets only the signal's number and has no other way to
// reach a test's variables.
int marked_interrupts = 0;
extern "C" void count_interrupt(int) { ++marked_interrupts; }

// SIGINT while a line runs stops that line only; the next line runs at once,
// and each read sees the handler that was there before the prompt.
TEST(Prompt, SigintStopsTheRunningLineOnly) {
    // A handler of the test's own is installed before the session, so that it is the one the
    // prompt has to put back around each read. The former one is kept in "before" for the end of
    // the test.
    struct sigaction mine {}, before {};
    mine.sa_handler = count_interrupt;
    sigemptyset(&mine.sa_mask);
    ASSERT_EQ(::sigaction(SIGINT, &mine, &before), 0);

    PromptSession session;
    // After the stop the hook is back to its usual count.
    PromptScriptedEditor editor({"while true do end", "zorv.out(1)", "zorv.out(select(3, debug.gethook()))"});
    std::thread sender;
    editor.before_answer = [&](const std::string& line) {
        // Only the endless line may start the sender. Assigning a new thread to one that has not
        // been joined would end the program.
        if (line != "while true do end") return;
        // The signal has to come from another thread, since the prompt's thread is about to be
        // busy with the line. The 100 ms give the loop time to start.
        sender = std::thread([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ::kill(::getpid(), SIGINT);
        });
    };
    // A prompt that misses the signal is ended after 5 s (and the test fails on its time).
    std::atomic<bool> finished{false};
    std::thread watchdog([&] {
        // 500 rounds of 10 ms make the 5 s, and the finished flag cuts the wait short.
        for (int i = 0; i < 500 && !finished.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        session.interrupt.store(true);
    });
    const auto started = std::chrono::steady_clock::now();
    const std::string out = session.run(editor);
    const auto took = std::chrono::steady_clock::now() - started;
    // Set before the join, which would otherwise wait for the rest of the watchdog's 5 s.
    finished.store(true);
    watchdog.join();
    sender.join();
    // The sigaction call after this line does two things at once: it restores the handler from
    // before the test and hands back the one the prompt left, which is checked below.
    struct sigaction after {};
    ::sigaction(SIGINT, &before, &after);

    // The limit lies below the watchdog's 5 s, so a stop that came from the watchdog cannot pass
    // for one that came from the signal.
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_THAT(out, StartsWith("Lua Error: runtime error: interrupted\nstack traceback:\n"));
    // The 1 shows that the stop did not carry over to the next line. The 1000 is the third value
    // of debug.gethook(), the instruction count of the hook.
    EXPECT_THAT(out, ::testing::EndsWith("\n1\n1000\nInput Error: end of input\n"));
    EXPECT_EQ(marked_interrupts, 0) << "the signal reached the handler from before the prompt";
    // The handler in place during each read is the test's own, while the count of 0 above shows
    // that a different one was active when the signal came.
    EXPECT_THAT(editor.handlers_at_read, ::testing::Each(&count_interrupt));
    EXPECT_EQ(after.sa_handler, &count_interrupt);
}

TEST(PromptRun, ComesFromTheConfigurationAndTheJsonFiles) {
    support::testing::TempDir tmp;
    const auto globals = tmp.write("globals.json", R"({"a": [1, 2]})");
    // A bare number is a complete JSON document, so the arguments need not be an object.
    const auto args = tmp.write("args.json", "7");
    const auto not_json = tmp.write("not.json", "{\"a\": ");
    const auto not_utf8 = tmp.write("bytes.json", "\"\xff\"");

    agent::config::CommandLineOptions options;
    options.api_url = "https://acme.example/api";
    options.proxy = "10.0.0.1:3128";
    options.auth = "secret";
    options.extension_globals = globals;
    options.extension_args = args;
    // Given together with the file to show that the file's content wins.
    options.extension_globals_json = R"({"ignored": true})";
    const auto run = agent::repl::make_run(prompt_config(options));
    EXPECT_EQ(run.context.api_url, "https://acme.example/api");
    EXPECT_EQ(run.context.proxy, "10.0.0.1:3128");
    // Compared with what the configuration derives from the auth option, not with the option's raw
    // text.
    EXPECT_EQ(run.context.authenticator, prompt_config(options).authenticator());
    EXPECT_EQ(run.globals, nlohmann::json::parse(R"({"a": [1, 2]})"));
    EXPECT_EQ(run.args, nlohmann::json(7));
    EXPECT_FALSE(run.body.has_value());
    EXPECT_TRUE(run.result.success);

    // Cut-off JSON, a byte that is not UTF-8, a missing file and a folder. Each leaves globals and
    // arguments unset, and make_run still returns a run.
    for (const fs::path& bad : {not_json, not_utf8, tmp.path() / "missing.json", tmp.path()}) {
        agent::config::CommandLineOptions failing;
        failing.extension_globals = bad;
        failing.extension_args = bad;
        const auto quiet = agent::repl::make_run(prompt_config(failing));
        EXPECT_FALSE(quiet.globals.has_value()) << bad;
        EXPECT_FALSE(quiet.args.has_value()) << bad;
    }
    EXPECT_FALSE(agent::repl::make_run(prompt_config()).globals.has_value());
}

TEST(ScriptText, AFirstHashLineIsBlankedAndLineNumbersHold) {
    struct Case {
        std::string text;
        agent::repl::ScriptOutcome outcome;
        std::string printed;
    };
    const std::vector<Case> cases = {
        {"#!/usr/bin/env agent\nzorv.out(1)\nerror('x')\n", agent::repl::ScriptOutcome::LuaFailed,
         "1\nLua Error: runtime error: /s/a.lua:3: x\n"},
        {"# only a comment", agent::repl::ScriptOutcome::Succeeded, ""},
        {"zorv.out(1)\n#x\n", agent::repl::ScriptOutcome::LuaFailed,
         "Lua Error: syntax error: /s/a.lua:2: unexpected symbol near '#'\n"},
        {"1 + 1", agent::repl::ScriptOutcome::Succeeded, ""},
        {"zorv.out(1)\nzorv.out(2)", agent::repl::ScriptOutcome::Succeeded, "1\n2\n"},
    };
    for (const auto& c : cases) {
        PromptSession session;
        support::testing::StdoutCapture out(session.tmp.path() / "stdout");
        // The last argument only names the chunk in error messages; the script comes from the
        // text.
        const auto outcome = agent::repl::run_script_text(session.state, c.text, "/s/a.lua");
        const std::string printed = out.text();
        EXPECT_EQ(outcome, c.outcome) << c.text;
        if (c.outcome == agent::repl::ScriptOutcome::LuaFailed) {
            // A failure is followed by more text, such as a stack traceback after a runtime error,
            // so only its start is compared. A success is compared in full.
            EXPECT_THAT(printed, StartsWith(c.printed)) << c.text;
        } else {
            EXPECT_EQ(printed, c.printed) << c.text;
        }
    }
}

}  // namespace
