// The built agent running scripts that use `f` (`--run <file>`): a template
// over a function's parameters and its caller's locals, and how an
// expression that does not compile ends the script.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e_scene.hpp"

namespace {

using namespace e2e;

// One row of the table: `script` is saved as f.lua in a scene of its own and run. `status` and
// `out` must match exactly, and standard error must stay empty in every row, so the text of a Lua
// error is expected in `out`.
struct InterpolationScriptCase {
    std::string name;
    std::string script;
    int status = 0;
    std::string out;  // "{dir}" stands for the copy's folder
};

// In the first row `show` mentions `name` only inside the string, so Lua captures no upvalue and
// the value has to come from the caller's locals. With n = 21, `${n*2}` gives 42, `$5` has no
// braces and stays as it is, and `/` is float division, hence 0.5.
std::vector<InterpolationScriptCase> interpolation_script_cases() {
    return {
        {.name = "locals of the function and its caller, dollars and numbers",
         .script = "local name = \"web\" local function show(n) zorv.out(f(\"${name}-${n} $5 ${n*2} ${1/2}\")) end "
                   "show(21)\n",
         .out = "web-21 $5 42 0.5\n"},
        {.name = "the alias is the debug library, and f outlives `debug`",
         .script = "zorv.out(tostring(__quelnor__debug == debug)) debug = nil zorv.out(f('${#\"abc\"} ok'))\n",
         .out = "true\n3 ok\n"},
        {.name = "an expression that compiles in neither form ends the script",
         .script = "zorv.out(f('${1 +}'))\n",
         .status = 1,
         .out = "Lua Error: callback error: syntax error: [string \"1 +\"]:1: unexpected symbol near '1': "
                "stack traceback:\n\t[C]: in function 'f'\n\t{dir}/f.lua:1: in main chunk\n"},
    };
}

TEST(AgentScriptInterpolation, RunsTemplatesThroughTheBuiltAgent) {
    for (const auto& c : interpolation_script_cases()) {
        SCOPED_TRACE(c.name);
        Scene scene;
        scene.folder.write("f.lua", c.script);
        const auto o = start(scene, {.args = {"--run", "{dir}/f.lua"},
                                     .input = rig::Input::DevNull,
                                     .timeout = std::chrono::milliseconds(20000)});
        // The skip returns from the whole test, so no later row is tried either.
        if (!o) GTEST_SKIP() << "the namespace rig needs mount and UTS namespaces (root)";
        EXPECT_FALSE(o->run.timed_out);
        EXPECT_EQ(o->run.status, c.status) << o->run.out << o->run.err;
        std::string expected = c.out;
        const std::string dir = scene.folder.dir().native();
        // Replaces each 5-character "{dir}"; the loop ends only because the folder's path does not
        // itself contain that token.
        for (std::size_t at; (at = expected.find("{dir}")) != std::string::npos;) expected.replace(at, 5, dir);
        EXPECT_EQ(o->run.out, expected) << o->run.err;
        EXPECT_EQ(o->run.err, "");
    }
}

}  // namespace
