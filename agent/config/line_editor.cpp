#include "agent/config/line_editor.hpp"

#include <histedit.h>
#include <termios.h>
#include <unistd.h>

#include <langinfo.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>

#include "support/host.hpp"
#include "support/text.hpp"

namespace agent::config {

std::string LineEditorError::display() const {
    switch (kind_) {
        case Kind::Interrupted: return "interrupted";
        case Kind::EndOfInput: return "end of input";
        case Kind::Terminal: return io_->display();
    }
    return {};
}

std::string LineEditorError::debug() const {
    switch (kind_) {
        case Kind::Interrupted: return "Interrupted";
        case Kind::EndOfInput: return "EndOfInput";
        case Kind::Terminal: return "Terminal(" + io_->debug() + ")";
    }
    return {};
}

std::optional<support::BoxedError> LineEditorError::source() const {
    if (io_) return support::BoxedError(*io_);
    return std::nullopt;
}

LineEditor::~LineEditor() = default;

namespace {

constexpr wchar_t CTRL_C = 0x03;
constexpr char32_t REPLACEMENT = 0xFFFD;

// libedit's wide characters are code points (glibc's wchar_t is UTF-32).
std::wstring widen(std::string_view text) {
    const std::string valid = support::utf8_lossy(text);
    std::wstring out;
    out.reserve(valid.size());
    for (std::size_t pos = 0; pos < valid.size();) {
        out.push_back(static_cast<wchar_t>(support::next_code_point(valid, pos)));
    }
    return out;
}

std::string narrow(const wchar_t* text, std::size_t count) {
    std::string out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto c = static_cast<char32_t>(text[i]);
        support::append_utf8(out, (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) ? REPLACEMENT : c);
    }
    return out;
}

constexpr std::string_view NO_UTF8_LOCALE_NOTICE = "No UTF-8 locale on this host: the prompt handles ASCII only\n";

// Sets LC_CTYPE to the first UTF-8 locale this host has: C.UTF-8, C.utf8,
// then the one the caller's environment names (LC_ALL, LC_CTYPE, LANG) when
// its codeset is UTF-8. glibc builds none of them in: each needs the host's
// locale files. None: the C locale, and false.
bool enter_utf8_ctype() {
    for (const char* name : {"C.UTF-8", "C.utf8"}) {
        if (std::setlocale(LC_CTYPE, name) != nullptr) return true;
    }
    if (std::setlocale(LC_CTYPE, "") != nullptr && std::strcmp(::nl_langinfo(CODESET), "UTF-8") == 0) return true;
    std::setlocale(LC_CTYPE, "C");
    return false;
}

// Restores the process's LC_CTYPE when the editor goes.
class CtypeLocale {
public:
    CtypeLocale() {
        if (const char* current = std::setlocale(LC_CTYPE, nullptr)) saved_ = current;
        // Without a UTF-8 locale the editor still reads UTF-8 (its own
        // decoding), but libedit shows and edits only ASCII well: said once
        // per process, before the first prompt.
        if (!enter_utf8_ctype()) {
            static std::atomic<bool> told{false};
            if (!told.exchange(true)) (void)support::write_all(STDERR_FILENO, NO_UTF8_LOCALE_NOTICE);
        }
    }
    ~CtypeLocale() {
        if (saved_) std::setlocale(LC_CTYPE, saved_->c_str());
    }
    CtypeLocale(const CtypeLocale&) = delete;
    CtypeLocale& operator=(const CtypeLocale&) = delete;

private:
    std::optional<std::string> saved_;
};

class TerminalEditor final : public LineEditor {
public:
    TerminalEditor() = default;
    TerminalEditor(const TerminalEditor&) = delete;
    TerminalEditor& operator=(const TerminalEditor&) = delete;

    ~TerminalEditor() override {
        // el_end puts the terminal back as it was when the editor opened.
        if (el_ != nullptr) el_end(el_);
        if (history_ != nullptr) history_wend(history_);
    }

    [[nodiscard]] std::expected<void, LineEditorError> open() {
        // Decided as libedit decides: editing needs a terminal on both sides.
        struct termios modes {};
        interactive_ = ::isatty(STDOUT_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &modes) == 0;
        errno = 0;
        history_ = history_winit();
        if (history_ == nullptr) return std::unexpected(LineEditorError::terminal(support::IoError::out_of_memory()));
        HistEventW event{};
        history_w(history_, &event, H_SETSIZE, 1000);
        // No el_source: no settings file (~/.editrc) is read.
        el_ = el_init("agent", stdin, stdout, stderr);
        if (el_ == nullptr) {
            const int code = errno != 0 ? errno : ENOMEM;
            return std::unexpected(LineEditorError::terminal(support::IoError::from_errno(code)));
        }
        el_wset(el_, EL_CLIENTDATA, static_cast<void*>(this));
        el_wset(el_, EL_EDITOR, L"emacs");
        el_wset(el_, EL_PROMPT, &TerminalEditor::prompt_of);
        el_wset(el_, EL_HIST, history_w, history_);
        el_wset(el_, EL_GETCFN, &TerminalEditor::read_char);
        // Ctrl-C reaches the editor as a key (read_char turns it into
        // Interrupted) instead of raising SIGINT: no handler is installed and
        // the terminal's modes are restored before read_line returns.
        if (interactive_) el_wset(el_, EL_SETTY, L"-d", L"-isig", static_cast<const wchar_t*>(nullptr));
        return {};
    }

    [[nodiscard]] std::expected<std::string, LineEditorError> read_line(std::string_view prompt,
                                                                      std::string_view initial) override {
        prompt_ = widen(prompt);
        initial_ = widen(initial);
        initial_pending_ = interactive_ && !initial_.empty();
        interrupted_ = false;
        read_errno_.reset();
        // libedit draws the prompt first and switches the terminal's modes
        // when it first reads: keys typed in between would meet the line
        // discipline (Ctrl-C raising SIGINT, Ctrl-D ending the input). They
        // are switched before anything is drawn, and put back afterwards
        // also where libedit never switched them.
        struct termios before {};
        const bool switched = interactive_ && ::tcgetattr(STDIN_FILENO, &before) == 0;
        if (switched) {
            struct termios keys = before;
            keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
            keys.c_cc[VMIN] = 1;
            keys.c_cc[VTIME] = 0;
            ::tcsetattr(STDIN_FILENO, TCSANOW, &keys);
        }
        int count = 0;
        const wchar_t* line = el_wgets(el_, &count);
        const int saved_errno = errno;
        if (switched) ::tcsetattr(STDIN_FILENO, TCSANOW, &before);
        initial_pending_ = false;
        if (interrupted_) {
            // What follows (the error message) starts on a line of its own.
            if (interactive_) write_terminal("\n");
            return std::unexpected(LineEditorError::interrupted());
        }
        if (read_errno_) return std::unexpected(LineEditorError::terminal(support::IoError::from_errno(*read_errno_)));
        if (line == nullptr) {
            if (count < 0) {
                return std::unexpected(
                    LineEditorError::terminal(support::IoError::from_errno(saved_errno != 0 ? saved_errno : EIO)));
            }
            if (interactive_) write_terminal("\n");
            return std::unexpected(LineEditorError::end_of_input());
        }
        std::string out = narrow(line, static_cast<std::size_t>(count));
        if (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }

    void add_history(std::string_view line) override {
        HistEventW event{};
        const std::wstring wide = widen(line);
        history_w(history_, &event, H_ENTER, wide.c_str());
    }

private:
    static TerminalEditor& of(EditLine* el) {
        void* data = nullptr;
        el_wget(el, EL_CLIENTDATA, &data);
        return *static_cast<TerminalEditor*>(data);
    }

    static wchar_t* prompt_of(EditLine* el) { return of(el).prompt_.data(); }

    // Writes to the terminal through libedit's own output stream, so it keeps
    // its place among the editor's writes.
    void write_terminal(const char* text) {
        FILE* out = nullptr;
        if (el_wget(el_, EL_GETFP, 1, &out) != 0 || out == nullptr) return;
        std::fputs(text, out);
        std::fflush(out);
    }

    // One byte of input: 1, 0 at end of input, -1 on a read error (errno set).
    int read_byte(unsigned char& byte) {
        if (pushed_back_) {
            byte = *pushed_back_;
            pushed_back_.reset();
            return 1;
        }
        for (;;) {
            const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
            if (n == 1) return 1;
            if (n == 0) return 0;
            if (errno != EINTR) return -1;
        }
    }

    // libedit's character source: one UTF-8 character of standard input (an
    // invalid sequence reads as U+FFFD). The first read of a line puts the
    // initial text into the line, as text, and redraws it.
    static int read_char(EditLine* el, wchar_t* out) {
        TerminalEditor& self = of(el);
        *out = L'\0';
        if (self.initial_pending_) {
            self.initial_pending_ = false;
            el_winsertstr(el, self.initial_.c_str());
            // The redraw starts from a cleared screen model whose cursor is
            // at the start of the line; the prompt just drawn is overwritten.
            self.write_terminal("\r");
            el_wset(el, EL_REFRESH);
        }
        unsigned char lead = 0;
        const int r = self.read_byte(lead);
        if (r <= 0) {
            if (r < 0) self.read_errno_ = errno;
            // The end of a terminal's input is a hung-up terminal.
            else if (self.interactive_) self.read_errno_ = EIO;
            return r;
        }
        char32_t c = lead;
        int more = 0;
        if (lead >= 0xC2 && lead <= 0xDF) {
            c = lead & 0x1F;
            more = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            c = lead & 0x0F;
            more = 2;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            c = lead & 0x07;
            more = 3;
        } else if (lead >= 0x80) {
            c = REPLACEMENT;
        }
        const char32_t min = more == 1 ? 0x80 : more == 2 ? 0x800 : 0x10000;
        for (int i = 0; i < more; ++i) {
            unsigned char next = 0;
            const int n = self.read_byte(next);
            if (n <= 0 || (next & 0xC0) != 0x80) {
                if (n > 0) self.pushed_back_ = next;
                c = REPLACEMENT;
                more = 0;
                break;
            }
            c = (c << 6) | (next & 0x3F);
        }
        if (more > 0 && (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) c = REPLACEMENT;
        // Lines from a file or pipe may end in CR LF: one line end, not two.
        if (!self.interactive_ && c == U'\r') {
            unsigned char next = 0;
            if (self.read_byte(next) > 0) {
                if (next == '\n') c = U'\n';
                else self.pushed_back_ = next;
            }
        }
        if (self.interactive_ && c == static_cast<char32_t>(CTRL_C)) {
            self.interrupted_ = true;
            errno = EINTR;
            return -1;
        }
        *out = static_cast<wchar_t>(c);
        return 1;
    }

    CtypeLocale locale_;  // first in, last out: libedit runs in UTF-8
    EditLine* el_ = nullptr;
    HistoryW* history_ = nullptr;
    bool interactive_ = false;
    std::wstring prompt_;
    std::wstring initial_;
    bool initial_pending_ = false;
    bool interrupted_ = false;
    std::optional<int> read_errno_;
    std::optional<unsigned char> pushed_back_;
};

}  // namespace

std::expected<std::unique_ptr<LineEditor>, LineEditorError> open_terminal_editor() {
    auto editor = std::make_unique<TerminalEditor>();
    if (auto opened = editor->open(); !opened) return std::unexpected(opened.error());
    return std::unique_ptr<LineEditor>(std::move(editor));
}

}  // namespace agent::config
