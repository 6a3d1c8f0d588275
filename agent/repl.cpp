#include "agent/repl.hpp"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>

#include "agent/extensions/load.hpp"
#include "agent/startup.hpp"
#include "response/api_groups.hpp"
#include "support/fatal.hpp"
#include "support/host.hpp"
#include "support/log.hpp"

namespace agent::repl {

namespace {

const std::string PROMPT_CHUNK = "=stdin";
constexpr std::string_view PROMPT = "> ";

// The flag the prompt's SIGINT handler sets; the state's hook reads it.
std::atomic<bool> prompt_interrupt{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// Where the handler finds the flag of the line that runs.
std::atomic<std::atomic<bool>*> running_flag{nullptr};

extern "C" void on_interrupt(int) {
    if (auto* flag = running_flag.load(std::memory_order_relaxed)) flag->store(true, std::memory_order_relaxed);
}

// SIGINT while one line runs: the first one stops the line (the handler is
// reset to the default action as it runs, so a second one ends the process
// as usual); the disposition from before is put back at the end of the line.
class LineInterrupts {
public:
    explicit LineInterrupts(std::atomic<bool>& flag) {
        running_flag.store(&flag, std::memory_order_relaxed);
        struct sigaction action {};
        action.sa_handler = on_interrupt;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND | SA_RESTART;
        installed_ = ::sigaction(SIGINT, &action, &previous_) == 0;
    }
    ~LineInterrupts() {
        if (installed_) ::sigaction(SIGINT, &previous_, nullptr);
        running_flag.store(nullptr, std::memory_order_relaxed);
    }
    LineInterrupts(const LineInterrupts&) = delete;
    LineInterrupts& operator=(const LineInterrupts&) = delete;

private:
    struct sigaction previous_ {};
    bool installed_ = false;
};

void report_lua_error(const response::LuaError& error) {
    // What `print` or `io.write` left in C's buffer comes first.
    std::fflush(stdout);
    support::write_stdout_line("Lua Error: " + error.display());
}

std::optional<nlohmann::json> json_option(const std::optional<std::filesystem::path>& path) {
    if (!path) return std::nullopt;
    auto value = extensions::load::read_json_file(*path);
    if (!value) return std::nullopt;
    return std::move(*value);
}

}  // namespace

extensions::ExtensionRun make_run(const config::AgentConfig& config) {
    const extensions::ExtensionContext context{
        .api_url = config.api_url(), .authenticator = config.authenticator(), .proxy = config.proxy()};
    extensions::ExtensionRun run =
        extensions::prepare_extension(context, extensions::ExtensionDefinition::defaults(), std::nullopt);
    run.globals = json_option(config.options.extension_globals);
    run.args = json_option(config.options.extension_args);
    return run;
}

response::LuaState open_state(const extensions::ExtensionRunHandle& handle, const std::atomic<bool>* interrupt) {
    auto state = response::LuaState::create({.interrupt = interrupt, .stop_message = "interrupted"});
    if (!state) support::fatal_stop("Could not create the Lua state: " + state.error().display());
    if (auto r = response::install_zorv_table(*state); !r)
        support::fatal_stop("Could not register the Lua runtime: " + r.error().display());
    if (auto r = response::register_runtime(*state, handle); !r)
        support::fatal_stop("Could not register the Lua runtime: " + r.error().display());
    return std::move(*state);
}

std::expected<void, response::LuaError> evaluate(response::LuaState& state, std::string_view code,
                                                 const std::string& chunk_name) {
    std::string expression = "return ";
    expression += code;
    if (!response::load_chunk(state, expression, chunk_name)) {
        if (auto loaded = response::load_chunk(state, code, chunk_name); !loaded) return loaded;
    }
    return response::call_chunk(state);
}

void prompt_loop(response::LuaState& state, config::LineEditor& editor, std::atomic<bool>& interrupt) {
    for (;;) {
        std::fflush(stdout);
        auto line = editor.read_line(PROMPT, "");
        if (!line) {
            support::write_stdout_line("Input Error: " + line.error().display());
            return;
        }
        editor.add_history(*line);
        interrupt.store(false, std::memory_order_relaxed);
        state.rearm_stop_hook();
        std::expected<void, response::LuaError> done;
        {
            LineInterrupts interrupts(interrupt);
            done = evaluate(state, *line, PROMPT_CHUNK);
        }
        if (!done) report_lua_error(done.error());
    }
}

std::expected<void, support::BoxedError> run_prompt(const config::AgentConfig& config) {
    extensions::ExtensionRunHandle handle(make_run(config));
    response::LuaState state = open_state(handle, &prompt_interrupt);
    // The editor restores the terminal's modes before each read returns and
    // again when it is destroyed.
    auto editor = config::open_terminal_editor();
    if (!editor) return std::unexpected(support::BoxedError(std::move(editor.error())));
    prompt_loop(state, **editor, prompt_interrupt);
    return {};
}

ScriptOutcome run_script_text(response::LuaState& state, std::string text, const std::filesystem::path& path) {
    // A "#!" line is no Lua; it stays as an empty line so line numbers hold.
    if (text.starts_with('#')) text.erase(0, std::min(text.find('\n'), text.size()));
    auto done = evaluate(state, text, "@" + path.native());
    if (!done) {
        report_lua_error(done.error());
        return ScriptOutcome::LuaFailed;
    }
    std::fflush(stdout);
    return ScriptOutcome::Succeeded;
}

std::expected<void, support::BoxedError> run_script(const config::AgentConfig& config,
                                                    const std::filesystem::path& path) {
    auto text = support::read_host_text(path);
    if (!text) return std::unexpected(support::BoxedError(std::move(text.error())));
    extensions::ExtensionRunHandle handle(make_run(config));
    response::LuaState state = open_state(handle);
    if (run_script_text(state, std::move(*text), path) == ScriptOutcome::LuaFailed) end_process(1);
    return {};
}

}  // namespace agent::repl
