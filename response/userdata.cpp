#include "response/userdata.hpp"

namespace response {

namespace {

// The one `__gc` of every type: destroys a live object once. The object must
// be in the control block's live list under the header's tag, so a forged or
// foreign block (a manual call with any value) does nothing.
int collect(lua_State* L) {
    if (lua_type(L, 1) != LUA_TUSERDATA || lua_rawlen(L, 1) != sizeof(UserdataHeader)) return 0;
    auto* header = static_cast<UserdataHeader*>(lua_touserdata(L, 1));
    if (header->alive != 1 || header->object == nullptr) return 0;
    ControlBlock& cb = control_block(L);
    const auto it = cb.live.find(header->object);
    if (it == cb.live.end() || it->second != header->tag) return 0;
    if (header->uses != 0) {
        // Only a manual call can reach an object while a method runs on it.
        return detail::guarded(L, []() -> int { throw ApiError::plain("userdata already in use"); });
    }
    void* object = header->object;
    const UserdataType* type = it->second;
    header->alive = 0;
    header->object = nullptr;
    cb.live.erase(it);
    type->destroy(object);
    return 0;
}

// Pushes the type's metatable: the registry's when it still is a table
// holding our `__gc`, else a new one, stored there.
void push_metatable(lua_State* L, const UserdataType& type) {
    luaL_checkstack(L, 4, "building a metatable");
    lua_pushstring(L, type.name);
    if (lua_rawget(L, LUA_REGISTRYINDEX) == LUA_TTABLE) {
        lua_pushliteral(L, "__gc");
        const bool ours = lua_rawget(L, -2) == LUA_TFUNCTION && lua_tocfunction(L, -1) == collect;
        lua_pop(L, 1);
        if (ours) return;
    }
    lua_pop(L, 1);
    lua_createtable(L, 0, 3 + static_cast<int>(type.metamethods.size()));
    lua_pushcfunction(L, collect);
    lua_setfield(L, -2, "__gc");
    lua_pushstring(L, type.name);
    lua_setfield(L, -2, "__name");
    if (!type.methods.empty()) {
        lua_createtable(L, 0, static_cast<int>(type.methods.size()));
        for (const Method& method : type.methods) {
            lua_pushcfunction(L, method.function);
            lua_setfield(L, -2, method.name);
        }
        lua_setfield(L, -2, "__index");
    }
    for (const Method& method : type.metamethods) {
        lua_pushcfunction(L, method.function);
        lua_setfield(L, -2, method.name);
    }
    lua_pushstring(L, type.name);
    lua_pushvalue(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);
}

}  // namespace

namespace detail {

void push_object(lua_State* L, const UserdataType& type, void* object) {
    push_metatable(L, type);
    auto* header = static_cast<UserdataHeader*>(lua_newuserdata(L, sizeof(UserdataHeader)));
    *header = UserdataHeader{.tag = &type, .object = nullptr, .uses = 0, .alive = 0};
    lua_insert(L, -2);
    lua_setmetatable(L, -2);
    if (object != nullptr) {
        // May throw std::bad_alloc: the caller still owns the object then.
        control_block(L).live.emplace(object, &type);
        header->object = object;
    }
    header->alive = 1;
}

UserdataHeader* header_of(lua_State* L, int index, const UserdataType& type) {
    if (lua_type(L, index) != LUA_TUSERDATA || lua_rawlen(L, index) != sizeof(UserdataHeader)) return nullptr;
    auto* header = static_cast<UserdataHeader*>(lua_touserdata(L, index));
    return header->tag == &type ? header : nullptr;
}

UserdataHeader& checked_header(lua_State* L, int arg, const UserdataType& type) {
    if (lua_gettop(L) < arg) throw ApiError::plain("error converting Lua missing argument to userdata");
    if (lua_type(L, arg) != LUA_TUSERDATA || is_error_object(L, arg)) {
        throw ApiError::conversion(type_name(L, arg), USERDATA);
    }
    UserdataHeader* header = header_of(L, arg, type);
    if (header == nullptr) throw ApiError::plain("userdata is not expected type");
    if (header->alive != 1) throw ApiError::plain("userdata has been destroyed");
    return *header;
}

}  // namespace detail

}  // namespace response
