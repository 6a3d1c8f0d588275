// The registration list and its builder shapes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "response/tests/lua_test_api.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/testing/test_support.hpp"

namespace {

using namespace response_testing;
using support::testing::IsErrWith;
using support::testing::IsOk;
using ::testing::HasSubstr;

// Checks how Lua entries are added to a LuaState: which globals and zorv entries a built state
// holds, how group functions add theirs, and how failures are reported. Most tests make a bare
// state, call install_zorv_table and pass register_groups a run and rows that pair a number with a
// group function; the order counts, as a group fails when the global zorv is not a table. Results
// come back through Lua: a script stores text in the global result, which C++ then reads. Effects
// on the run are read from the TestRun itself.
int noexcept_body(response::Call&) noexcept { return 0; }
// Checked at compile time. Since C++17 noexcept is part of a function's type, so the trait must
// also take a noexcept body, and must still answer false for one that is not bound to a run.
static_assert(response::is_run_bound<t_out> && !response::is_run_bound<t_echo_string>);
static_assert(!response::is_run_bound<noexcept_body>);

// Adds no zorv entries itself. It throws because gtest's ASSERT macros need a function that
// returns void.
response::LuaState bare_state() {
    auto state = response::LuaState::create();
    if (!state) throw std::runtime_error(state.error().display());
    return std::move(*state);
}

// Each call overwrites the global result. A script that fails gives "script failed: ..." instead,
// so the comparison in the caller shows the reason.
std::string eval(response::LuaState& state, const std::string& expression) {
    const std::string failure = outcome(state, "result = tostring(" + expression + ")");
    return failure.empty() ? global_text(state, "result") : "script failed: " + failure;
}

// "name:type" of every entry of the table `expression`, sorted, joined by ",".
std::string entries(response::LuaState& state, const std::string& expression) {
    // pairs gives no fixed order, so the list is sorted before it is compared.
    const std::string failure = outcome(state, "local k = {}\nfor n, v in pairs(" + expression +
                                                   ") do k[#k + 1] = n .. ':' .. type(v) end\n"
                                                   "table.sort(k)\nresult = table.concat(k, ',')");
    return failure.empty() ? global_text(state, "result") : "script failed: " + failure;
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    // The comma goes in front of each name but the first: "a:table" and "b:table" give
    // "a:table,b:table". Nothing is sorted here, so the caller must list names in the order that
    // entries produces.
    for (const auto& name : names) out += (out.empty() ? "" : ",") + name;
    return out;
}

TEST(Registration, AFreshStateHasTheStandardGlobalsAndTheBuiltGroups) {
    auto state = bare_state();
    ASSERT_THAT(response::install_zorv_table(state), IsOk());
    ASSERT_THAT(response::register_runtime(state, response::RunRef(std::make_shared<TestRun>())), IsOk());
    // One line per entry of `zorv` and of its sub-tables, sorted by name.
    const std::vector<std::string> zorv_entries = {
        "arg:table",
        "base64:function",
        "bytes_to_string:function",
        "csv:table",
        "debug:function",
        "env:table",
        "error:function",
        "fs:table",
        "global:table",
        "gzip:function",
        "hash:table",
        "isolator:function",
        "log:function",
        "message:function",
        "net:table",
        "out:function",
        "print:function",
        "print_table:function",
        "process:table",
        "re:table",
        "recovery:table",
        "registry:table",
        "rsplit:function",
        "rsplitn:function",
        "sleep:function",
        "sleep_ms:function",
        "sleep_sec:function",
        "split:function",
        "splitn:function",
        "status:table",
        "summary:function",
        "survey:table",
        "unbase64:function",
        "verbose:function",
        "warn:function",
        "web:table",
        "yara:table",
    };
    // Compares the full list, so an entry added to zorv or removed from it must be changed here
    // too. Whole "name:type" texts are sorted, which puts "print:function" before
    // "print_table:function".
    EXPECT_EQ(entries(state, "zorv"), joined(zorv_entries));
    EXPECT_EQ(entries(state, "zorv.fs"),
              "is_dir:function,is_file:function,ls:function,ls_stream:function,path_exists:function");
    EXPECT_EQ(entries(state, "zorv.status"),
              "bad:function,good:function,low_risk:function,suspicious:function,threat_level:function");
    EXPECT_EQ(entries(state, "zorv.survey"), "add:function,artifact:function,autostart:function");
    for (const char* table : {"zorv.global", "zorv.arg"}) {
        EXPECT_EQ(entries(state, table), "boolean:function,number:function,string:function") << table;
        // The two tables can also be called like functions, through __call in their metatable.
        EXPECT_EQ(eval(state, std::string("type(getmetatable(") + table + ").__call)"), "function") << table;
    }
    for (const char* name : {"string", "table", "io", "os", "math", "utf8", "debug", "coroutine", "package"}) {
        EXPECT_EQ(eval(state, std::string("type(") + name + ")"), "table") << name;
        // Lua compares tables by identity, so the global and the loaded module must be one and the
        // same table.
        EXPECT_EQ(eval(state, std::string("package.loaded.") + name + " == " + name), "true") << name;
    }
    EXPECT_EQ(eval(state, "_G == package.loaded._G and type(print) == 'function'"), "true");
    EXPECT_EQ(eval(state, "bit32 == nil and package.loaded.bit32 == nil"), "true");
    EXPECT_EQ(eval(state, "type(f) == 'function' and __quelnor__debug == debug"), "true");
}

TEST(Registration, EveryShapeAddsItsEntries) {
    auto run = std::make_shared<TestRun>();
    auto state = test_state(run);
    EXPECT_EQ(eval(state, "type(zorv.t.echo_string) == 'function' and type(zorv.t.bad) == 'function'"), "true");
    EXPECT_EQ(eval(state, "zorv.global('a', 'b')"), "3");  // __call gets the table too
    EXPECT_EQ(eval(state, "zorv.global.string(5)"), "5");
    // A plain Lua float would print as "2.0", so "2" shows that vt changes the value on its way
    // through.
    EXPECT_EQ(eval(state, "__test_debug == debug and vt(2.0)"), "2");
    // The test keeps its own shared_ptr to the run, so what the three calls did can be read from
    // C++ afterwards.
    ASSERT_EQ(outcome(state, "zorv.out('x'); zorv.summary('s'); zorv.t.bad()"), "");
    EXPECT_EQ(run->out, std::vector<std::string>{"x"});
    EXPECT_EQ(run->summary, "s");
    EXPECT_TRUE(run->bad);
}

TEST(Registration, ZorvThatIsNotATableFailsBeforeAnythingIsAdded) {
    for (const char* zorv : {"42", "nil", "'text'"}) {
        auto state = bare_state();
        ASSERT_EQ(outcome(state, std::string("zorv = ") + zorv), "");
        EXPECT_THAT(response::register_groups(state, response::RunRef(std::make_shared<TestRun>()), TEST_ROWS),
                    IsErrWith(HasSubstr("the global 'zorv' is not a table")));
        // EveryShapeAddsItsEntries finds both globals after a registration that worked; here both
        // must still be nil.
        EXPECT_EQ(eval(state, "__test_debug == nil and vt == nil"), "true") << zorv;
    }
}

void replace_zorv_group(response::Registrar& r) {
    // lua_setglobal pops the pushed 7, so the stack is left as it was. The group itself succeeds;
    // the damage shows only in the group after it.
    lua_pushinteger(r.state(), 7);
    lua_setglobal(r.state(), "zorv");
}

TEST(Registration, ZorvIsLookedUpAgainForEachGroup) {
    auto state = bare_state();
    ASSERT_THAT(response::install_zorv_table(state), IsOk());
    // Groups 1 and 2 pass and group 3 finds the number 7. With a single lookup at the start, group
    // 3 would still write to the old table and no error would come.
    const response::GroupRow rows[] = {{1, test_conversion_group}, {2, replace_zorv_group}, {3, test_run_group}};
    EXPECT_THAT(response::register_groups(state, response::RunRef(std::make_shared<TestRun>()), rows),
                IsErrWith(HasSubstr("(group 3): the global 'zorv' is not a table")));
}

TEST(Registration, AnExistingTableMustBeThere) {
    auto state = bare_state();
    ASSERT_THAT(response::install_zorv_table(state), IsOk());
    // The group runs alone here, so nothing has made the zorv.t it expects.
    const response::GroupRow rows[] = {{3, test_existing_group}};
    EXPECT_THAT(response::register_groups(state, response::RunRef(std::make_shared<TestRun>()), rows),
                IsErrWith(HasSubstr("(group 3): 'zorv.t' is not a table")));
}

void failing_steps(response::Registrar& r) {
    // This step takes effect before the throw, so a test can see whether work already done stays.
    r.copy_global("debug", "__first_step");
    throw response::ApiError::runtime("no second step");
}
void failing_globals_group(response::Registrar& r) {
    r.tolerant("response::test", "Could not create test component: ", failing_steps);
}

TEST(Registration, ATolerantGroupOnlyLogsItsFailure) {
    // Must exist before register_groups runs, or the logged error would not be captured.
    support::testing::CaptureLog log;
    auto state = bare_state();
    ASSERT_THAT(response::install_zorv_table(state), IsOk());
    const response::GroupRow rows[] = {{8, failing_globals_group}, {9, test_run_group}};
    ASSERT_THAT(response::register_groups(state, response::RunRef(std::make_shared<TestRun>()), rows), IsOk());
    // Lua's "and" yields its right side when the left is true. "function" therefore proves two
    // things: the global set before the throw is kept, and group 9 still ran after group 8 failed.
    EXPECT_EQ(eval(state, "__first_step == debug and type(zorv.out)"), "function");
    EXPECT_TRUE(log.contains(support::log::Level::Error, "Could not create test component: runtime error: no second step"));
}

TEST(Registration, AFailedGroupNamesItsStep) {
    auto state = bare_state();
    ASSERT_THAT(response::install_zorv_table(state), IsOk());
    // The same steps without the tolerant wrapper: the exception now ends the registration as an
    // error that carries the row's number, 12.
    const response::GroupRow rows[] = {{12, failing_steps}};
    EXPECT_THAT(response::register_groups(state, response::RunRef(std::make_shared<TestRun>()), rows),
                IsErrWith("could not register the Lua API (group 12): runtime error: no second step"));
}

TEST(Registration, ARunOfAnotherTypeIsNotServed) {
    auto state = bare_state();
    ASSERT_THAT(response::install_zorv_table(state), IsOk());
    const response::GroupRow rows[] = {{2, test_run_group}};
    // The run's type is not checked at registration, so an int is accepted here and the error
    // comes only when zorv.out is called.
    ASSERT_THAT(response::register_groups(state, response::RunRef(std::make_shared<int>(3)), rows), IsOk());
    EXPECT_THAT(outcome(state, "zorv.out('x')"),
                ::testing::StartsWith("callback error: userdata is not expected type: stack traceback:"));
}

}  // namespace
