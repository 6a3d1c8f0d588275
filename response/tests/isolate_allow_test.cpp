// `zorv.isolator`: the allow rules it reads and refuses, the stub methods,
// the userdata checks, and what its rule list charges to the state.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "response/isolate.hpp"
#include "response/run.hpp"
#include "response/tests/lua_test_api.hpp"

namespace isolate_allow_test {

using response::ExtensionRun;
using response::ExtensionRunHandle;
using response::env::net::parse_address;
using response::isolate::AllowRule;
using response::isolate::read_allow_rule;
using namespace std::string_literals;

// tostring of every result of `call` joined by ", " ("" for none), or
// "error: " + the raised text.
std::string results(response::LuaState& state, const std::string& call) {
    // table.pack records the count in r.n, so nil results survive: is_isolated() packs to true,
    // false, nil with n = 3 and shows as "false, nil". Using #r instead could lose a trailing nil,
    // and a call that returns nil would look like one that returns nothing.
    const std::string code = "local r = table.pack(pcall(function() return " + call +
                             " end))\n"
                             "if not r[1] then result = 'error: ' .. tostring(r[2]) else\n"
                             "  local parts = {}\n"
                             "  for i = 2, r.n do parts[#parts + 1] = tostring(r[i]) end\n"
                             "  result = table.concat(parts, ', ')\n"
                             "end";
    // Errors raised by the call itself are caught by the pcall in the chunk, so a failure here
    // means the chunk did not compile or was stopped outside that pcall. It has to be checked
    // before reading the global, which would otherwise still hold the text of an earlier call.
    const std::string failure = response_testing::outcome(state, code);
    return failure.empty() ? response_testing::global_text(state, "result") : "script failed: " + failure;
}

TEST(IsolatorAllow, RulesGiveNilOrTheirErrorText) {
    ExtensionRunHandle handle(ExtensionRun{});
    auto state = response_testing::runtime_state(handle);
    // iso is a global on purpose: each later call runs as its own chunk and finds the object
    // there.
    ASSERT_EQ(response_testing::outcome(state, "iso = zorv.isolator()"), "");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"10.0.0.1", "nil"},
        {"10.0.0.1:443", "nil"},
        {"*:443", "nil"},
        {"10.0.0.1:443:x", "nil"},
        {"10.0.0.1:+443", "nil"},
        {"10.0.0.1:0", "nil"},
        {"10.0.0.1:65535", "nil"},
        {"*:00065535", "nil"},
        {"*", "invalid IP address syntax"},
        {"::1", "invalid IP address syntax"},
        {":443", "invalid IP address syntax"},
        {"010.0.0.1", "invalid IP address syntax"},
        {"", "invalid IP address syntax"},
        {"10.0.0.1\\0", "invalid IP address syntax"},
        {"10.0.0.1\\0:443", "invalid IP address syntax"},
        {" 10.0.0.1", "invalid IP address syntax"},
        // The address is read before the port.
        {"bad:web", "invalid IP address syntax"},
        {"10.0.0.1:", "cannot parse integer from empty string"},
        {"*:", "cannot parse integer from empty string"},
        {"10.0.0.1::443", "cannot parse integer from empty string"},
        {"10.0.0.1:web", "invalid digit found in string"},
        {"10.0.0.1:+", "invalid digit found in string"},
        {"10.0.0.1:-1", "invalid digit found in string"},
        {"10.0.0.1:++1", "invalid digit found in string"},
        {"10.0.0.1: 443", "invalid digit found in string"},
        {"*:44x", "invalid digit found in string"},
        {"10.0.0.1:70000", "number too large to fit in target type"},
        {"10.0.0.1:65536", "number too large to fit in target type"},
        {"*:99999999999999999999", "number too large to fit in target type"},
        // Digits are read in order: the value passes 65535 before the "x" is seen.
        {"10.0.0.1:70000x", "number too large to fit in target type"},
        {"10.0.0.1:7000x0", "invalid digit found in string"},
    };
    // The rule is pasted into single-quoted Lua source, so the escaped zero in the table is turned
    // into a real zero byte by Lua, not by C++. A rule containing a single quote would end the Lua
    // string early.
    for (const auto& [rule, want] : cases) EXPECT_EQ(results(state, "iso:allow('" + rule + "')"), want) << rule;
    // A single value either way.
    EXPECT_EQ(results(state, "select('#', iso:allow('10.0.0.1'))"), "1");
    EXPECT_EQ(results(state, "select('#', iso:allow('*'))"), "1");
    // A number is text.
    EXPECT_EQ(results(state, "iso:allow(443)"), "invalid IP address syntax");
    // A refused rule comes back as a returned string, but an argument that cannot become text is
    // raised, hence the "error: " prefix here and not above.
    EXPECT_EQ(results(state, "iso:allow()"),
              "error: error converting Lua nil to String (expected string or number)");
}

// Calls the reader directly, because from Lua an accepted rule shows only as nil and its parsed
// parts stay out of sight.
TEST(IsolatorAllow, TheReaderKeepsTheKindAddressAndPort) {
    const auto ten = *parse_address("10.0.0.1");
    EXPECT_EQ(read_allow_rule("10.0.0.1"), AllowRule{AllowRule::Ip{ten}});
    EXPECT_EQ(read_allow_rule("10.0.0.1:+443:9"), (AllowRule{AllowRule::IpPort{ten, 443}}));
    EXPECT_EQ(read_allow_rule("*:8080"), AllowRule{AllowRule::AnyIpPort{8080}});
    EXPECT_EQ(read_allow_rule("*:8080:*"), AllowRule{AllowRule::AnyIpPort{8080}});
    // "*" is only "any address" with a port.
    EXPECT_FALSE(read_allow_rule("*"));
    // The s suffix keeps the zero byte in the string. A plain literal converted to a string would
    // stop there and read as the valid address 10.0.0.1.
    EXPECT_FALSE(read_allow_rule("10.0.0.1\0"s));
}

TEST(Isolator, StubMethodsNeverIsolate) {
    ExtensionRunHandle handle(ExtensionRun{});
    auto state = response_testing::runtime_state(handle);
    ASSERT_EQ(response_testing::outcome(state, "iso = zorv.isolator('ignored', 1)"), "");
    // Wrapping statements in a function called on the spot lets one case run several of them
    // inside the return that results() builds. The last three cases use a dot in place of a colon,
    // so argument 1 is missing, a string, or a userdata of another type, each with its own error.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"type(iso)", "userdata"},
        {"select('#', iso:isolate())", "1"},
        {"iso:isolate('x')", "nil"},
        {"iso:restore()", "nil"},
        {"select('#', iso:restore())", "1"},
        {"iso:is_isolated()", "false, nil"},
        {"(function() iso:isolate(); iso:allow('10.0.0.1'); return iso:is_isolated() end)()", "false, nil"},
        // A new object each call.
        {"zorv.isolator() ~= zorv.isolator()", "true"},
        // Methods need their object.
        {"iso.isolate()", "error: error converting Lua missing argument to userdata"},
        {"iso.allow('10.0.0.1')", "error: error converting Lua string to userdata"},
        {"iso.is_isolated(io.stdout)", "error: userdata is not expected type"},
    };
    for (const auto& [call, want] : cases) EXPECT_EQ(results(state, call), want) << call;
}

// The budget is eight times the state's cap, so it is the cap that ends the loop. Ten million
// rules reach 64 MiB once each charges about 7 bytes.
TEST(IsolatorMemory, KeptRulesAreChargedUntilTheCapStopsThem) {
    response::MemoryBudget budget(512u << 20);
    ExtensionRunHandle handle(ExtensionRun{});
    auto state = response_testing::runtime_state(handle, {.memory_cap = 64u << 20, .budget = &budget});
    const std::string loop = "local iso = zorv.isolator()\nfor i = 1, 10000000 do iso:allow('10.0.0.1:443') end";
    EXPECT_EQ(response_testing::outcome(state, loop), "memory error: not enough memory");
    // The state stayed within its cap and the rules charged their share of it.
    EXPECT_LE(state.control().memory_used, std::size_t{64} << 20);
    // Must be read before the collection below: iso went out of reach when the chunk failed, but
    // its rules stay charged until it is collected.
    EXPECT_GT(state.control().memory_used, std::size_t{16} << 20);
    // Dropped isolators give their charge back when collected.
    ASSERT_EQ(response_testing::outcome(state, "collectgarbage()"), "");
    EXPECT_LT(state.control().memory_used, std::size_t{4} << 20);
    // This state is the only one drawing on the budget, so both totals must agree after the
    // release as well.
    EXPECT_EQ(budget.in_use(), state.control().memory_used);
}

TEST(IsolatorMemory, ManyDroppedIsolatorsAreCollectedInStep) {
    ExtensionRunHandle handle(ExtensionRun{});
    auto state = response_testing::runtime_state(handle, {.memory_cap = 8u << 20});
    // Nothing here asks for a collection. The loop adds 1,280,000 rules in all, and 8 MiB would
    // allow only about 6.5 bytes for each if none were freed, so finishing without an error
    // depends on dropped isolators being collected along the way.
    const std::string loop = "for i = 1, 20000 do\n"
                             "  local iso = zorv.isolator()\n"
                             "  for j = 1, 64 do iso:allow('10.0.0.1:443') end\n"
                             "end";
    EXPECT_EQ(response_testing::outcome(state, loop), "");
}

TEST(IsolatorRegistration, IsAFunctionOnZorvItself) {
    ExtensionRunHandle handle(ExtensionRun{});
    auto state = response_testing::runtime_state(handle);
    EXPECT_EQ(results(state, "type(zorv.isolator)"), "function");
    // The methods are read from the metatable's __index table and sorted, since pairs gives no
    // fixed order. Comparing the whole list makes an added method fail the test as well as a
    // missing one.
    EXPECT_EQ(results(state, "(function() local m = {} for k in pairs(getmetatable(zorv.isolator()).__index) do "
                             "m[#m + 1] = k end table.sort(m) return table.concat(m, ',') end)()"),
              "allow,is_isolated,isolate,restore");
}

}  // namespace isolate_allow_test
