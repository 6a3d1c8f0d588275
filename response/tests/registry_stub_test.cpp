// `zorv.registry`: every function converts its text arguments, then reports
// nothing found and nothing done.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "response/run.hpp"
#include "response/tests/lua_test_api.hpp"

namespace registry_stub_test {

using response::ExtensionRun;
using response::ExtensionRunHandle;

// Every result of `call` (a Lua expression) as "type:value", joined by ", ";
// a table shows its length; or "error: " + the raised text.
std::string results(response::LuaState& state, const std::string& call) {
    // table.pack stores the number of values in n, so nil results count as well. A call that
    // returns {} and nil gives r.n = 3 with pcall's own status first, and the loop from 2 makes
    // "table:0, nil:nil". Since # does not see named keys, next(v) also checks that the table is
    // really empty.
    const std::string code =
        "local r = table.pack(pcall(function() return " + call +
        " end))\n"
        "if not r[1] then result = 'error: ' .. tostring(r[2]) else\n"
        "  local parts = {}\n"
        "  for i = 2, r.n do\n"
        "    local v = r[i]\n"
        "    parts[#parts + 1] = type(v) .. ':' .. (type(v) == 'table' and #v or tostring(v))\n"
        "    if type(v) == 'table' and next(v) ~= nil then parts[#parts] = parts[#parts] .. ' not empty' end\n"
        "  end\n"
        "  result = table.concat(parts, ', ')\n"
        "end";
    // Errors raised by the call are caught by pcall and end up in result. A failure here means the
    // script around it broke, for instance because the call does not parse.
    const std::string failure = response_testing::outcome(state, code);
    return failure.empty() ? response_testing::global_text(state, "result") : "script failed: " + failure;
}

// A missing argument and an explicit nil raise the same text.
const std::string NIL_TO_STRING = "error: error converting Lua nil to String (expected string or number)";

TEST(RegistryStubs, ReportNothingFoundAndNothingDoneAfterConvertingTheirTexts) {
    ExtensionRunHandle handle(ExtensionRun{});
    auto state = response_testing::runtime_state(handle);
    // Each pair is a call and its expected results. Numbers pass as text, as 42 and 7 show, while
    // the value given to write_value may be a table, a function or absent, and extra arguments are
    // ignored. Four backslashes here are two in the Lua source and one in the string; '\\xff'
    // becomes a single byte that is not valid UTF-8.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"zorv.registry.list_keys('HKLM\\\\Software')", "table:0, nil:nil"},
        {"zorv.registry.list_values('HKLM\\\\Software', 'extra', {})", "table:0, nil:nil"},
        {"zorv.registry.list_keys(42)", "table:0, nil:nil"},
        {"zorv.registry.delete_key('HKCU\\\\x')", "nil:nil, nil:nil"},
        {"zorv.registry.delete_value('HKCU\\\\x', 'name')", "nil:nil, nil:nil"},
        {"zorv.registry.write_value('HKCU\\\\x', 'name', {1, 2})", "nil:nil, nil:nil"},
        {"zorv.registry.write_value('HKCU\\\\x', 'name')", "nil:nil, nil:nil"},
        {"zorv.registry.write_value('HKCU\\\\x', 7, print, 'more')", "nil:nil, nil:nil"},
        // Text arguments that are missing or not text raise.
        {"zorv.registry.list_keys()", NIL_TO_STRING},
        {"zorv.registry.list_values(nil)", NIL_TO_STRING},
        {"zorv.registry.delete_key({})", "error: error converting Lua table to String (expected string or number)"},
        {"zorv.registry.delete_value('k')", NIL_TO_STRING},
        {"zorv.registry.delete_value(nil, 'v')", NIL_TO_STRING},
        {"zorv.registry.write_value('k', true, 1)",
         "error: error converting Lua boolean to String (expected string or number)"},
        {"zorv.registry.list_keys('\\xff')",
         "error: error converting Lua string to &str (invalid utf-8 sequence of 1 bytes from index 0)"},
    };
    // The cases share one state, so a call that raises must leave it usable for the next.
    for (const auto& [call, want] : cases) EXPECT_EQ(results(state, call), want) << call;
    // Each call gives a table of its own.
    EXPECT_EQ(results(state, "zorv.registry.list_keys('a') ~= zorv.registry.list_keys('a')"), "boolean:true");
}

TEST(RegistryStubs, TheTableHoldsTheFiveFunctions) {
    ExtensionRunHandle handle(ExtensionRun{});
    auto state = response_testing::runtime_state(handle);
    // Sorted in Lua because pairs has no fixed order; the full text is compared below, so a sixth
    // function would fail the test.
    ASSERT_EQ(response_testing::outcome(state,
                                        "local k = {}\nfor n, v in pairs(zorv.registry) do k[#k + 1] = n .. ':' .. "
                                        "type(v) end\ntable.sort(k)\nresult = table.concat(k, ',')"),
              "");
    EXPECT_EQ(response_testing::global_text(state, "result"),
              "delete_key:function,delete_value:function,list_keys:function,list_values:function,write_value:function");
}

}  // namespace registry_stub_test
