#pragma once
// One Lua 5.3 state and its control block.
//
// A `LuaState` owns a state with the ten standard libraries (base, package,
// coroutine, table, io, os, string, math, utf8, debug; never bit32), with
// `os.execute` and `io.popen` replaced (response/shell_commands.hpp). It is
// used only by the thread that made it. Its `ControlBlock` is reachable in
// O(1) from the allocator (as its `ud`) and from any `lua_State*` of the
// state, coroutines included (`control_block(L)`, through the extra space
// that Lua copies into each new thread). The block carries:
//   - the memory cap of this state, counted against a process-wide budget;
//   - the stop request (a `std::stop_token` and an optional atomic flag for a
//     signal handler), checked by a count hook every `hook_interval`
//     instructions;
//   - the main `lua_State*`;
//   - the run the API functions serve (`RunRef`, an opaque shared handle);
//   - the C++ objects behind live userdata, released after `lua_close` when
//     their `__gc` never ran.
//
// Typical use:
//   auto state = response::LuaState::create({.stop = token});
//   if (!state) ...;
//   if (auto r = response::install_zorv_table(*state); !r) ...;
//   if (auto r = response::register_runtime(*state, run); !r) ...;
//   auto outcome = response::run_chunk(*state, code, "=extension");
#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <new>
#include <stop_token>
#include <string>
#include <typeinfo>
#include <unordered_map>

#include <lua.hpp>

#include "response/host_access.hpp"
#include "support/error.hpp"

namespace response {

inline constexpr std::size_t DEFAULT_MEMORY_CAP = std::size_t{512} * 1024 * 1024;
inline constexpr std::size_t DEFAULT_PROCESS_BUDGET = std::size_t{768} * 1024 * 1024;
inline constexpr int DEFAULT_HOOK_INTERVAL = 1000;
inline constexpr const char* RUN_TIME_EXCEEDED = "extension stopped: maximum run time exceeded";

// Bytes that all states together may hold. `process()` is the one every state
// uses unless its options name another (tests do).
class MemoryBudget {
public:
    explicit MemoryBudget(std::size_t limit) : limit_(limit) {}
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    static MemoryBudget& process();

    // Takes `bytes` when they fit under the limit; false (nothing taken) otherwise.
    bool take(std::size_t bytes) noexcept;
    void give_back(std::size_t bytes) noexcept;
    std::size_t in_use() const noexcept { return used_.load(std::memory_order_relaxed); }
    std::size_t limit() const noexcept { return limit_; }

private:
    const std::size_t limit_;
    std::atomic<std::size_t> used_{0};
};

// The run that the API functions of a state serve, type-erased so this core
// needs nothing of the run record: `RunRef(std::make_shared<Run>(...))` or
// `RunRef(existing_shared_ptr)`, read back with `get<Run>()`, which gives null
// for another type. Copies share the run.
class RunRef {
public:
    RunRef() = default;
    template <class T>
    explicit RunRef(std::shared_ptr<T> run) : ptr_(std::move(run)), type_(&typeid(T)) {}

    template <class T>
    std::shared_ptr<T> get() const {
        if (type_ == nullptr || *type_ != typeid(T)) return nullptr;
        return std::static_pointer_cast<T>(ptr_);
    }
    bool empty() const { return ptr_ == nullptr; }

private:
    std::shared_ptr<void> ptr_;
    const std::type_info* type_ = nullptr;
};

struct UserdataType;

struct StateOptions {
    // Most bytes this state may hold; over it an allocation fails (Lua's memory error).
    std::size_t memory_cap = DEFAULT_MEMORY_CAP;
    // The budget shared with other states; null means `MemoryBudget::process()`.
    MemoryBudget* budget = nullptr;
    // A requested stop ends the script at its next hooked instruction.
    std::stop_token stop;
    // A second stop source for a signal handler (the prompt's Ctrl-C): non-zero
    // means stop. Must outlive the state.
    const std::atomic<bool>* interrupt = nullptr;
    // What the hook raises on a stop (no position is added).
    std::string stop_message = RUN_TIME_EXCEEDED;
    int hook_interval = DEFAULT_HOOK_INTERVAL;
    // What the API functions reach of the host (host_access.hpp).
    HostAccess host;
};

// Thrown by `ControlBlock::charge` past the cap or the budget. An API
// function that lets it escape raises Lua's own memory error ("not enough
// memory", the kind a failed Lua allocation raises), so the run ends with
// "memory error: not enough memory" and the process goes on.
struct MemoryLimitReached : std::bad_alloc {
    const char* what() const noexcept override { return "not enough memory"; }
};

// Per-state data. Lives outside Lua's memory at a fixed address for the
// state's whole life and a little beyond (the live objects are released
// after `lua_close`).
struct ControlBlock {
    explicit ControlBlock(StateOptions options);
    ~ControlBlock();
    ControlBlock(const ControlBlock&) = delete;
    ControlBlock& operator=(const ControlBlock&) = delete;

    bool stop_requested() const noexcept {
        return stop.stop_requested() || (interrupt != nullptr && interrupt->load(std::memory_order_relaxed));
    }

    // C++ memory held for the script (the objects behind userdata, records
    // collected before they become Lua values) counts with Lua's own
    // allocations against the cap and the budget. `try_charge` takes the
    // bytes when they fit; `charge` throws `MemoryLimitReached` when they do
    // not; `release` gives them back. Only the state's own thread calls them.
    [[nodiscard]] bool try_charge(std::size_t bytes) noexcept;
    void charge(std::size_t bytes);
    void release(std::size_t bytes) noexcept;

    // Memory.
    std::size_t memory_cap;
    std::size_t memory_used = 0;
    MemoryBudget* budget;
    // Stop request.
    std::stop_token stop;
    const std::atomic<bool>* interrupt;
    std::string stop_message;
    int hook_interval;
    // What the API functions reach of the host.
    HostAccess host;
    // Bytes of native charges not yet told to the collector (under 1 KB).
    std::size_t native_debt = 0;
    // The main thread (the hook re-arms it on a stop, from any coroutine).
    lua_State* main = nullptr;
    // The run the API serves; set by `register_runtime`.
    RunRef run;
    // C++ objects of live userdata (object → its type), destroyed by `__gc`
    // or, for those whose `__gc` was removed or never ran, by the destructor.
    std::unordered_map<void*, const UserdataType*> live;
};

// The control block of any thread of a state made by `LuaState`.
inline ControlBlock& control_block(lua_State* L) { return **static_cast<ControlBlock**>(lua_getextraspace(L)); }

// Bytes charged to a state for as long as the object lives: the C++ part of
// a userdata object or a collection being built. Destroyed with its object
// (by `__gc`, or by the control block after `lua_close`), it gives the bytes
// back. `resize` charges or releases the difference (throws
// `MemoryLimitReached`, keeping the old charge, when growth does not fit).
class MemoryCharge {
public:
    MemoryCharge() = default;
    // Charges `bytes` to the state of `L`; throws `MemoryLimitReached`.
    MemoryCharge(lua_State* L, std::size_t bytes);
    MemoryCharge(MemoryCharge&& other) noexcept;
    MemoryCharge& operator=(MemoryCharge&& other) noexcept;
    ~MemoryCharge();

    void resize(std::size_t bytes);
    void add(std::size_t bytes) { resize(bytes_ + bytes); }
    std::size_t bytes() const { return bytes_; }

private:
    ControlBlock* block_ = nullptr;
    std::size_t bytes_ = 0;
};

// C++ memory that Lua's collector does not see (compiled expressions, rule
// sets, records behind userdata): charges `bytes` as `MemoryCharge` does,
// after one full collection when they do not fit at first (as Lua does for
// its own allocations; throws `MemoryLimitReached` when they still do not),
// and tells the collector about them as debt (`lua_gc(L, LUA_GCSTEP, kb)`,
// small charges carried until they make a KB), so a loop that makes such
// objects and keeps none gets them collected in step with their real size.
// Collections run finalizers: call it with no lock or object guard of ours held.
MemoryCharge native_charge(lua_State* L, std::size_t bytes);
// `charge.resize(bytes)` by the same rules: one full collection before growth
// is refused, growth added to the collector's debt.
void native_resize(lua_State* L, MemoryCharge& charge, std::size_t bytes);

// The stop of a run, for API functions that run long in C++ (listings,
// sleeps, `f`, `gzip`): raises the error the count hook raises on a stop
// (the state's stop message, "extension stopped: maximum run time exceeded"
// or the prompt's "interrupted") and makes the hook fire at every
// instruction from now on, so a `pcall` that catches it stops again at once.
// Raised with `lua_error`: C++ destructors between here and the API
// function's frame run; `guarded` does not catch it.
[[noreturn]] void raise_stop(lua_State* L);
// `raise_stop` when a stop was requested; otherwise nothing.
inline void check_stop(lua_State* L) {
    if (control_block(L).stop_requested()) raise_stop(L);
}
// Raises Lua's own memory error ("not enough memory", status LUA_ERRMEM).
[[noreturn]] void raise_memory_error(lua_State* L);

class LuaState {
public:
    // A new state with the ten standard libraries, the count hook on its main
    // thread and a panic function that stops the program. Fails only when
    // memory runs out (cap, budget or host).
    [[nodiscard]] static std::expected<LuaState, support::BoxedError> create(StateOptions options = {});

    LuaState(LuaState&& other) noexcept;
    LuaState& operator=(LuaState&& other) noexcept;
    ~LuaState();

    lua_State* get() const { return L_; }
    ControlBlock& control() const { return *control_; }

    // Sets the main thread's hook back to every `hook_interval` instructions
    // (after a stop set it to every instruction). The prompt calls it before
    // each line, once it has cleared its interrupt flag.
    void rearm_stop_hook();

private:
    LuaState(std::unique_ptr<ControlBlock> control, lua_State* L) : control_(std::move(control)), L_(L) {}
    void close() noexcept;

    std::unique_ptr<ControlBlock> control_;
    lua_State* L_ = nullptr;
};

}  // namespace response
