#include "response/globals.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <variant>

#include "response/run.hpp"

namespace response {

// Named, not anonymous: unity builds put the module's files together.
namespace globals_detail {

enum class Source { Globals, Args };
// What an accessor accepts: the call form any kind, a getter its own.
enum class Wanted { Any, String, Number, Boolean };

// A looked-up value as the script will get it, copied out from under the lock.
using Value = std::variant<std::monostate, bool, lua_Integer, double, std::string>;

// The JSON value by value, not by how the library stores it: every
// non-negative integer is held unsigned, so 5 and 2^63 both arrive as
// unsigned and only the second is out of Lua's range. Integers past 64 bits
// were read as floats already. Arrays and objects are not copied.
Value to_value(const nlohmann::json* json, MemoryCharge& charge) {
    if (json == nullptr) return {};
    switch (json->type()) {
    case nlohmann::json::value_t::boolean: return json->get<bool>();
    case nlohmann::json::value_t::number_integer: return lua_Integer{json->get<std::int64_t>()};
    case nlohmann::json::value_t::number_unsigned: {
        const auto v = json->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<lua_Integer>::max())) return {};
        return static_cast<lua_Integer>(v);
    }
    case nlohmann::json::value_t::number_float: return json->get<double>();
    case nlohmann::json::value_t::string: {
        const auto& text = json->get_ref<const std::string&>();
        if (text.find('\0') != std::string::npos) return {};
        charge.resize(text.size());  // the copy lives outside Lua until it is pushed
        return text;
    }
    default: return {};
    }
}

std::string_view kind_name(const Value& value) {
    switch (value.index()) {
    case 1: return "Boolean";
    case 2: return "Integer";
    case 3: return "Number";
    default: return "String";
    }
}

bool accepted(Wanted wanted, const Value& value) {
    switch (wanted) {
    case Wanted::Any: return true;
    case Wanted::String: return std::holds_alternative<std::string>(value);
    case Wanted::Number: return std::holds_alternative<lua_Integer>(value) || std::holds_alternative<double>(value);
    case Wanted::Boolean: return std::holds_alternative<bool>(value);
    }
    return false;
}

std::string_view getter_word(Wanted wanted) {
    switch (wanted) {
    case Wanted::String: return "string";
    case Wanted::Number: return "number";
    default: return "boolean";
    }
}

void push_value(lua_State* L, const Value& value) {
    luaL_checkstack(L, 1, "returning a value");
    switch (value.index()) {
    case 1: lua_pushboolean(L, std::get<bool>(value)); break;
    case 2: lua_pushinteger(L, std::get<lua_Integer>(value)); break;
    case 3: lua_pushnumber(L, std::get<double>(value)); break;
    case 4: push_text(L, std::get<std::string>(value)); break;
    default: lua_pushnil(L); break;
    }
}

// One accessor. The arguments are a list: the call form's first is the table
// itself, so its name comes second; a getter's name comes first. Nothing is
// converted; only a name that is not a Lua string fails.
template <Source source, Wanted wanted>
int accessor(Call& call, LockedRun& run) {
    lua_State* L = call.state();
    const int name_at = wanted == Wanted::Any ? 2 : 1;
    if (lua_type(L, name_at) != LUA_TSTRING) throw ApiError::runtime("Required field not supplied");
    std::size_t length = 0;
    const char* data = lua_tolstring(L, name_at, &length);
    const std::string name(data, length);
    const bool required = lua_type(L, name_at + 1) == LUA_TBOOLEAN && lua_toboolean(L, name_at + 1) != 0;

    MemoryCharge charge(L, 0);
    const Value value = run.with([&](ExtensionRun& r) {
        return to_value(find_value(source == Source::Globals ? r.globals : r.args, name), charge);
    });

    if (!std::holds_alternative<std::monostate>(value)) {
        if (!accepted(wanted, value)) {
            std::string message = "Expected ";
            message.append(getter_word(wanted)).append(" found ").append(kind_name(value));
            throw ApiError::runtime(message);
        }
        push_value(L, value);
        return 1;
    }
    if (required) throw ApiError::runtime("Required value \"" + name + "\" not available");
    luaL_checkstack(L, 1, "returning a value");
    if (lua_gettop(L) >= name_at + 2) {
        lua_pushvalue(L, name_at + 2);
    } else {
        lua_pushnil(L);
    }
    return 1;
}

}  // namespace globals_detail

void globals_group(Registrar& r) {
    using globals_detail::accessor;
    using globals_detail::Source;
    using globals_detail::Wanted;
    auto g = r.new_table();
    auto a = r.new_table();
    auto g_meta = r.new_table();
    g_meta.function<accessor<Source::Globals, Wanted::Any>>("__call");
    g.set_metatable(g_meta);
    auto a_meta = r.new_table();
    a_meta.function<accessor<Source::Args, Wanted::Any>>("__call");
    a.set_metatable(a_meta);
    g.function<accessor<Source::Globals, Wanted::String>>("string");
    a.function<accessor<Source::Args, Wanted::String>>("string");
    g.function<accessor<Source::Globals, Wanted::Number>>("number");
    a.function<accessor<Source::Args, Wanted::Number>>("number");
    g.function<accessor<Source::Globals, Wanted::Boolean>>("boolean");
    a.function<accessor<Source::Args, Wanted::Boolean>>("boolean");
    r.store("global", g);
    r.store("arg", a);
}

}  // namespace response
