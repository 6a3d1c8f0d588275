/*
 * Compiles script text and runs it on a Lua state, turning a failure into a `LuaError` with a kind
 * and a finished text. The compiled function passes from `load_chunk` to `call_chunk` on the Lua
 * stack. `message_handler` builds the text while the failing frames still exist; `call_chunk` then
 * picks the kind from Lua's status, the text's prefix and the control block's stop request.
 */
#include "response/chunk.hpp"

#include "response/api.hpp"
#include "support/error.hpp"

namespace response {

namespace {

// Turns the error value into the text of the outcome, at the error point.
// Uses only Lua calls: a failure in here ends as "error in error handling"
// (or a memory error).
int message_handler(lua_State* L) {
    luaL_checkstack(L, 6, nullptr);
    if (is_error_object(L, 1)) {
        lua_pushliteral(L, "callback error: ");
        // A user value that is no string is replaced by an empty one, so the concat still joins
        // four pieces.
        if (lua_getuservalue(L, 1) != LUA_TSTRING) {
            lua_pop(L, 1);
            lua_pushliteral(L, "");
        }
        lua_pushliteral(L, ": ");
        luaL_traceback(L, L, nullptr, 1);
        lua_concat(L, 4);
        return 1;
    }
    lua_pushliteral(L, "runtime error: ");
    const int type = lua_type(L, 1);
    bool have_text = false;
    if (type == LUA_TSTRING || type == LUA_TNUMBER) {
        // `lua_tolstring` converts a number in place, so a copy is converted and slot 1 keeps the
        // raised value.
        lua_pushvalue(L, 1);
        lua_tolstring(L, -1, nullptr);  // on the copy
        have_text = true;
    } else if (luaL_getmetafield(L, 1, "__tostring") != LUA_TNIL) {
        lua_pushvalue(L, 1);
        // A failing `__tostring` leaves its error here instead of a result; either that or a
        // non-string result is popped, and the type name is used.
        if (lua_pcall(L, 1, 1, 0) == LUA_OK && lua_type(L, -1) == LUA_TSTRING) {
            have_text = true;
        } else {
            lua_pop(L, 1);
        }
    }
    if (!have_text) {
        const std::string_view name = type_name(L, 1);
        lua_pushliteral(L, "(error object is a ");
        lua_pushlstring(L, name.data(), name.size());
        lua_pushliteral(L, " value)");
        lua_concat(L, 3);
    }
    lua_pushliteral(L, "\n");
    luaL_traceback(L, L, nullptr, 1);
    lua_concat(L, 4);
    return 1;
}

// The type check keeps `lua_tolstring` from converting a number on the stack, and the explicit
// length keeps embedded zero bytes.
std::string top_text(lua_State* L) {
    std::size_t length = 0;
    const char* data = lua_type(L, -1) == LUA_TSTRING ? lua_tolstring(L, -1, &length) : nullptr;
    return data != nullptr ? std::string(data, length) : std::string();
}

}  // namespace

std::string LuaError::debug() const {
    // Indexed by the enum's value, so the order must match `LuaErrorKind`.
    static constexpr const char* names[] = {"Syntax", "Runtime", "Callback", "GcMetamethod",
                                            "Memory", "ErrorHandling", "Stopped"};
    return std::string(names[static_cast<int>(kind_)]) + "(" + support::debug_quote(text_) + ")";
}

std::expected<void, LuaError> load_chunk(LuaState& state, std::string_view code, const std::string& chunk_name) {
    lua_State* L = state.get();
    const int status = luaL_loadbufferx(L, code.data(), code.size(), chunk_name.c_str(), "t");
    if (status == LUA_OK) return {};
    std::string message = top_text(L);
    lua_pop(L, 1);
    if (status == LUA_ERRMEM) return std::unexpected(LuaError(LuaErrorKind::Memory, "memory error: not enough memory"));
    // Loading allocates, so a collection step may run a failing finalizer of
    // earlier code (the prompt keeps one state for every line).
    if (status == LUA_ERRGCMM) return std::unexpected(LuaError(LuaErrorKind::GcMetamethod, "runtime error: " + message));
    return std::unexpected(LuaError(LuaErrorKind::Syntax, "syntax error: " + message));
}

std::expected<void, LuaError> call_chunk(LuaState& state) {
    lua_State* L = state.get();
    ControlBlock& cb = state.control();
    const int function = lua_gettop(L);
    lua_pushcfunction(L, message_handler);
    // The handler takes the function's index: with the function at 3, the handler lands at 3 and
    // the function moves to 4. The final `lua_settop` to 2 then drops the handler and any error
    // value.
    lua_insert(L, function);
    const int status = lua_pcall(L, 0, 0, function);
    std::optional<LuaError> error;
    switch (status) {
    case LUA_OK: break;
    case LUA_ERRRUN: {
        // A script that raises the string "callback error: x" still counts as Runtime, because the
        // handler puts "runtime error: " in front of it.
        const bool callback = top_text(L).starts_with("callback error: ");
        error.emplace(callback ? LuaErrorKind::Callback : LuaErrorKind::Runtime, top_text(L));
        break;
    }
    case LUA_ERRGCMM: error.emplace(LuaErrorKind::GcMetamethod, "runtime error: " + top_text(L)); break;
    case LUA_ERRMEM: error.emplace(LuaErrorKind::Memory, "memory error: not enough memory"); break;
    default: error.emplace(LuaErrorKind::ErrorHandling, "error in error handling"); break;
    }
    lua_settop(L, function - 1);
    if (cb.stop_requested()) {
        std::string stopped = "runtime error: " + cb.stop_message;
        // The newline makes the whole stop message match, not just a longer error that begins with
        // it; only then is the traceback kept.
        if (error && error->kind() == LuaErrorKind::Runtime && error->display().starts_with(stopped + "\n")) {
            stopped = error->display();
        }
        return std::unexpected(LuaError(LuaErrorKind::Stopped, std::move(stopped)));
    }
    if (error) return std::unexpected(std::move(*error));
    return {};
}

std::expected<void, LuaError> run_chunk(LuaState& state, std::string_view code, const std::string& chunk_name) {
    if (auto loaded = load_chunk(state, code, chunk_name); !loaded) return loaded;
    return call_chunk(state);
}

}  // namespace response
