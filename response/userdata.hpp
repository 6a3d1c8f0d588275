#pragma once
// Userdata objects with colon methods.
//
// A type is declared once, in its module, as a constant:
//   int path(response::Call& call) {
//       auto file = response::self<LuaFile>(call, LUA_FILE, response::Access::Shared);
//       response::push_text(call.state(), file->path);
//       return 1;
//   }
//   constexpr response::Method LUA_FILE_METHODS[] = {{"path", response::api_function<path>}, ...};
//   const response::UserdataType LUA_FILE = response::userdata_type<LuaFile>("LuaFile", LUA_FILE_METHODS);
// and objects are pushed with `push_object(L, LUA_FILE, std::make_unique<LuaFile>(...))`.
//
// The C++ object lives outside Lua's memory; the Lua block holds only a
// header {type tag, object, use counter, alive flag}. The debug library can
// move any metatable, so a method trusts the header, not the metatable:
// full userdata (else the conversion error to "userdata", or "error
// converting Lua missing argument to userdata" with no argument), size and
// tag ("userdata is not expected type"), alive ("userdata has been
// destroyed"). Every type's metatable has the one `__gc`, which destroys an
// object once (a manual `getmetatable(u).__gc(u)` is harmless); objects whose
// `__gc` never runs are destroyed with the state's control block.
//
// A type's metatable is built in the state on first use and kept in the
// registry under the type's name; it is checked (a table holding our `__gc`)
// each time it is fetched and built again when a script replaced it.
#include <cstdint>
#include <memory>
#include <span>

#include <lua.hpp>

#include "response/api.hpp"

namespace response {

struct Method {
    const char* name;
    lua_CFunction function;
};

struct UserdataType {
    // The registry key of the metatable and its `__name`.
    const char* name;
    // Reached through `__index`, called with a colon; in the API's documented order.
    std::span<const Method> methods;
    // Metamethods beyond `__gc` and `__index` (`__tostring`, ...).
    std::span<const Method> metamethods;
    // Destroys the C++ object (never calls Lua).
    void (*destroy)(void* object) noexcept;
};

template <class T>
constexpr UserdataType userdata_type(const char* name, std::span<const Method> methods,
                                     std::span<const Method> metamethods = {}) {
    return UserdataType{name, methods, metamethods, [](void* object) noexcept { delete static_cast<T*>(object); }};
}

// The start of every block of ours (objects, error objects, run handles).
struct UserdataHeader {
    const UserdataType* tag;
    void* object;
    std::int32_t uses;   // readers, or -1 while one method has it for exclusive use
    std::uint32_t alive;
};

namespace detail {
// Pushes a new block of `type` owning `object` (only once it is pushed).
void push_object(lua_State* L, const UserdataType& type, void* object);
// The header of a block of `type` at argument `arg`, checked as above; throws ApiError.
UserdataHeader& checked_header(lua_State* L, int arg, const UserdataType& type);
// The header of a block of `type` at `index`, or null when it is anything else.
UserdataHeader* header_of(lua_State* L, int index, const UserdataType& type);
}  // namespace detail

template <class T>
void push_object(lua_State* L, const UserdataType& type, std::unique_ptr<T> object) {
    detail::push_object(L, type, object.get());
    object.release();
}

enum class Access { Shared, Exclusive };

// A method's use of its object (argument 1), released when it goes out of
// scope. Conflicts: "userdata already in use" when exclusive use is wanted,
// "userdata already in exclusive use" when shared use is wanted.
template <class T>
class ObjectUse {
public:
    ObjectUse(UserdataHeader& header, Access access) : header_(&header) {
        if (access == Access::Exclusive) {
            if (header.uses != 0) throw ApiError::plain("userdata already in use");
            header.uses = -1;
        } else {
            if (header.uses < 0) throw ApiError::plain("userdata already in exclusive use");
            ++header.uses;
        }
    }
    ObjectUse(const ObjectUse&) = delete;
    ObjectUse& operator=(const ObjectUse&) = delete;
    ~ObjectUse() {
        if (header_->uses < 0) {
            header_->uses = 0;
        } else {
            --header_->uses;
        }
    }
    T& operator*() const { return *static_cast<T*>(header_->object); }
    T* operator->() const { return static_cast<T*>(header_->object); }

private:
    UserdataHeader* header_;
};

// The object of a method call (argument 1), checked and held for `access`.
template <class T>
ObjectUse<T> self(Call& call, const UserdataType& type, Access access) {
    return ObjectUse<T>(detail::checked_header(call.state(), 1, type), access);
}

}  // namespace response
