#pragma once
// States for the utility functions' tests: the production API in a state
// with the given options, and what a script wrote to standard output.
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "response/run.hpp"
#include "response/tests/lua_test_api.hpp"
#include "support/testing/stdout_capture.hpp"
#include "support/testing/test_support.hpp"

namespace extra_testing {

using response_testing::global_text;
using response_testing::outcome;

// A Lua string literal of `text` (every byte escaped).
inline std::string lua_quote(std::string_view text) {
    std::string out(1, '"');
    for (const unsigned char c : text) {
        out.push_back('\\');
        out.append(std::to_string(c));
    }
    out.push_back('"');
    return out;
}

// A state with the whole API registered for a fresh run.
inline response::LuaState api_state(response::StateOptions options = {}) {
    return response_testing::runtime_state(response::ExtensionRunHandle{response::ExtensionRun{}}, std::move(options));
}

// tostring of `expression`, or "script failed: " + the outcome.
inline std::string eval(response::LuaState& state, const std::string& expression) {
    const std::string failure = outcome(state, "result = tostring(" + expression + ")");
    return failure.empty() ? global_text(state, "result") : "script failed: " + failure;
}

// "ok" when `code` runs to its end, else tostring of what it raised (as
// pcall caught it).
inline std::string raised(response::LuaState& state, const std::string& code) {
    const std::string failure = outcome(
        state, "local ok, e = pcall(function()\n" + code + "\nend)\nresult = ok and 'ok' or tostring(e)");
    return failure.empty() ? global_text(state, "result") : "script failed: " + failure;
}

// What running `code` wrote to fd 1 (C's buffer included), and its outcome.
struct Printed {
    std::string out;
    std::string failure;
};
inline Printed printed(response::LuaState& state, const std::string& code) {
    support::testing::TempDir tmp;
    support::testing::StdoutCapture capture(tmp / "stdout");
    std::string failure = outcome(state, code);
    return {capture.text(), std::move(failure)};
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace extra_testing
