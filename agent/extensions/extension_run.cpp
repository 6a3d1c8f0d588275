/*
 * Turns an extension definition into a run record and executes its Lua script once.
 * prepare_extension decodes the body and stamps the start time; run_extension moves the record
 * into a handle shared with the script's API, runs the script in a new Lua state and moves the
 * result out before that state is closed. A failure in set-up or script comes back from run_script
 * as text, which marks the result as failed and becomes its last output entry.
 */
#include "agent/extensions/extension_run.hpp"

#include <string>
#include <utility>

#include "multi_hasher/multi_hasher.hpp"
#include "response/api.hpp"
#include "response/api_groups.hpp"
#include "response/chunk.hpp"
#include "support/base64.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "support/time.hpp"

namespace agent::extensions {

namespace {

constexpr std::string_view LOG_TARGET = "agent::extensions";

// Ending the process from a script would end the service with no result sent.
int exit_refused(response::Call&) { throw response::ApiError::runtime("os.exit is not available to extensions"); }

// Called through lua_pcall, so a memory error raised in here is caught there. When os is not a
// table, nothing is replaced.
int replace_os_exit(lua_State* L) {
    if (lua_getglobal(L, "os") == LUA_TTABLE) {
        lua_pushcfunction(L, response::api_function<exit_refused>);
        lua_setfield(L, -2, "exit");
    }
    return 0;
}

[[nodiscard]] std::expected<void, support::BoxedError> refuse_os_exit(response::LuaState& state) {
    lua_State* L = state.get();
    lua_pushcfunction(L, replace_os_exit);
    if (lua_pcall(L, 0, 0, 0) == LUA_OK) return {};
    lua_pop(L, 1);
    return std::unexpected(support::BoxedError::message("could not replace os.exit: not enough memory"));
}

// Creates the state, registers the API and runs the body; the text of the
// failure when anything of it fails.
std::optional<std::string> run_script(const std::string& body, const ExtensionRunHandle& handle,
                                      const RunLimits& limits, std::optional<response::LuaState>& state) {
    auto created = response::LuaState::create({.memory_cap = limits.memory_cap,
                                               .budget = limits.budget,
                                               .stop = limits.stop,
                                               .hook_interval = limits.hook_interval,
                                               .host = limits.host});
    if (!created) return created.error().display();
    // Stored in the caller's variable, so the state outlives this function and run_extension
    // decides when it closes.
    state.emplace(std::move(*created));
    if (auto r = response::install_zorv_table(*state); !r) return r.error().display();
    if (auto r = response::register_runtime(*state, handle); !r) return r.error().display();
    // Must come before the body, or the script could call or save the original os.exit first.
    if (auto r = refuse_os_exit(*state); !r) return r.error().display();
    if (auto r = response::run_chunk(*state, body, "=extension"); !r) return r.error().display();
    return std::nullopt;
}

}  // namespace

ExtensionRun prepare_extension(const ExtensionContext& context, const ExtensionDefinition& definition,
                               std::optional<support::Sender<ExtensionMessage>> message_sender) {
    ExtensionRun run;
    run.context = context;
    run.id = definition.id;
    run.globals = definition.globals;
    run.args = definition.args;
    run.message_sender = std::move(message_sender);
    if (definition.body) {
        // For example, cHJpbnQoMSk= decodes to print(1), while the plain text print(1) is not
        // Base64 because of its brackets and is kept.
        std::string bytes = support::base64_decode(*definition.body).value_or(*definition.body);
        if (support::is_valid_utf8(bytes)) run.body = std::move(bytes);
    }
    run.result.startedOn = support::UtcTime::now();
    run.result.eventTime = support::UtcTime::now();
    run.result.success = true;
    return run;
}

ExtensionResult run_extension(ExtensionRun run, const RunLimits& limits) {
    run.result.id = run.id;
    if (run.body) {
        // Hash and body both cover the decoded script, so a script sent as plain text gives the
        // same values as one sent encoded.
        run.result.hash = multi_hasher::sha256_hex(*run.body);
        run.result.body = support::base64_encode(*run.body);
    }
    const std::optional<std::string> body = std::exchange(run.body, std::nullopt);
    ExtensionRunHandle handle(std::move(run));
    // Declared after the handle: closed first, so finalizers run at close
    // still find the run (their effects come after the result was taken).
    std::optional<response::LuaState> state;
    if (body) {
        if (auto failure = run_script(*body, handle, limits, state)) {
            const std::string text = support::utf8_lossy(*failure);
            handle.with([](ExtensionRun& r) { r.result.success = false; });
            support::log::error(LOG_TARGET, "Extension Error: {}", text);
            handle.with([&](ExtensionRun& r) { response::append_final_entry(r, text); });
        }
    }
    // The end time is read before the state closes, so it leaves out finalizers run by closing.
    ExtensionResult result = handle.with([](ExtensionRun& r) {
        r.result.endedOn = support::UtcTime::now();
        return std::move(r.result);
    });
    state.reset();
    return result;
}

}  // namespace agent::extensions
