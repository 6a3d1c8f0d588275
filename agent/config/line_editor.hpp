#pragma once
// Reading lines typed by a person: an editable line with an initial text and a
// history shared by every line read through one editor. The interactive
// installation and the Lua prompt read through this interface; tests script it.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/io_error.hpp"

namespace agent::config {

// Why a line could not be read.
class LineEditorError {
public:
    enum class Kind {
        Interrupted,  // Ctrl-C at the prompt
        EndOfInput,   // Ctrl-D on an empty line, or the input ended
        Terminal,     // reading or setting up the terminal failed
    };

    static LineEditorError interrupted() { return LineEditorError(Kind::Interrupted, std::nullopt); }
    static LineEditorError end_of_input() { return LineEditorError(Kind::EndOfInput, std::nullopt); }
    static LineEditorError terminal(support::IoError error) {
        return LineEditorError(Kind::Terminal, std::move(error));
    }

    Kind kind() const { return kind_; }
    // The I/O error of Terminal.
    const std::optional<support::IoError>& io_error() const { return io_; }

    std::string display() const;
    std::string debug() const;
    // Terminal reports its I/O error.
    std::optional<support::BoxedError> source() const;

    friend bool operator==(const LineEditorError&, const LineEditorError&) = default;

private:
    LineEditorError(Kind kind, std::optional<support::IoError> io) : kind_(kind), io_(std::move(io)) {}
    Kind kind_;
    std::optional<support::IoError> io_;
};

class LineEditor {
public:
    virtual ~LineEditor();
    // Shows `prompt` (one line: a line break in it breaks the redraw) with
    // `initial` in the editable line, and returns the line accepted with Enter
    // (UTF-8, without its line break).
    [[nodiscard]] virtual std::expected<std::string, LineEditorError> read_line(std::string_view prompt,
                                                                              std::string_view initial) = 0;
    // Adds a line to the history the Up key walks through.
    virtual void add_history(std::string_view line) = 0;
};

// The editor on standard input and output. It edits UTF-8 whatever the
// caller's locale: while the editor exists the process's LC_CTYPE is the
// first of "C.UTF-8", "C.utf8" and the environment's own locale (when its
// codeset is UTF-8) that the host's locale files provide, and it is restored
// when the editor is destroyed. Where none is there, the first editor of the
// process prints "No UTF-8 locale on this host: the prompt handles ASCII
// only" on standard error and edits in the C locale. The history lives in memory
// only, and no settings file is read. Ctrl-C at a prompt gives Interrupted
// and Ctrl-D on an empty line EndOfInput; the terminal's modes are restored
// before read_line returns, and no signal handler is installed. When standard
// input is no terminal, lines are read as they come, without prompt and
// without the initial text.
[[nodiscard]] std::expected<std::unique_ptr<LineEditor>, LineEditorError> open_terminal_editor();

}  // namespace agent::config
