#pragma once
// Loading and running script code in a `LuaState`, always protected.
//
// Chunks load in text mode only ("t": Lua 5.3 does not verify bytecode) under
// a chunk name given by the caller ("=extension", "=stdin", "@" + path). A
// call runs under `lua_pcall` with a message handler that takes the
// traceback at the error point. The texts of a failure (`LuaError::display`):
//   an API function raised, uncaught   "callback error: " + inner text + ": " + traceback
//   a string or number was raised      "runtime error: " + value + "\n" + traceback
//   another value                      "runtime error: " + its __tostring (called
//                                      protected) when that gives a string, else
//                                      "(error object is a <type> value)"; + "\n" + traceback
//   an error in a __gc metamethod      "runtime error: " + Lua's message (no traceback)
//   load failure                       "syntax error: " + Lua's message
//   memory                             "memory error: not enough memory"
//   an error while handling an error   "error in error handling"
// After the call a requested stop decides the outcome, whatever Lua returned
// (`coroutine.resume` swallows the hook's error): "runtime error: " + the
// state's stop message, with "\n" + traceback when the hook's error itself
// reached the top.
//
// The texts are the bytes Lua produced; a caller that records them where
// UTF-8 is required replaces bad sequences itself (support::utf8_lossy).
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "response/lua_state.hpp"
#include "support/error.hpp"

namespace response {

enum class LuaErrorKind { Syntax, Runtime, Callback, GcMetamethod, Memory, ErrorHandling, Stopped };

class LuaError {
public:
    LuaError(LuaErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    LuaErrorKind kind() const { return kind_; }
    std::string display() const { return text_; }
    std::string debug() const;
    std::optional<support::BoxedError> source() const { return std::nullopt; }

private:
    LuaErrorKind kind_;
    std::string text_;
};

// Compiles `code` and leaves the function on the stack; a failure leaves nothing.
[[nodiscard]] std::expected<void, LuaError> load_chunk(LuaState& state, std::string_view code,
                                                       const std::string& chunk_name);
// Calls the function on top of the stack with no arguments; its results are dropped.
[[nodiscard]] std::expected<void, LuaError> call_chunk(LuaState& state);
// Both.
[[nodiscard]] std::expected<void, LuaError> run_chunk(LuaState& state, std::string_view code,
                                                      const std::string& chunk_name);

}  // namespace response
