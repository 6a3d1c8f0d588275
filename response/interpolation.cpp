#include "response/interpolation.hpp"

#include <algorithm>
#include <string>

#include "support/text.hpp"

namespace response::interpolation {

// Level 1 is this chunk's body, level 2 the host call of `f`, level 3 its
// caller, and so on out to the script's main chunk. `get_stack_size` is a
// local: as a global it would overwrite a script's own global of that name.
const std::string_view LOCALS_SCRIPT = R"lua(local function get_stack_size()
    local level = 1
    while __quelnor__debug.getinfo(level, "Sl") ~= nil do
        level = level + 1
    end
    return level - 2
end
local levels = get_stack_size()
local results = {}
local names = {}
for level = levels, 1, -1 do
    local i = 1
    while true do
        local k, v = __quelnor__debug.getlocal(level, i)
        if k == nil then break end
        if names[k] == nil then
            names[k] = level
            results[k] = v
        end
        i = i + 1
    end
end
return results
)lua";

namespace {

// The output of one call, in C++ memory charged to the state: growth past
// the cap throws `MemoryLimitReached`, which the API wrapper turns into Lua's
// memory error. (Lua's own string buffer reports its failures as a runtime
// error, not as the memory error.)
class InterpolationOutput {
public:
    explicit InterpolationOutput(lua_State* L) : charge_(L, 0) {}

    void append(std::string_view piece) {
        if (piece.size() > text_.capacity() - text_.size()) {
            const std::size_t wanted = std::max(text_.size() + piece.size(), text_.capacity() * 2);
            charge_.resize(wanted);
            text_.reserve(wanted);
        }
        text_.append(piece);
    }
    const std::string& text() const { return text_; }

private:
    std::string text_;
    MemoryCharge charge_;
};

bool is_utf8_string_key(lua_State* L, int index) {
    // Type first: lua_tolstring would turn a number key into a string in
    // place and break the traversal.
    if (lua_type(L, index) != LUA_TSTRING) return false;
    std::size_t length = 0;
    const char* data = lua_tolstring(L, index, &length);
    return support::is_valid_utf8(std::string_view(data, length));
}

// A failed load other than a syntax error: Lua's memory error keeps its
// kind; anything else (a finalizer that failed while loading) is raised as
// Lua left it.
[[noreturn]] void raise_load_failure(lua_State* L, int status) {
    if (status == LUA_ERRMEM) raise_memory_error(L);
    lua_error(L);
    __builtin_unreachable();
}

// Runs LOCALS_SCRIPT and pushes the locals map: its entries whose key is a
// UTF-8 string. Returns the number of entries.
int push_locals(lua_State* L) {
    const int status = luaL_loadbufferx(L, LOCALS_SCRIPT.data(), LOCALS_SCRIPT.size(), nullptr, "t");
    if (status != LUA_OK) raise_load_failure(L, status);
    lua_call(L, 0, 1);
    const int collected = lua_gettop(L);
    lua_newtable(L);
    const int locals = lua_gettop(L);
    int count = 0;
    if (lua_type(L, collected) == LUA_TTABLE) {
        lua_pushnil(L);
        while (lua_next(L, collected) != 0) {
            if (is_utf8_string_key(L, -2)) {
                lua_pushvalue(L, -2);
                lua_insert(L, -2);
                lua_rawset(L, locals);
                ++count;
            } else {
                lua_pop(L, 1);
            }
        }
    }
    lua_remove(L, collected);
    return count;
}

// Pushes the environment of one expression: a plain table with the locals,
// then each global whose key is a UTF-8 string not named by a local.
void push_environment(lua_State* L, int locals, int local_count) {
    lua_createtable(L, 0, local_count);
    const int env = lua_gettop(L);
    lua_pushnil(L);
    while (lua_next(L, locals) != 0) {
        lua_pushvalue(L, -2);
        lua_insert(L, -2);
        lua_rawset(L, env);
    }
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    const int globals = lua_gettop(L);
    lua_pushnil(L);
    while (lua_next(L, globals) != 0) {
        if (is_utf8_string_key(L, -2)) {
            lua_pushvalue(L, -2);
            if (lua_rawget(L, env) == LUA_TNIL) {
                lua_pushvalue(L, -3);
                lua_pushvalue(L, -3);
                lua_rawset(L, env);
            }
            lua_pop(L, 1);
        }
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
}

// Loads `code` in text mode under its own text as chunk name, as `load`
// names a string chunk. Leaves the function or the error message.
int load_expression(lua_State* L, const std::string& code) {
    return luaL_loadbufferx(L, code.data(), code.size(), code.c_str(), "t");
}

// Evaluates one expression and appends the value text of its first result.
void evaluate(lua_State* L, int locals, int local_count, std::string_view expression,
              InterpolationOutput& output) {
    check_stop(L);
    const int top = lua_gettop(L);
    push_environment(L, locals, local_count);
    const int env = lua_gettop(L);
    std::string code = "return ";
    code.append(expression);
    int status = load_expression(L, code);
    if (status != LUA_OK) {
        if (status != LUA_ERRSYNTAX) raise_load_failure(L, status);
        lua_pop(L, 1);
        code.assign(expression);
        status = load_expression(L, code);
        if (status != LUA_OK) {
            if (status != LUA_ERRSYNTAX) raise_load_failure(L, status);
            std::size_t length = 0;
            const char* message = lua_tolstring(L, -1, &length);
            push_error_object(L, "syntax error: ", std::string_view(message != nullptr ? message : "", length));
            lua_error(L);
        }
    }
    // A text chunk's only upvalue is its _ENV.
    lua_pushvalue(L, env);
    lua_setupvalue(L, -2, 1);
    lua_call(L, 0, 1);
    output.append(value_text(L, -1));
    lua_settop(L, top);
}

}  // namespace

int interpolate(Call& call) {
    const std::string template_text = call.text(1);
    lua_State* L = call.state();
    luaL_checkstack(L, 12, "interpolating");
    const int local_count = push_locals(L);
    const int locals = lua_gettop(L);
    InterpolationOutput output(L);
    const std::string_view scan(template_text);
    std::size_t at = 0;
    // The template is UTF-8 and "$", "{", "}" are ASCII: scanning bytes is
    // scanning characters.
    while (at < scan.size()) {
        const std::size_t dollar = scan.find('$', at);
        if (dollar == std::string_view::npos) {
            output.append(scan.substr(at));
            break;
        }
        if (dollar + 1 < scan.size() && scan[dollar + 1] == '{') {
            output.append(scan.substr(at, dollar - at));
            const std::size_t start = dollar + 2;
            const std::size_t close = scan.find('}', start);
            const std::size_t end = close == std::string_view::npos ? scan.size() : close;
            evaluate(L, locals, local_count, scan.substr(start, end - start), output);
            at = close == std::string_view::npos ? scan.size() : close + 1;
        } else {
            // A "$" not opening an interpolation stays; scanning goes on after it.
            output.append(scan.substr(at, dollar + 1 - at));
            at = dollar + 1;
        }
    }
    push_text(L, output.text());
    return 1;
}

void interpolation_steps(Registrar& r) {
    r.copy_global("debug", "__quelnor__debug");
    r.globals().function<&interpolate>("f");
}

}  // namespace response::interpolation
