// The terminal line editor, driven through a real pseudo-terminal: initial
// text, UTF-8 under any caller locale, history, Ctrl-C, Ctrl-D, a vanished
// terminal, and lines from a pipe.
#include "agent/config/line_editor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstring>
#include <string>

#include "support/testing/expected_matchers.hpp"
#include "support/testing/test_support.hpp"
#include "tests/rig/pty.hpp"

namespace {

using namespace std::chrono_literals;
using agent::config::LineEditor;
using agent::config::LineEditorError;
using agent::config::open_terminal_editor;
using support::testing::IsErr;
using support::testing::IsOkAnd;
using ::testing::Eq;

// Upper limit for a single wait on the child's output or its exit.
constexpr auto EDITOR_WAIT = 5s;

// Two lowercase digits per byte, so "\xC3\xA9" becomes "c3a9". In this form control characters
// pass the terminal unharmed, and a report cannot be mistaken for the echo of the typed text: "ab"
// is echoed as itself but reported as 6162.
std::string editor_hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    // Unsigned, because a byte such as 0xC3 in a signed char would give a negative index after the
    // shift.
    for (const unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0xF]);
    }
    return out;
}

// Writes straight to the descriptor, so no stdio buffer holds a report back. The `!` is there
// because GCC still warns about an ignored result when it is merely cast to void.
void editor_say(std::string_view text) { (void)!::write(STDOUT_FILENO, text.data(), text.size()); }

// What the child reports about one read: "[LINE:<hex of the bytes>]" or
// "[ERROR:<debug form>]".
void editor_report(const std::expected<std::string, LineEditorError>& line) {
    if (line) {
        editor_say("[LINE:" + editor_hex(*line) + "]\n");
    } else {
        editor_say("[ERROR:" + line.error().debug() + "]\n");
    }
}

// The text the parent waits for. It leaves out the newline of editor_report, which the terminal
// turns into "\r\n".
std::string line_report(std::string_view bytes) { return "[LINE:" + editor_hex(bytes) + "]"; }

// A null new action makes sigaction a pure query, so the check leaves the handler as it is.
bool sigint_is_default() {
    struct sigaction current {};
    return ::sigaction(SIGINT, nullptr, &current) == 0 && current.sa_handler == SIG_DFL;
}

// Line editing switches both flags off, so both must be on again for the terminal to count as
// restored. A failed query counts as not restored.
bool terminal_echo_icanon() {
    struct termios modes {};
    return ::tcgetattr(STDIN_FILENO, &modes) == 0 && (modes.c_lflag & ECHO) != 0 && (modes.c_lflag & ICANON) != 0;
}

TEST(TerminalLineEditor, InitialTextEntersTheLineAsText) {
    // The lambda is the child's whole program and its return value the exit status: 9 means that
    // the editor did not open. The code after it plays the user at the other end of the terminal.
    rig::PtyChild child([] {
        auto editor = open_terminal_editor();
        if (!editor) return 9;
        // Accepted as offered.
        editor_report((*editor)->read_line("> ", "https://a.example"));
        // A control character in it is text, not a key: ^A would move the
        // cursor to the start of the line.
        editor_report((*editor)->read_line("> ", "x\x01y"));
        return 0;
    });
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.wait_for("> ", EDITOR_WAIT)) << child.output();
    // Waiting for the offered text before pressing Enter makes sure that the key reaches the
    // editor and not a terminal still being set up.
    ASSERT_TRUE(child.wait_for("https://a.example", EDITOR_WAIT)) << child.output();
    child.write(rig::ENTER);
    EXPECT_TRUE(child.wait_for(line_report("https://a.example"), EDITOR_WAIT)) << child.output();
    ASSERT_TRUE(child.wait_for("> ", EDITOR_WAIT)) << child.output();
    ASSERT_TRUE(child.wait_for("y", EDITOR_WAIT)) << child.output();
    // The place of this letter tells text from key: had ^A moved the cursor, Z would come first,
    // but the report must end in "yZ".
    child.write("Z");
    child.write(rig::ENTER);
    EXPECT_TRUE(child.wait_for(line_report("x\x01yZ"), EDITOR_WAIT)) << child.output();
    // The redraw with the initial text replaces the prompt drawn before it.
    EXPECT_EQ(child.output().find("> > "), std::string::npos) << child.output();
    const auto status = child.wait_exit(EDITOR_WAIT);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited_with(0));
}

TEST(TerminalLineEditor, ReadsNoSettingsFile) {
    // A settings file that would turn editing off (no initial text, no history).
    support::testing::TempDir home;
    const auto settings = home.write(".editrc", "edit off\n");
    const std::string home_dir = home.path().native();
    const std::string settings_file = settings.native();
    // Points at the settings file in both ways, through the home folder and by its full path. The
    // variables are set in the child, before the editor opens, so the environment of the test
    // process does not change.
    rig::PtyChild child([&] {
        ::setenv("HOME", home_dir.c_str(), 1);
        ::setenv("EDITRC", settings_file.c_str(), 1);
        auto editor = open_terminal_editor();
        if (!editor) return 9;
        (*editor)->add_history("remembered");
        // The two reads cover what "edit off" would disable: this one the offered text, the next
        // one the history.
        editor_report((*editor)->read_line("> ", "offered"));
        editor_report((*editor)->read_line("> ", ""));
        return 0;
    });
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.wait_for("offered", EDITOR_WAIT)) << child.output();
    child.write(rig::ENTER);
    EXPECT_TRUE(child.wait_for(line_report("offered"), EDITOR_WAIT)) << child.output();
    ASSERT_TRUE(child.wait_for("> ", EDITOR_WAIT)) << child.output();
    // The line is empty, so the recalled entry is all that Enter can deliver.
    child.write(rig::UP);
    child.write(rig::ENTER);
    EXPECT_TRUE(child.wait_for(line_report("remembered"), EDITOR_WAIT)) << child.output();
    const auto status = child.wait_exit(EDITOR_WAIT);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited_with(0));
}

TEST(TerminalLineEditor, Utf8WhateverTheCallersLocale) {
    rig::PtyChild child([] {
        // Starts from a locale in which "à" is not a character, so drawing it correctly depends on
        // what the editor sets up.
        std::setlocale(LC_ALL, "C");
        {
            // The inner block destroys the editor before the locale is reported below.
            auto editor = open_terminal_editor();
            if (!editor) return 9;
            editor_report((*editor)->read_line("> ", "\xC3\xA0"));  // "à"
        }
        // With a null pointer setlocale only returns the current name.
        editor_say(std::string("[LOCALE:") + std::setlocale(LC_CTYPE, nullptr) + "]\n");
        return 0;
    });
    ASSERT_TRUE(child.started());
    // The offered "à" is drawn as UTF-8, not as an escape.
    ASSERT_TRUE(child.wait_for("> ", EDITOR_WAIT)) << child.output();
    ASSERT_TRUE(child.wait_for("\xC3\xA0", EDITOR_WAIT)) << child.output();
    child.write("\xC3\xA9");  // "é"
    child.write(rig::ENTER);
    // Offered and typed character arrive as one line of four bytes, c3a0c3a9, which also shows
    // that the cursor stood after the offered one.
    EXPECT_TRUE(child.wait_for(line_report("\xC3\xA0\xC3\xA9"), EDITOR_WAIT)) << child.output();
    // The caller's locale is back once the editor is gone.
    EXPECT_TRUE(child.wait_for("[LOCALE:C]", EDITOR_WAIT)) << child.output();
    const auto status = child.wait_exit(EDITOR_WAIT);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited_with(0));
}

TEST(TerminalLineEditor, UpRecallsTheHistory) {
    rig::PtyChild child([] {
        auto editor = open_terminal_editor();
        if (!editor) return 9;
        (*editor)->add_history("older");
        (*editor)->add_history("newer");
        // Starts empty, so two steps up pass "newer" and stop at "older".
        editor_report((*editor)->read_line("> ", ""));
        editor_report((*editor)->read_line("> ", "offered"));
        return 0;
    });
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.wait_for("> ", EDITOR_WAIT)) << child.output();
    child.write(rig::UP);
    child.write(rig::UP);
    child.write(rig::ENTER);
    EXPECT_TRUE(child.wait_for(line_report("older"), EDITOR_WAIT)) << child.output();
    // Up replaces an offered text with the latest entry.
    ASSERT_TRUE(child.wait_for("offered", EDITOR_WAIT)) << child.output();
    // One step must give "newer". It also shows that read_line does not add the lines it returns:
    // otherwise the "older" accepted just before would be the latest entry.
    child.write(rig::UP);
    child.write(rig::ENTER);
    EXPECT_TRUE(child.wait_for(line_report("newer"), EDITOR_WAIT)) << child.output();
    const auto status = child.wait_exit(EDITOR_WAIT);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited_with(0));
}

TEST(TerminalLineEditor, CtrlCInterruptsWithTheTerminalRestoredAndNoHandler) {
    rig::PtyChild child([] {
        auto editor = open_terminal_editor();
        if (!editor) return 9;
        // The offered text is there to be waited for: once it is drawn, the editor is reading keys
        // and Ctrl-C reaches it as one.
        editor_report((*editor)->read_line("> ", "typed"));
        // Checked before the editor is gone: read_line itself restored them.
        editor_say(terminal_echo_icanon() ? "[MODES:cooked]\n" : "[MODES:raw]\n");
        editor_say(sigint_is_default() ? "[SIGINT:default]\n" : "[SIGINT:handled]\n");
        return 0;
    });
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.wait_for("typed", EDITOR_WAIT)) << child.output();
    // Unfinished input, which must be dropped: the read reports the interruption and no line.
    child.write("more");
    child.write(rig::CTRL_C);
    // The interrupted line is ended, so a message after it starts a line.
    EXPECT_TRUE(child.wait_for("more\r\n[ERROR:Interrupted]", EDITOR_WAIT)) << child.output();
    EXPECT_TRUE(child.wait_for("[MODES:cooked]", EDITOR_WAIT)) << child.output();
    EXPECT_TRUE(child.wait_for("[SIGINT:default]", EDITOR_WAIT)) << child.output();
    const auto status = child.wait_exit(EDITOR_WAIT);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited_with(0));
    // Asks the terminal itself from this side once the child has exited, independent of what the
    // child reported.
    EXPECT_TRUE(child.slave_modes_echo_icanon());
}

TEST(TerminalLineEditor, CtrlDEndsInputOnlyOnAnEmptyLine) {
    rig::PtyChild child([] {
        auto editor = open_terminal_editor();
        if (!editor) return 9;
        editor_report((*editor)->read_line("> ", ""));
        // A second read on the same editor, this time left empty, so that Ctrl-D is tried in both
        // situations.
        editor_report((*editor)->read_line("> ", ""));
        editor_say(terminal_echo_icanon() ? "[MODES:cooked]\n" : "[MODES:raw]\n");
        return 0;
    });
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.wait_for("> ", EDITOR_WAIT)) << child.output();
    child.write("ab");
    // With "ab" in the line Ctrl-D must neither end the input nor change the text, and Enter then
    // delivers "ab" whole.
    child.write(rig::CTRL_D);
    child.write(rig::ENTER);
    EXPECT_TRUE(child.wait_for(line_report("ab"), EDITOR_WAIT)) << child.output();
    ASSERT_TRUE(child.wait_for("> ", EDITOR_WAIT)) << child.output();
    // Now the line is empty, and the same key ends the input.
    child.write(rig::CTRL_D);
    EXPECT_TRUE(child.wait_for("[ERROR:EndOfInput]", EDITOR_WAIT)) << child.output();
    EXPECT_TRUE(child.wait_for("[MODES:cooked]", EDITOR_WAIT)) << child.output();
    const auto status = child.wait_exit(EDITOR_WAIT);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited_with(0));
}

TEST(TerminalLineEditor, VanishedTerminalIsATerminalError) {
    rig::PtyChild child([] {
        // A hang-up would end the process before the read fails.
        ::signal(SIGHUP, SIG_IGN);
        auto editor = open_terminal_editor();
        if (!editor) return 9;
        // Tells the parent that the signal is ignored and the editor open, so the terminal does
        // not vanish too early.
        editor_say("[READY]\n");
        const auto line = (*editor)->read_line("> ", "");
        // The terminal is gone by now and cannot carry a report, so the exit status says which
        // check failed: 1 for a line, 2 for another kind of error, 3 for another error number.
        if (line) return 1;
        if (line.error().kind() != LineEditorError::Kind::Terminal) return 2;
        return line.error().io_error()->raw_os_error() == EIO ? 0 : 3;
    });
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.wait_for("[READY]", EDITOR_WAIT)) << child.output();
    ASSERT_TRUE(child.wait_for("> ", EDITOR_WAIT)) << child.output();
    // Hangs up the terminal while the child is waiting in read_line.
    child.close_master();
    const auto status = child.wait_exit(EDITOR_WAIT);
    ASSERT_TRUE(status.has_value());
    // Prints -1 if the child ended without an exit code.
    EXPECT_TRUE(status->exited_with(0)) << (status->code ? *status->code : -1);
}

// Standard input replaced by a pipe for the life of the object.
class PipedStdin {
public:
    // The whole input is written before anyone reads, so it has to fit into the pipe's buffer or
    // the write would block. Closing the write end afterwards is what gives the reader an end of
    // input after the last byte.
    explicit PipedStdin(std::string_view input) {
        int fds[2] = {-1, -1};
        if (::pipe(fds) != 0) return;
        (void)!::write(fds[1], input.data(), input.size());
        ::close(fds[1]);
        // The original has to be duplicated before the next call replaces it, or there would be
        // nothing to return to.
        saved_ = ::dup(STDIN_FILENO);
        ::dup2(fds[0], STDIN_FILENO);
        ::close(fds[0]);
    }
    // Puts the original back, so that later tests in the same process do not read from the used-up
    // pipe.
    ~PipedStdin() {
        if (saved_ >= 0) {
            ::dup2(saved_, STDIN_FILENO);
            ::close(saved_);
        }
    }
    bool ok() const { return saved_ >= 0; }

private:
    // Stays -1 if the pipe could not be made; ok() then fails and the destructor leaves standard
    // input alone.
    int saved_ = -1;
};

TEST(TerminalLineEditor, ReadsLinesFromAPipe) {
    // Covers four kinds of line: a plain one, an empty one, one ending in "\r\n" and a last one
    // without a newline. No child is needed, as no terminal takes part.
    PipedStdin input("first line\n\nsecond \xC3\xA9\r\nlast");
    ASSERT_TRUE(input.ok());
    auto editor = open_terminal_editor();
    ASSERT_TRUE(editor.has_value()) << editor.error().debug();
    LineEditor& lines = **editor;
    // Offered text has no effect on piped input: the line comes back as it was sent.
    EXPECT_THAT(lines.read_line("> ", "ignored"), IsOkAnd(Eq("first line")));
    // An empty line is a valid result and must not be taken for the end of input.
    EXPECT_THAT(lines.read_line("> ", ""), IsOkAnd(Eq("")));
    // The carriage return goes together with the newline, while the two bytes of "é" stay.
    EXPECT_THAT(lines.read_line("> ", ""), IsOkAnd(Eq("second \xC3\xA9")));
    EXPECT_THAT(lines.read_line("> ", ""), IsOkAnd(Eq("last")));
    // The unterminated "last" was still delivered; only the read after it reports the end.
    const auto end = lines.read_line("> ", "");
    ASSERT_THAT(end, IsErr());
    EXPECT_EQ(end.error(), LineEditorError::end_of_input());
}

TEST(LineEditorError, FormsAndSource) {
    EXPECT_EQ(LineEditorError::interrupted().debug(), "Interrupted");
    EXPECT_EQ(LineEditorError::end_of_input().debug(), "EndOfInput");
    // The one form that carries an underlying error: its debug text wraps that error, its display
    // text is that error's own, and source() hands it out. An interruption has no source.
    const auto terminal = LineEditorError::terminal(support::IoError::from_errno(EIO));
    EXPECT_EQ(terminal.debug(), "Terminal(" + support::IoError::from_errno(EIO).debug() + ")");
    EXPECT_EQ(LineEditorError::interrupted().display(), "interrupted");
    EXPECT_EQ(LineEditorError::end_of_input().display(), "end of input");
    EXPECT_EQ(terminal.display(), "Input/output error (os error 5)");
    ASSERT_TRUE(terminal.source().has_value());
    EXPECT_EQ(terminal.source()->display(), "Input/output error (os error 5)");
    EXPECT_FALSE(LineEditorError::interrupted().source().has_value());
    // The conversion to the general error type is implicit and must keep the debug text.
    const support::BoxedError boxed = LineEditorError::interrupted();
    EXPECT_EQ(boxed.debug(), "Interrupted");
}

}  // namespace
