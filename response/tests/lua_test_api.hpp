#pragma once
// A test-only API over the runtime core: functions of every argument kind,
// a run record, a userdata type and one group of each registration shape.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "response/api.hpp"
#include "response/api_builder.hpp"
#include "response/api_groups.hpp"
#include "response/chunk.hpp"
#include "response/lua_state.hpp"
#include "response/run.hpp"
#include "response/userdata.hpp"

namespace response_testing {

using response::Call;

// The run the run-bound test functions change.
struct TestRun {
    std::mutex lock;
    std::vector<std::string> out;
    std::string summary;
    bool bad = false;
};

// Objects of the test userdata type; counts how many are alive.
struct TestObject {
    explicit TestObject(std::int64_t v) : value(v) { ++alive(); }
    ~TestObject() { --alive(); }
    TestObject(const TestObject&) = delete;
    TestObject& operator=(const TestObject&) = delete;
    static int& alive() {
        static thread_local int count = 0;
        return count;
    }
    std::int64_t value;
};

inline int t_echo_string(Call& c) {
    response::push_text(c.state(), c.text(1));
    return 1;
}
inline int t_echo_optional(Call& c) {
    const auto text = c.optional_text(1);
    if (!text) return 0;
    response::push_text(c.state(), *text);
    return 1;
}
template <class Int>
int t_echo_integer(Call& c) {
    const Int v = c.integer<Int>(1);
    if constexpr (std::is_same_v<Int, std::uint64_t>) {
        response::push_text(c.state(), std::to_string(v));
    } else {
        lua_pushinteger(c.state(), static_cast<lua_Integer>(v));
    }
    return 1;
}
inline int t_echo_number(Call& c) {
    lua_pushnumber(c.state(), c.number(1));
    return 1;
}
inline int t_echo_boolean(Call& c) {
    lua_pushboolean(c.state(), c.boolean(1));
    return 1;
}
inline int t_table_size(Call& c) {
    lua_pushinteger(c.state(), static_cast<lua_Integer>(lua_rawlen(c.state(), c.table(1))));
    return 1;
}
inline int t_echo_bytes(Call& c) {
    const auto bytes = c.bytes(1);
    response::push_bytes_table(c.state(), std::span<const std::uint8_t>(bytes));
    return 1;
}
inline int t_count(Call& c) {
    lua_pushinteger(c.state(), c.count());
    return 1;
}
inline int t_value_text(Call& c) {
    response::push_text(c.state(), response::value_text(c.state(), 1));
    return 1;
}
inline int t_type_name(Call& c) {
    response::push_text(c.state(), response::type_name(c.state(), 1));
    return 1;
}
// Reads argument 1 as text, then tells its type: the reading must not change it.
inline int t_text_then_type(Call& c) {
    (void)c.text(1);
    response::push_text(c.state(), response::type_name(c.state(), 1));
    return 1;
}
inline int t_pair(Call& c) {
    if (c.boolean(1)) {
        response::push_text(c.state(), "value");
        return response::result_pair_ok(c.state());
    }
    return response::result_pair_error(c.state(), "it failed");
}
inline int t_fail(Call& c) { throw response::ApiError::runtime(c.text(1)); }
inline int t_throw_std(Call&) { throw std::runtime_error("plain C++ failure"); }
inline int t_throw_bad_alloc(Call&) { throw std::bad_alloc(); }

inline int t_out(Call& c, TestRun& run) {
    std::string text = c.text(1);
    std::lock_guard guard(run.lock);
    run.out.push_back(std::move(text));
    return 0;
}
inline int t_summary(Call& c, TestRun& run) {
    auto text = c.optional_text(1);
    std::lock_guard guard(run.lock);
    if (text) run.summary = std::move(*text);
    return 0;
}
inline int t_bad(Call&, TestRun& run) {
    std::lock_guard guard(run.lock);
    run.bad = true;
    return 0;
}

// The test userdata type: get (shared), set (exclusive), and two methods that
// call back into Lua while they hold the object.
extern const response::UserdataType TEST_OBJECT;

inline int t_object_new(Call& c) {
    const std::int64_t v = c.integer<std::int64_t>(1);
    response::push_object(c.state(), TEST_OBJECT, std::make_unique<TestObject>(v));
    return 1;
}
inline int t_object_get(Call& c) {
    auto self = response::self<TestObject>(c, TEST_OBJECT, response::Access::Shared);
    lua_pushinteger(c.state(), self->value);
    return 1;
}
inline int t_object_set(Call& c) {
    auto self = response::self<TestObject>(c, TEST_OBJECT, response::Access::Exclusive);
    self->value = c.integer<std::int64_t>(2);
    return 0;
}
// Calls argument 2 with the object while it holds the object for `access`.
template <response::Access access>
int t_object_call_with(Call& c) {
    auto self = response::self<TestObject>(c, TEST_OBJECT, access);
    lua_pushvalue(c.state(), 2);
    lua_pushvalue(c.state(), 1);
    lua_call(c.state(), 1, 0);
    return 0;
}

inline constexpr response::Method TEST_OBJECT_METHODS[] = {
    {"get", response::api_function<t_object_get>},
    {"set", response::api_function<t_object_set>},
    {"change_with", response::api_function<t_object_call_with<response::Access::Exclusive>>},
    {"read_with", response::api_function<t_object_call_with<response::Access::Shared>>},
};

// An object whose C++ part holds a charge of `n` bytes (argument 1).
struct ChargedObject {
    response::MemoryCharge charge;
};
extern const response::UserdataType CHARGED_OBJECT;
inline int t_charged(Call& c) {
    const auto n = c.integer<std::uint64_t>(1);
    response::push_object(c.state(), CHARGED_OBJECT,
                          std::make_unique<ChargedObject>(ChargedObject{response::MemoryCharge(c.state(), n)}));
    return 1;
}
// Works in C++ until the run is stopped, looking every millisecond.
inline int t_spin(Call& c) {
    for (;;) {
        response::check_stop(c.state());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Shape: a new sub-table `zorv.t`.
inline void test_conversion_group(response::Registrar& r) {
    auto t = r.new_table();
    t.function<t_echo_string>("echo_string")
        .function<t_echo_optional>("echo_optional")
        .function<t_echo_integer<std::int64_t>>("echo_i64")
        .function<t_echo_integer<std::int32_t>>("echo_i32")
        .function<t_echo_integer<std::uint8_t>>("echo_u8")
        .function<t_echo_integer<std::uint16_t>>("echo_u16")
        .function<t_echo_integer<std::uint32_t>>("echo_u32")
        .function<t_echo_integer<std::uint64_t>>("echo_u64")
        .function<t_echo_number>("echo_f64")
        .function<t_echo_boolean>("echo_boolean")
        .function<t_table_size>("table_size")
        .function<t_echo_bytes>("echo_bytes")
        .function<t_count>("count")
        .function<t_value_text>("value_text")
        .function<t_type_name>("type_name")
        .function<t_text_then_type>("text_then_type")
        .function<t_pair>("pair")
        .function<t_fail>("fail")
        .function<t_throw_std>("throw_std")
        .function<t_throw_bad_alloc>("throw_bad_alloc")
        .function<t_object_new>("object")
        .function<t_charged>("charged")
        .function<t_spin>("spin");
    r.store("t", t);
}
// Shape: functions on `zorv` itself, bound to the run.
inline void test_run_group(response::Registrar& r) {
    r.zorv().function<t_out>("out").function<t_summary>("summary");
}
// Shape: an existing sub-table.
inline void test_existing_group(response::Registrar& r) { r.existing_table("t").function<t_bad>("bad"); }
// Shape: a sub-table with a metatable whose __call is an API function.
inline void test_metatable_group(response::Registrar& r) {
    auto g = r.new_table();
    auto mt = r.new_table();
    mt.function<t_count>("__call");
    g.set_metatable(mt);
    g.function<t_echo_string>("string");
    r.store("global", g);
}
// Shape: globals whose failure is only logged.
inline void test_globals_steps(response::Registrar& r) {
    r.copy_global("debug", "__test_debug");
    r.globals().function<t_value_text>("vt");
}
inline void test_globals_group(response::Registrar& r) {
    r.tolerant("response::test", "Could not create test component: ", test_globals_steps);
}

inline const response::GroupRow TEST_ROWS[] = {
    {1, test_conversion_group}, {2, test_run_group},     {3, test_existing_group},
    {4, test_metatable_group},  {5, test_globals_group},
};

// A state with `zorv` holding the test groups, serving `run`.
inline response::LuaState test_state(const std::shared_ptr<TestRun>& run, response::StateOptions options = {}) {
    auto state = response::LuaState::create(std::move(options));
    if (!state) throw std::runtime_error(state.error().display());
    if (auto r = response::install_zorv_table(*state); !r) throw std::runtime_error(r.error().display());
    if (auto r = response::register_groups(*state, response::RunRef(run), TEST_ROWS); !r) {
        throw std::runtime_error(r.error().display());
    }
    return std::move(*state);
}

// A state with the production API registered for the run behind `handle`.
inline response::LuaState runtime_state(const response::ExtensionRunHandle& handle,
                                        response::StateOptions options = {}) {
    auto state = response::LuaState::create(std::move(options));
    if (!state) throw std::runtime_error(state.error().display());
    if (auto r = response::install_zorv_table(*state); !r) throw std::runtime_error(r.error().display());
    if (auto r = response::register_runtime(*state, handle); !r) throw std::runtime_error(r.error().display());
    return std::move(*state);
}

// Runs `code` as an extension; "" on success, else the outcome's text.
inline std::string outcome(response::LuaState& state, std::string_view code) {
    auto r = response::run_chunk(state, code, "=extension");
    return r ? std::string() : r.error().display();
}

// The global `name` as a string ("<not a string>" otherwise).
inline std::string global_text(response::LuaState& state, const char* name) {
    lua_State* L = state.get();
    lua_getglobal(L, name);
    std::string text = "<not a string>";
    if (lua_type(L, -1) == LUA_TSTRING) {
        std::size_t n = 0;
        const char* s = lua_tolstring(L, -1, &n);
        text.assign(s, n);
    }
    lua_pop(L, 1);
    return text;
}

// Runs `body` as a function under pcall in a chunk where `t` is zorv.t:
// "ok:" + tostring of its first result, or "err:" + tostring of the error.
inline std::string protected_result(response::LuaState& state, const std::string& body) {
    const std::string code = "local t = zorv.t\nlocal ok, v = pcall(function()\n" + body +
                             "\nend)\nresult = (ok and 'ok:' or 'err:') .. tostring(v)";
    const std::string failure = outcome(state, code);
    return failure.empty() ? global_text(state, "result") : "script failed: " + failure;
}

}  // namespace response_testing
