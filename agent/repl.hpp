#pragma once
// The Lua prompt (`--repl`) and the script runner (`--run <file>`).
//
// Both serve one extension run made from the default definition and the
// configured API address, authenticator and proxy; its globals and args come
// from the `--extension-globals` / `--extension-args` JSON files (null when
// absent or unreadable). They run before logging is set up.
//
// A piece of code is compiled first as "return " + code; only when that does
// not compile is it compiled as statements. It runs once and its values are
// dropped; a Lua failure prints "Lua Error: <text>" on standard output, its
// bytes as Lua made them. `os.exit` keeps its standard meaning.
#include <atomic>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "agent/config/agent_config.hpp"
#include "agent/config/line_editor.hpp"
#include "agent/extensions/extension_run.hpp"
#include "response/chunk.hpp"
#include "response/lua_state.hpp"
#include "support/error.hpp"

namespace agent::repl {

// The run the prompt and the runner serve.
extensions::ExtensionRun make_run(const config::AgentConfig& config);

// A state with the `zorv` API for `handle`; `interrupt`, when given, stops
// the running code with "interrupted". A state that cannot be made or
// registered stops the program.
response::LuaState open_state(const extensions::ExtensionRunHandle& handle,
                              const std::atomic<bool>* interrupt = nullptr);

// Compiles `code` as an expression list, else as statements (the statements'
// error when neither compiles), and runs it once.
[[nodiscard]] std::expected<void, response::LuaError> evaluate(response::LuaState& state, std::string_view code,
                                                               const std::string& chunk_name);

// Reads lines from `editor` with the prompt "> " and evaluates each in
// `state` until a read fails, which prints "Input Error: <text>". Every line
// goes into the editor's history. While a line runs, SIGINT sets `interrupt`
// (the state's stop flag) and the next SIGINT has its default action; the
// previous disposition is back before the next read.
void prompt_loop(response::LuaState& state, config::LineEditor& editor, std::atomic<bool>& interrupt);

// The prompt on the terminal. Ends normally when a read fails (status 0);
// fails only when the editor cannot be opened.
[[nodiscard]] std::expected<void, support::BoxedError> run_prompt(const config::AgentConfig& config);

// How a script ended.
enum class ScriptOutcome { Succeeded, LuaFailed };

// Runs `text` (the file's content) as the script at `path`: a first line
// starting with "#" is blanked (line numbers hold), the chunk is named
// "@" + path, a Lua failure prints "Lua Error: <text>".
ScriptOutcome run_script_text(response::LuaState& state, std::string text, const std::filesystem::path& path);

// Runs the script at `path`. A file that cannot be read as UTF-8 text is
// returned as a failure (the entry reports it, status 1). A Lua failure,
// already printed as "Lua Error: ...", ends the process here with status 1
// (`agent::end_process`), so no second "Error:" line follows it. Returns
// normally (status 0) when the script succeeds.
[[nodiscard]] std::expected<void, support::BoxedError> run_script(const config::AgentConfig& config,
                                                                  const std::filesystem::path& path);

}  // namespace agent::repl
