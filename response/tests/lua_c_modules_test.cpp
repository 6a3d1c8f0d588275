// Lua C modules are shut out of every state: no C path, a loadlib that loads
// nothing, and require limited to preloaded entries and Lua files, even for a
// script that puts a C path back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "response/tests/lua_test_api.hpp"
#include "support/testing/test_support.hpp"

namespace lua_c_modules_test {

namespace fs = std::filesystem;
using response_testing::global_text;
using response_testing::outcome;
using support::testing::TempDir;

response::LuaState plain_state() {
    auto state = response::LuaState::create();
    if (!state) throw std::runtime_error(state.error().display());
    return std::move(*state);
}

// A shared object this process has loaded, so Lua's own loadlib would load it.
std::string loaded_shared_object() {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        const auto at = line.find('/');
        if (at != std::string::npos && line.find(".so", at) != std::string::npos) return line.substr(at);
    }
    return {};
}

// Runs `code` and gives the global `result` (or the failure).
std::string result_of(response::LuaState& state, const std::string& code) {
    const std::string failure = outcome(state, code);
    return failure.empty() ? global_text(state, "result") : "script failed: " + failure;
}

TEST(LuaCModules, TheCPathIsEmptyAndLoadlibLoadsNothing) {
    auto state = plain_state();
    EXPECT_EQ(result_of(state, "result = string.format('[%s]', package.cpath)"), "[]");
    const std::string library = loaded_shared_object();
    ASSERT_FALSE(library.empty());
    // A library that is there, one that is not, and each with a symbol: the same answer.
    for (const std::string& path : {library, std::string("/nonexistent/x.so")}) {
        for (const char* symbol : {"*", "luaopen_x"}) {
            const std::string code = "local f, message, where = package.loadlib('" + path + "', '" + symbol +
                                     "')\nresult = tostring(f) .. '|' .. tostring(message) .. '|' .. tostring(where)";
            EXPECT_EQ(result_of(state, code), "nil|dynamic libraries not enabled; check your Lua installation|absent")
                << path << " " << symbol;
        }
    }
}

TEST(LuaCModules, RequireFindsPreloadEntriesAndLuaFilesOnly) {
    TempDir dir;
    dir.write("from_file.lua", "return 'lua file'");
    // A file named like a C module in every folder the C path names below.
    dir.write("x.so", "not a shared object");
    dir.write("x/init.so", "not a shared object");
    auto state = plain_state();
    EXPECT_EQ(result_of(state, "result = tostring(#package.searchers)"), "2");
    EXPECT_EQ(result_of(state, "package.preload.pre = function() return 'preloaded' end\nresult = require('pre')"),
              "preloaded");
    EXPECT_EQ(result_of(state, "package.path = '" + dir.path().native() + "/?.lua'\nresult = require('from_file')"),
              "lua file");
    // Putting a C path back changes nothing: no searcher reads it.
    const std::string missing = result_of(state, "package.cpath = '" + dir.path().native() + "/?.so;" +
                                                     dir.path().native() +
                                                     "/?/init.so'\n"
                                                     "local ok, message = pcall(require, 'x')\n"
                                                     "result = tostring(ok) .. '|' .. message");
    EXPECT_TRUE(missing.starts_with("false|module 'x' not found:")) << missing;
    EXPECT_NE(missing.find("no field package.preload['x']"), std::string::npos) << missing;
    EXPECT_NE(missing.find("no file '" + dir.path().native() + "/x.lua'"), std::string::npos) << missing;
    EXPECT_EQ(missing.find(".so"), std::string::npos) << missing;
}

}  // namespace lua_c_modules_test
