#include "response/lua_state.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "response/shell_commands.hpp"
#include "response/userdata.hpp"
#include "support/fatal.hpp"

namespace response {

MemoryBudget& MemoryBudget::process() {
    static MemoryBudget budget(DEFAULT_PROCESS_BUDGET);
    return budget;
}

bool MemoryBudget::take(std::size_t bytes) noexcept {
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
        if (bytes > limit_ || used > limit_ - bytes) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return true;
}

void MemoryBudget::give_back(std::size_t bytes) noexcept { used_.fetch_sub(bytes, std::memory_order_relaxed); }

ControlBlock::ControlBlock(StateOptions options)
    : memory_cap(options.memory_cap),
      budget(options.budget != nullptr ? options.budget : &MemoryBudget::process()),
      stop(std::move(options.stop)),
      interrupt(options.interrupt),
      stop_message(std::move(options.stop_message)),
      hook_interval(options.hook_interval > 0 ? options.hook_interval : DEFAULT_HOOK_INTERVAL),
      host(std::move(options.host)) {}

ControlBlock::~ControlBlock() {
    // Objects whose __gc never ran (removed with debug.setmetatable, or the
    // state was closed before they were collected).
    for (const auto& [object, type] : live) type->destroy(object);
}

bool ControlBlock::try_charge(std::size_t bytes) noexcept {
    if (bytes > memory_cap || memory_used > memory_cap - bytes) return false;
    if (!budget->take(bytes)) return false;
    memory_used += bytes;
    return true;
}

void ControlBlock::charge(std::size_t bytes) {
    if (!try_charge(bytes)) throw MemoryLimitReached();
}

void ControlBlock::release(std::size_t bytes) noexcept {
    memory_used -= bytes;
    budget->give_back(bytes);
}

MemoryCharge::MemoryCharge(lua_State* L, std::size_t bytes) : block_(&control_block(L)) {
    block_->charge(bytes);
    bytes_ = bytes;
}

MemoryCharge::MemoryCharge(MemoryCharge&& other) noexcept
    : block_(std::exchange(other.block_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

MemoryCharge& MemoryCharge::operator=(MemoryCharge&& other) noexcept {
    if (this != &other) {
        if (block_ != nullptr) block_->release(bytes_);
        block_ = std::exchange(other.block_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

MemoryCharge::~MemoryCharge() {
    if (block_ != nullptr) block_->release(bytes_);
}

namespace {

// Tells the collector of `bytes` more native memory: debt in whole KB, the
// rest carried to the next call, so many small charges add up as one large
// one would.
void add_native_debt(lua_State* L, std::size_t bytes) {
    ControlBlock& block = control_block(L);
    block.native_debt += bytes;
    if (block.native_debt < 1024) return;
    const std::size_t kb = std::min<std::size_t>(block.native_debt / 1024, 1u << 30);
    block.native_debt -= kb * 1024;
    lua_gc(L, LUA_GCSTEP, static_cast<int>(kb));
}

}  // namespace

MemoryCharge native_charge(lua_State* L, std::size_t bytes) {
    MemoryCharge charge;
    try {
        charge = MemoryCharge(L, bytes);
    } catch (const MemoryLimitReached&) {
        // Garbage objects may hold the room with what they charged, which
        // only their finalizers give back.
        lua_gc(L, LUA_GCCOLLECT, 0);
        charge = MemoryCharge(L, bytes);
    }
    add_native_debt(L, bytes);
    return charge;
}

void native_resize(lua_State* L, MemoryCharge& charge, std::size_t bytes) {
    const std::size_t before = charge.bytes();
    try {
        charge.resize(bytes);
    } catch (const MemoryLimitReached&) {
        lua_gc(L, LUA_GCCOLLECT, 0);
        charge.resize(bytes);
    }
    if (bytes > before) add_native_debt(L, bytes - before);
}

const HostAccess& host_access(lua_State* L) { return control_block(L).host; }

void MemoryCharge::resize(std::size_t bytes) {
    if (block_ == nullptr) throw std::logic_error("MemoryCharge::resize on an empty charge");
    if (bytes > bytes_) {
        block_->charge(bytes - bytes_);
    } else {
        block_->release(bytes_ - bytes);
    }
    bytes_ = bytes;
}

namespace {

void stop_hook(lua_State* L, lua_Debug*);

}  // namespace

void raise_stop(lua_State* L) {
    ControlBlock& cb = control_block(L);
    // Every instruction from now on, here and on the main thread, so a pcall
    // or a resumed coroutine that swallowed the error stops again at once.
    lua_sethook(L, stop_hook, LUA_MASKCOUNT, 1);
    if (cb.main != nullptr && cb.main != L) lua_sethook(cb.main, stop_hook, LUA_MASKCOUNT, 1);
    lua_pushlstring(L, cb.stop_message.data(), cb.stop_message.size());
    lua_error(L);
    __builtin_unreachable();
}

void raise_memory_error(lua_State* L) {
    // Lua has no call that raises its memory error; an allocation the
    // allocator must refuse (more than the whole cap) makes Lua raise it.
    const ControlBlock& cb = control_block(L);
    lua_newuserdata(L, cb.memory_cap + 1);
    // Unreachable unless the cap is near SIZE_MAX: then Lua's own "block too big".
    luaL_error(L, "not enough memory");
    __builtin_unreachable();
}

namespace {

// Every allocation of a state: counted against its cap and the process
// budget. When `ptr` is null, `osize` is the type of the new object, not a size.
void* allocate(void* ud, void* ptr, std::size_t osize, std::size_t nsize) noexcept {
    auto* cb = static_cast<ControlBlock*>(ud);
    const std::size_t old = ptr != nullptr ? osize : 0;
    if (nsize == 0) {
        std::free(ptr);
        cb->memory_used -= old;
        cb->budget->give_back(old);
        return nullptr;
    }
    if (nsize <= old) {
        // A shrink never fails: keep the block when realloc cannot move it.
        void* moved = std::realloc(ptr, nsize);
        cb->memory_used -= old - nsize;
        cb->budget->give_back(old - nsize);
        return moved != nullptr ? moved : ptr;
    }
    const std::size_t grow = nsize - old;
    if (grow > cb->memory_cap || cb->memory_used > cb->memory_cap - grow) return nullptr;
    if (!cb->budget->take(grow)) return nullptr;
    void* block = std::realloc(ptr, nsize);
    if (block == nullptr) {
        cb->budget->give_back(grow);
        return nullptr;
    }
    cb->memory_used += grow;
    return block;
}

int panic(lua_State* L) {
    // An error outside any protected call: the state can no longer be trusted.
    std::string_view message = "unprotected error in call to Lua API";
    if (lua_type(L, -1) == LUA_TSTRING) {
        std::size_t length = 0;
        const char* text = lua_tolstring(L, -1, &length);
        message = std::string_view(text, length);
    }
    // No allocation here: memory may be what ran out.
    static constexpr std::string_view prefix = "Lua panic: ";
    char line[1024];
    const std::size_t length = std::min(message.size(), sizeof line - prefix.size());
    std::memcpy(line, prefix.data(), prefix.size());
    std::memcpy(line + prefix.size(), message.data(), length);
    support::fatal_stop(std::string_view(line, prefix.size() + length));
}

void stop_hook(lua_State* L, lua_Debug*) {
    if (control_block(L).stop_requested()) raise_stop(L);
}

// Lua's own answer where it is built without dynamic libraries.
int no_dynamic_libraries(lua_State* L) {
    lua_pushnil(L);
    lua_pushliteral(L, "dynamic libraries not enabled; check your Lua installation");
    lua_pushliteral(L, "absent");
    return 3;
}

// No C modules: a static program cannot host a shared object (which brings
// a C library of its own), and a script from the server must never make the
// service load a file as code. `package` at `index` keeps require for
// preloaded entries and Lua files.
void shut_out_c_modules(lua_State* L, int index) {
    lua_pushliteral(L, "");
    lua_setfield(L, index, "cpath");
    lua_pushcfunction(L, no_dynamic_libraries);
    lua_setfield(L, index, "loadlib");
    // The searchers: preload, Lua files, C libraries, C roots.
    lua_getfield(L, index, "searchers");
    lua_pushnil(L);
    lua_rawseti(L, -2, 4);
    lua_pushnil(L);
    lua_rawseti(L, -2, 3);
    lua_pop(L, 1);
}

int open_libraries(lua_State* L) {
    static const luaL_Reg libraries[] = {
        {"_G", luaopen_base},           {LUA_LOADLIBNAME, luaopen_package}, {LUA_COLIBNAME, luaopen_coroutine},
        {LUA_TABLIBNAME, luaopen_table}, {LUA_IOLIBNAME, luaopen_io},         {LUA_OSLIBNAME, luaopen_os},
        {LUA_STRLIBNAME, luaopen_string}, {LUA_MATHLIBNAME, luaopen_math},    {LUA_UTF8LIBNAME, luaopen_utf8},
        {LUA_DBLIBNAME, luaopen_debug},
    };
    for (const auto& library : libraries) {
        luaL_requiref(L, library.name, library.func, 1);
        if (library.func == luaopen_package) shut_out_c_modules(L, lua_gettop(L));
        lua_pop(L, 1);
    }
    // Commands start with the runner's signal state, not the calling thread's.
    install_shell_commands(L);
    return 0;
}

}  // namespace

std::expected<LuaState, support::BoxedError> LuaState::create(StateOptions options) {
    auto control = std::make_unique<ControlBlock>(std::move(options));
    lua_State* L = lua_newstate(allocate, control.get());
    if (L == nullptr) return std::unexpected(support::BoxedError::message("not enough memory for a Lua state"));
    control->main = L;
    *static_cast<ControlBlock**>(lua_getextraspace(L)) = control.get();
    lua_atpanic(L, panic);
    LuaState state(std::move(control), L);
    lua_pushcfunction(L, open_libraries);
    if (lua_pcall(L, 0, 0, 0) != LUA_OK) {
        return std::unexpected(support::BoxedError::message("not enough memory for the Lua standard libraries"));
    }
    state.rearm_stop_hook();
    return state;
}

LuaState::LuaState(LuaState&& other) noexcept
    : control_(std::move(other.control_)), L_(std::exchange(other.L_, nullptr)) {}

LuaState& LuaState::operator=(LuaState&& other) noexcept {
    if (this != &other) {
        close();
        control_ = std::move(other.control_);
        L_ = std::exchange(other.L_, nullptr);
    }
    return *this;
}

LuaState::~LuaState() { close(); }

void LuaState::close() noexcept {
    // lua_close runs the pending finalizers (their errors are dropped); the
    // control block then releases what they left.
    if (L_ != nullptr) lua_close(std::exchange(L_, nullptr));
    control_.reset();
}

void LuaState::rearm_stop_hook() { lua_sethook(L_, stop_hook, LUA_MASKCOUNT, control_->hook_interval); }

}  // namespace response
