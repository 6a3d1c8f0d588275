// `zorv.global` and `zorv.arg`: values judged by their JSON value, the kind
// checks of the getters, names, the required flag and defaults.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "response/run.hpp"
#include "response/tests/lua_test_api.hpp"

namespace globals_test {

using namespace response_testing;
using nlohmann::json;
using response::ExtensionRun;
using response::ExtensionRunHandle;

// A state with the production API serving a run with these globals and args.
struct GlobalsState {
    // The handle must stay declared before the state: members are initialised in declaration
    // order, and make_state reads the handle. Destruction runs the other way, so the state goes
    // first and its run is still held while it closes.
    ExtensionRunHandle handle;
    response::LuaState state;

    // An empty optional and an optional holding JSON null are different inputs here: the first
    // means the run has no such source, the second a source that is not an object. Both arguments
    // are moved through make_run into the run.
    GlobalsState(std::optional<json> globals, std::optional<json> args, response::StateOptions options = {})
        : handle(make_run(std::move(globals), std::move(args))), state(make_state(handle, std::move(options))) {}

    // Sets just the two fields under test; the rest of the run keeps its default values.
    static ExtensionRun make_run(std::optional<json> globals, std::optional<json> args) {
        ExtensionRun run;
        run.globals = std::move(globals);
        run.args = std::move(args);
        return run;
    }
    static response::LuaState make_state(const ExtensionRunHandle& handle, response::StateOptions options) {
        return response_testing::runtime_state(handle, std::move(options));
    }

    // What `expression` gives, with its Lua type: "integer 5", "float 2.5",
    // "string x", "boolean true", "nil", "table", or "error: " + its text.
    std::string describe(const std::string& expression) {
        // The expression is pasted into a Lua chunk, so one that does not compile fails the whole
        // script rather than the pcall. `local ok, v` keeps the first result alone. math.type
        // gives nil for anything but a number, so the text '5' cannot pass for an integer. %.17g
        // prints 5.0 as "5", which is why the prefix has to tell "float 5" from "integer 5".
        const std::string code =
            "local ok, v = pcall(function() return " + expression +
            " end)\n"
            "if not ok then result = 'error: ' .. tostring(v)\n"
            "elseif math.type(v) == 'float' then result = 'float ' .. string.format('%.17g', v)\n"
            "elseif math.type(v) == 'integer' then result = 'integer ' .. tostring(v)\n"
            "elseif type(v) == 'string' or type(v) == 'boolean' then result = type(v) .. ' ' .. tostring(v)\n"
            "else result = type(v) end";
        const std::string failure = outcome(state, code);
        // The global `result` outlives each call, so it is read after a successful script alone;
        // otherwise a failed one would show the previous answer.
        return failure.empty() ? global_text(state, "result") : "script failed: " + failure;
    }
};

const json VALUES = json::parse(R"({
    "int": 5, "neg": -7, "min": -9223372036854775808, "max": 9223372036854775807,
    "big": 9223372036854775808, "u64max": 18446744073709551615, "past": 18446744073709551616,
    "half": 2.5, "five": 5.0, "hundred": 1e2, "text": "web", "empty": "", "nul": "a\u0000b",
    "yes": true, "no": false, "list": [1], "object": {"a": 1}, "null": null, "5": "five"
})");

TEST(Globals, JsonValuesAreJudgedByValue) {
    GlobalsState s(VALUES, std::nullopt);
    // Spelling decides between integer and float: 5.0 and 1e2 are whole numbers but are read as
    // floats and stay floats in Lua. Lists, objects, null and a string with a NUL byte give the
    // same nil as a name that is missing, while the empty string is a value of its own.
    const std::pair<const char*, const char*> cases[] = {
        {"int", "integer 5"},
        {"neg", "integer -7"},
        {"min", "integer -9223372036854775808"},
        {"max", "integer 9223372036854775807"},
        {"big", "nil"},  // held unsigned and past Lua's integers
        {"u64max", "nil"},
        {"past", "float 1.8446744073709552e+19"},  // past 64 bits the reader keeps a float
        {"half", "float 2.5"},
        {"five", "float 5"},
        {"hundred", "float 100"},
        {"text", "string web"},
        {"empty", "string "},
        {"nul", "nil"},
        {"yes", "boolean true"},
        {"no", "boolean false"},
        {"list", "nil"},
        {"object", "nil"},
        {"null", "nil"},
        {"missing", "nil"},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(s.describe(std::string("zorv.global('") + name + "')"), expected) << name;
        // The run has no args, so each name that zorv.global can find must still be nil here.
        EXPECT_EQ(s.describe(std::string("zorv.arg('") + name + "')"), "nil") << name;
    }
}

TEST(Globals, ArgsAndGlobalsAreSeparateSources) {
    // "who" is in both sources with different values, so a mixed-up lookup shows at once. "n" is
    // in the args alone, and the last check proves that a global getter does not fall back to
    // them.
    GlobalsState s(json{{"who", "global"}}, json{{"who", "arg"}, {"n", 3}});
    EXPECT_EQ(s.describe("zorv.global('who')"), "string global");
    EXPECT_EQ(s.describe("zorv.arg('who')"), "string arg");
    EXPECT_EQ(s.describe("zorv.arg.string('who')"), "string arg");
    EXPECT_EQ(s.describe("zorv.arg.number('n')"), "integer 3");
    EXPECT_EQ(s.describe("zorv.global.number('n')"), "nil");
}

TEST(Globals, GettersAcceptOnlyTheirKinds) {
    GlobalsState s(VALUES, VALUES);
    // Integer and Number are separate kinds in the messages, yet the number getter takes both and
    // keeps the Lua subtype. The empty string counts as present, so the boolean getter raises on
    // it instead of giving nil.
    const std::pair<const char*, const char*> cases[] = {
        {"string('text')", "string web"},
        {"string('int')", "error: runtime error: Expected string found Integer"},
        {"string('half')", "error: runtime error: Expected string found Number"},
        {"string('yes')", "error: runtime error: Expected string found Boolean"},
        {"number('int')", "integer 5"},
        {"number('half')", "float 2.5"},
        {"number('five')", "float 5"},
        {"number('text')", "error: runtime error: Expected number found String"},
        {"number('no')", "error: runtime error: Expected number found Boolean"},
        {"boolean('no')", "boolean false"},
        {"boolean('int')", "error: runtime error: Expected boolean found Integer"},
        {"boolean('empty')", "error: runtime error: Expected boolean found String"},
        // A kind mismatch is an error even with a default or without the flag.
        {"number('text', false, 7)", "error: runtime error: Expected number found String"},
        // Absent values are not kind-checked.
        {"string('list')", "nil"},
        {"number('big')", "nil"},
    };
    // Both sources hold the same values, so one set of expected results serves both tables.
    for (const char* table : {"global", "arg"}) {
        for (const auto& [call, expected] : cases) {
            const std::string expression = std::string("zorv.") + table + "." + call;
            EXPECT_EQ(s.describe(expression), expected) << expression;
        }
    }
}

TEST(Globals, NameRequiredFlagAndDefault) {
    GlobalsState s(VALUES, std::nullopt);
    // A member that Lua cannot be given, such as the list or the text with a NUL, counts as not
    // available, so the flag raises for it too. The flag also beats a default, as the 'nul' row
    // shows. The name goes into the message as it is, with its inner quotes unescaped. Defaults
    // skip the kind check: the number getter hands back a string.
    const std::pair<const char*, const char*> cases[] = {
        // The name must be a Lua string: a number is refused even when its text is a member.
        {"zorv.global(5)", "error: runtime error: Required field not supplied"},
        {"zorv.global()", "error: runtime error: Required field not supplied"},
        {"zorv.global({})", "error: runtime error: Required field not supplied"},
        {"zorv.global.string(5)", "error: runtime error: Required field not supplied"},
        {"zorv.global.number()", "error: runtime error: Required field not supplied"},
        // With a colon the table comes first.
        {"zorv.global:string('text')", "error: runtime error: Required field not supplied"},
        {"zorv.global('5')", "string five"},
        // Required only by the boolean true.
        {"zorv.global('none', true)", "error: runtime error: Required value \"none\" not available"},
        {"zorv.global.string('list', true)", "error: runtime error: Required value \"list\" not available"},
        {"zorv.global.boolean('nul', true, false)", "error: runtime error: Required value \"nul\" not available"},
        {"zorv.global('say \"hi\"', true)", "error: runtime error: Required value \"say \"hi\"\" not available"},
        {"zorv.global('none', 'true')", "nil"},
        {"zorv.global('none', 1)", "nil"},
        {"zorv.global.string('none', {})", "nil"},
        // Present values win over defaults; defaults come back as given.
        {"zorv.global('text', true, 'other')", "string web"},
        {"zorv.global('none', false, 'x')", "string x"},
        {"zorv.global.number('none', nil, 'not a number')", "string not a number"},
        {"zorv.global.boolean('none', false, 3.0)", "float 3"},
    };
    for (const auto& [expression, expected] : cases) EXPECT_EQ(s.describe(expression), expected) << expression;
    // Compares identity, not content: two separate empty tables are unequal in Lua, so true means
    // the default is the caller's own table.
    EXPECT_EQ(s.describe("(function() local t = {} return zorv.global('none', false, t) == t end)()"),
              "boolean true");
    // select('#') tells an explicit nil (1) from no result at all (0), which describe would show
    // alike as "nil".
    EXPECT_EQ(s.describe("select('#', zorv.global.string('none'))"), "integer 1");
    // Arguments past the default must be ignored and must not come back as further results.
    EXPECT_EQ(s.describe("select('#', zorv.global('text', false, 1, 2, 3))"), "integer 1");
}

TEST(Globals, NoObjectMeansEveryNameIsAbsent) {
    // The four sources are no value, an array, a text and JSON null. None has members, so a lookup
    // must not treat them as objects.
    for (const std::optional<json>& source : {std::optional<json>(), std::optional<json>(json::array({1, 2})),
                                              std::optional<json>(json("text")), std::optional<json>(json(nullptr))}) {
        GlobalsState s(source, source);
        const std::string shown = source ? source->dump() : "absent";
        // '0' would reach the first element if a name were taken as an array index.
        EXPECT_EQ(s.describe("zorv.global('0')"), "nil") << shown;
        // Having no object does not switch off the default or, in the next check, the required
        // flag.
        EXPECT_EQ(s.describe("zorv.arg.number('x', false, 4)"), "integer 4") << shown;
        EXPECT_EQ(s.describe("zorv.global.string('x', true)"),
                  "error: runtime error: Required value \"x\" not available")
            << shown;
    }
}

TEST(Globals, AHugeTextValueCountsAgainstTheCap) {
    // The copy made under the lock is charged: 16 MiB cannot come out under an 8 MiB cap.
    GlobalsState s(json{{"big", std::string(16u << 20, 'x')}, {"small", "ok"}}, std::nullopt,
                   {.memory_cap = 8u << 20});
    // The 16 MiB text sits in the run's JSON, outside the Lua state, so building the state
    // succeeds and the cap is met when the value is fetched. The pcall in describe catches the
    // error.
    EXPECT_EQ(s.describe("zorv.global('big')"), "error: not enough memory");
    // The state must stay usable after the refused copy.
    EXPECT_EQ(s.describe("zorv.global.string('small')"), "string ok");
    // The count must be back below the cap, so the failed copy may not stay charged.
    EXPECT_LT(s.state.control().memory_used, std::size_t{8} << 20);
}

}  // namespace globals_test
