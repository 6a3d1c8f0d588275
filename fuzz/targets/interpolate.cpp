// A template of arbitrary bytes through the global `f`, in a state with a
// small memory cap and a stop after a short deadline. Expressions are Lua
// code, so the state loses what reaches the host (os, io, package, loaders,
// print) and keeps of the debug library only what `f` needs.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "fuzz/fuzz_target.hpp"
#include "response/api_builder.hpp"
#include "response/api_groups.hpp"
#include "response/chunk.hpp"
#include "response/interpolation.hpp"
#include "support/text.hpp"

namespace {

constexpr std::size_t INTERPOLATE_MEMORY_CAP = std::size_t{8} * 1024 * 1024;
constexpr auto INTERPOLATE_DEADLINE = std::chrono::milliseconds(100);

const response::GroupRow INTERPOLATE_ROWS[] = {{8, response::interpolation::interpolation_steps}};

// Run once per state, trusted: takes away the host and the code loaders.
constexpr std::string_view INTERPOLATE_SANDBOX = R"lua(
local getinfo, getlocal = debug.getinfo, debug.getlocal
__quelnor__debug = {getinfo = getinfo, getlocal = getlocal}
os, io, package, require, dofile, loadfile, load, debug, print, collectgarbage = nil
string.dump = nil
)lua";

response::MemoryBudget& interpolate_budget() {
    static response::MemoryBudget budget(std::size_t{64} * 1024 * 1024);
    return budget;
}

}  // namespace

ZORV_FUZZ_TARGET(interpolate)(const std::uint8_t* data, std::size_t size) {
    const std::string_view tmpl = zorv::fuzz::as_text(data, size);
    std::stop_source stop;
    auto created = response::LuaState::create(
        {.memory_cap = INTERPOLATE_MEMORY_CAP, .budget = &interpolate_budget(), .stop = stop.get_token()});
    if (!created) __builtin_trap();
    response::LuaState state = std::move(*created);
    if (!response::install_zorv_table(state)) __builtin_trap();
    if (!response::register_groups(state, response::RunRef(), INTERPOLATE_ROWS)) __builtin_trap();
    if (!response::run_chunk(state, INTERPOLATE_SANDBOX, "=sandbox")) __builtin_trap();
    lua_State* L = state.get();
    lua_pushlstring(L, tmpl.data(), tmpl.size());
    lua_setglobal(L, "T");

    // Stops the run at the deadline unless it ended first.
    std::jthread watchdog([&stop](std::stop_token finished) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, finished, INTERPOLATE_DEADLINE, [&finished] { return finished.stop_requested(); })) {
            stop.request_stop();
        }
    });
    const auto ran = response::run_chunk(state, "result = f(T)", "=fuzz");
    watchdog.request_stop();
    watchdog.join();
    // Finalizers the template left run when the state closes: stopped at once.
    stop.request_stop();

    if (ran) {
        // Literal text and value texts are UTF-8; without "${" the template comes back.
        if (!support::is_valid_utf8(tmpl)) __builtin_trap();
        lua_getglobal(L, "result");
        std::size_t length = 0;
        const char* out = lua_type(L, -1) == LUA_TSTRING ? lua_tolstring(L, -1, &length) : nullptr;
        if (out == nullptr) __builtin_trap();
        const std::string_view result(out, length);
        if (!support::is_valid_utf8(result)) __builtin_trap();
        if (tmpl.find("${") == std::string_view::npos && result != tmpl) __builtin_trap();
        lua_pop(L, 1);
    } else {
        (void)ran.error().display();
    }
    if (state.control().memory_used > state.control().memory_cap) __builtin_trap();
    return 0;
}
