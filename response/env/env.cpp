/*
 * Builds the script table that answers questions about the run and its machine. Context values and
 * the host description are obtained inside `run.with`, copied out, and pushed to Lua only after
 * the lock is given back. A description reaches a script either as one text or as a userdata
 * object owning the whole record, whose methods read that copy without the run's lock. The
 * platform answers are compile-time constants.
 */
#include "response/env/env.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "agent_types/host_info.hpp"
#include "platforms/linux/os_description.hpp"
#include "response/host_access.hpp"
#include "response/run.hpp"
#include "response/userdata.hpp"

namespace response::env {

// Named, not anonymous: unity builds put the module's files together.
namespace env_detail {

// The object behind a `LuaHostInfo`: the record as gathered, never refreshed,
// and the charge for what it holds outside Lua's heap.
struct LuaHostInfo {
    agent_types::HostInfo info;
    MemoryCharge charge;
};

// Adds the length of each present text to the struct's own size. With only a 5-byte hostname and a
// 6-byte architecture set, the result is `sizeof(LuaHostInfo)` + 11. A text field missing from
// this list goes uncharged.
std::size_t host_info_bytes(const agent_types::HostInfo& info) {
    std::size_t bytes = sizeof(LuaHostInfo);
    for (const auto* field : {&info.hostname, &info.osVersion, &info.domain, &info.architecture, &info.cpe23Uri,
                              &info.ip, &info.agentId}) {
        // Tests the optional behind the pointer, so an absent field adds nothing.
        if (*field) bytes += (*field)->size();
    }
    return bytes;
}

// The host description, gathered with the run locked.
agent_types::HostInfo describe_host(lua_State* L, LockedRun& run) {
    // Taken from the Lua state before locking, so the locked body makes no Lua call.
    const support::HostRoot& root = host_access(L).root;
    return run.with([&](ExtensionRun&) { return linux_survey::os_description(root); });
}

// ---- LuaHostInfo ------------------------------------------------------------

extern const UserdataType LUA_HOST_INFO;

// The field is a template argument, so each instantiation is a plain function that the constexpr
// method table can hold.
template <std::optional<std::string> agent_types::HostInfo::*field>
int host_info_field(Call& call) {
    auto host = self<LuaHostInfo>(call, LUA_HOST_INFO, Access::Shared);
    push_optional_text(call.state(), host->info.*field);
    return 1;
}

// An absent version reads "unknown" here, while the table's own `os` passes the absence on.
int host_info_os(Call& call) {
    auto host = self<LuaHostInfo>(call, LUA_HOST_INFO, Access::Shared);
    push_text(call.state(), host->info.osVersion.value_or("unknown"));
    return 1;
}

constexpr Method LUA_HOST_INFO_METHODS[] = {
    {"arch", api_function<host_info_field<&agent_types::HostInfo::architecture>>},
    {"hostname", api_function<host_info_field<&agent_types::HostInfo::hostname>>},
    {"domain", api_function<host_info_field<&agent_types::HostInfo::domain>>},
    {"os", api_function<host_info_os>},
};

// The methods need this object and it needs their table, hence the `extern` declaration ahead of
// both.
const UserdataType LUA_HOST_INFO = userdata_type<LuaHostInfo>("LuaHostInfo", LUA_HOST_INFO_METHODS);

// ---- zorv.env ---------------------------------------------------------------

template <std::optional<std::string> ExtensionContext::*field>
int context_text(Call& call, LockedRun& run) {
    // An absent value becomes the empty string, so a script cannot tell the two apart.
    std::string text = run.with([](ExtensionRun& r) { return (r.context.*field).value_or(std::string()); });
    push_text(call.state(), text);
    return 1;
}

int os(Call& call, LockedRun& run) {
    const agent_types::HostInfo info = describe_host(call.state(), run);
    push_optional_text(call.state(), info.osVersion);
    return 1;
}

int host_info(Call& call, LockedRun& run) {
    agent_types::HostInfo info = describe_host(call.state(), run);
    // Charged once the lock is given back: the collector's step may run finalizers.
    MemoryCharge charge = native_charge(call.state(), host_info_bytes(info));
    // The size is measured before this move, which takes the texts out of `info`.
    push_object(call.state(), LUA_HOST_INFO,
                std::make_unique<LuaHostInfo>(LuaHostInfo{std::move(info), std::move(charge)}));
    return 1;
}

template <bool value>
int platform_flag(Call& call) {
    lua_pushboolean(call.state(), value ? 1 : 0);
    return 1;
}

}  // namespace env_detail

// `is_windows` and `is_macos` share one instantiation, so their answers cannot differ.
void env_group(Registrar& r) {
    using namespace env_detail;
    auto env = r.new_table();
    env.function<context_text<&ExtensionContext::scan_id>>("scan_id")
        .function<context_text<&ExtensionContext::authenticator>>("authenticator")
        .function<os>("os")
        .function<host_info>("host_info")
        .function<platform_flag<true>>("is_linux")
        .function<platform_flag<false>>("is_windows")
        .function<platform_flag<false>>("is_macos");
    r.store("env", env);
}

}  // namespace response::env
