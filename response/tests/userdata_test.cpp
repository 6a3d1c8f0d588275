// Userdata safety: hostile calls on the test type and on the run handle of
// run-bound functions.
#include <gtest/gtest.h>

#include "response/tests/lua_test_api.hpp"

namespace {

using namespace response_testing;

// Gives each test its own run and Lua state, and counts live test objects around the test, so one
// that leaks an object fails even if its own checks pass.
class Userdata : public ::testing::Test {
protected:
    // The error text a snippet raises, or "no error".
    std::string raised(const std::string& body) {
        // The prefix decides: "ok:" becomes "no error", and "err:" is cut off by its 4 characters.
        // Any other result passes through whole, so it shows up in the failed comparison.
        const std::string result = protected_result(*state, body);
        if (result.starts_with("ok:")) return "no error";
        return result.starts_with("err:") ? result.substr(4) : result;
    }
    void TearDown() override {
        // The state must go before the count is taken, since objects still held by Lua are
        // released only when it closes. A test may have reset it already; resetting an empty
        // optional does nothing.
        state.reset();
        EXPECT_EQ(TestObject::alive(), alive_before);
    }
    // Members initialise in declaration order: the count is read before the state exists, and the
    // run is built before the state that takes it.
    int alive_before = TestObject::alive();
    std::shared_ptr<TestRun> run = std::make_shared<TestRun>();
    std::optional<response::LuaState> state{test_state(run)};
};

TEST_F(Userdata, ColonCallsWorkAndHostileOnesRaiseTheirText) {
    struct Case {
        const char* body;
        const char* text;
    };
    // All rows share one state, so after the debug.setmetatable row io.stdout keeps the test
    // type's metatable. The callback rows pin down borrowing: reads may nest inside read_with,
    // change_with shuts out both get and set, and an error inside the callback still ends the
    // hold, so set(2) then works.
    const Case cases[] = {
        {"local o = t.object(5); o:set(7); assert(o:get() == 7)", "no error"},
        {"local o = t.object(5); o.get()", "error converting Lua missing argument to userdata"},
        {"local o = t.object(5); o.get(nil)", "error converting Lua nil to userdata"},
        {"local o = t.object(5); o.get('x')", "error converting Lua string to userdata"},
        {"local o = t.object(5); o.get(5)", "error converting Lua integer to userdata"},
        {"local o = t.object(5); o.get(select(2, pcall(t.fail, 'x')))", "error converting Lua error to userdata"},
        {"local o = t.object(5); o.get(io.stdout)", "userdata is not expected type"},
        {"local o = t.object(5); debug.setmetatable(io.stdout, getmetatable(o)); io.stdout:get()",
         "userdata is not expected type"},
        {"local o = t.object(5); getmetatable(o).__gc(o); o:get()", "userdata has been destroyed"},
        {"local o = t.object(5); getmetatable(o).__gc(o); getmetatable(o).__gc(o); o:set(1)",
         "userdata has been destroyed"},
        {"local o = t.object(5); getmetatable(o).__gc(io.stdout); getmetatable(o).__gc('x'); return o:get()",
         "no error"},
        {"local o = t.object(5); o:change_with(function(x) x:get() end)", "userdata already in exclusive use"},
        {"local o = t.object(5); o:change_with(function(x) x:set(1) end)", "userdata already in use"},
        {"local o = t.object(5); o:read_with(function(x) x:set(1) end)", "userdata already in use"},
        {"local o = t.object(5); o:read_with(function(x) assert(x:get() == 5) end)", "no error"},
        {"local o = t.object(5); o:change_with(function(x) getmetatable(x).__gc(x) end)", "userdata already in use"},
        {"local o = t.object(5); pcall(o.change_with, o, function() error('inner') end); o:set(2); assert(o:get() == 2)",
         "no error"},
    };
    for (const auto& c : cases) EXPECT_EQ(raised(c.body), c.text) << c.body;
}

TEST_F(Userdata, AReplacedRegistryEntryIsBuiltAgain) {
    // 42 is no table and {__gc = print} is a table with the wrong contents; both must be replaced.
    // Object a still answers after the rebuild, although its metatable is no longer the registered
    // one.
    EXPECT_EQ(raised("local a = t.object(1)\n"
                     "debug.getregistry().TestObject = 42\n"
                     "local b = t.object(2)\n"
                     "assert(b:get() == 2 and a:get() == 1)\n"
                     "debug.getregistry().TestObject = {__gc = print}\n"
                     "local c = t.object(3); assert(c:get() == 3)\n"
                     "assert(type(debug.getregistry().TestObject.__index) == 'table')"),
              "no error");
}

TEST_F(Userdata, ObjectsWithoutTheirGcAreReleasedWithTheState) {
    const int before = TestObject::alive();
    ASSERT_EQ(outcome(*state, "keep = zorv.t.object(1)\n"
                              "debug.setmetatable(keep, nil)\n"
                              "local gone = zorv.t.object(2)\n"
                              "debug.setmetatable(gone, nil)\n"
                              "gone = nil; collectgarbage()"),
              "");
    // The collection found no __gc to call for gone, so both objects still count as alive here,
    // though only keep is reachable.
    EXPECT_EQ(TestObject::alive(), before + 2);
    state.reset();
    EXPECT_EQ(TestObject::alive(), before);
}

TEST_F(Userdata, CollectedObjectsAreDestroyedOnce) {
    const int before = TestObject::alive();
    // The last object is finalised by hand and then collected, so its __gc runs twice; a second
    // destruction would take the count below its start.
    ASSERT_EQ(outcome(*state, "for i = 1, 100 do zorv.t.object(i) end\n"
                              "local o = zorv.t.object(0); getmetatable(o).__gc(o)\n"
                              "o = nil; collectgarbage(); collectgarbage()"),
              "");
    EXPECT_EQ(TestObject::alive(), before);
}

TEST_F(Userdata, TheRunHandleUpvalueIsChecked) {
    // A replaced upvalue lasts for the state's life, so zorv.out stays broken after this line and
    // the next checks use zorv.summary.
    EXPECT_EQ(raised("debug.setupvalue(zorv.out, 1, 42); zorv.out('x')"), "userdata is not expected type");
    EXPECT_EQ(raised("debug.setupvalue(zorv.summary, 1, io.stdout); zorv.summary('x')"),
              "userdata is not expected type");
    EXPECT_EQ(raised("debug.setupvalue(zorv.summary, 1, t.object(1)); zorv.summary('x')"),
              "userdata is not expected type");
    // The upvalue itself is not a method's object.
    EXPECT_EQ(raised("local h = select(2, debug.getupvalue(zorv.t.bad, 1)); getmetatable(h).__gc(h); zorv.t.bad()"),
              "userdata has been destroyed");
    // The destroyed handle raised before the call could reach the run.
    EXPECT_FALSE(run->bad);
}

TEST_F(Userdata, ARunHandleWithoutItsGcIsReleasedWithTheState) {
    std::weak_ptr<TestRun> weak = run;
    ASSERT_EQ(outcome(*state, "debug.setmetatable(select(2, debug.getupvalue(zorv.out, 1)), nil)\n"
                              "zorv.out('still works')"),
              "");
    EXPECT_EQ(run->out, std::vector<std::string>{"still works"});
    // Drops the fixture's own reference, leaving the state as the owner that keeps the run alive
    // until it closes.
    run.reset();
    EXPECT_FALSE(weak.expired());
    state.reset();
    EXPECT_TRUE(weak.expired());
}

}  // namespace
