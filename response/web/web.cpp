#include "response/web/web.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent_web/modern.hpp"
#include "agent_web/proxy_info.hpp"
#include "response/host_access.hpp"
#include "response/userdata.hpp"
#include "response/web/download.hpp"
#include "support/text.hpp"

namespace response::web {

// Named, not anonymous: unity builds put modules' files together.
namespace web_detail {

using agent_web::WebError;
using agent_web::modern::Reply;
using agent_web::modern::WebClient;

// What one object costs the state beyond its few bytes in C++: libcurl's
// handle, connection cache and TLS session with their buffers.
constexpr std::size_t WEB_CLIENT_BYTES = std::size_t{256} * 1024;

struct LuaWebClient {
    std::string url;
    WebClient client;
    MemoryCharge charge;
};

extern const UserdataType LUA_WEB_CLIENT;

using Fetched = std::expected<Reply, WebError>;

// The state's windows and reply cap, with the run's stop.
agent_web::modern::Limits call_limits(lua_State* L) {
    agent_web::modern::Limits limits = host_access(L).web_limits;
    limits.stop = [&block = control_block(L)] { return block.stop_requested(); };
    return limits;
}

// Checks the object of the call without holding it, so arguments can be
// converted (which may run the collector) before it is taken.
void check_object(Call& call) { (void)self<LuaWebClient>(call, LUA_WEB_CLIENT, Access::Shared); }

// One request of the object, held only while it runs. The connection is
// closed afterwards: an idle object holds no descriptor, however long the
// collector takes to reach it once dropped.
template <class Send>
Fetched request(Call& call, Send&& send) {
    auto web = self<LuaWebClient>(call, LUA_WEB_CLIENT, Access::Exclusive);
    web->client.set_limits(call_limits(call.state()));
    Fetched fetched = send(*web);
    web->client.close_connections();
    return fetched;
}

// GET of the object's URL.
Fetched fetch(Call& call) {
    return request(call, [](LuaWebClient& web) { return web.client.get(web.url); });
}

// The raise of a failed request: the run's stop error when the run was
// stopped (the request ended for it), else "runtime error: " + `text`.
[[noreturn]] void raise_request_failure(lua_State* L, const std::string& text) {
    if (control_block(L).stop_requested()) raise_stop(L);
    throw ApiError::runtime(text);
}

// The result pair of `get`, `download_data` and `post`.
int push_body(lua_State* L, const Fetched& fetched) {
    if (!fetched) {
        if (control_block(L).stop_requested()) raise_stop(L);
        return result_pair_error(L, fetched.error().display());
    }
    // One pre-sized table: a body too large for the state fails at once with
    // Lua's memory error.
    push_bytes_table(L, fetched->body);
    return result_pair_ok(L);
}

int web_proxy(Call& call) {
    check_object(call);
    const std::string text = call.text(2);
    auto info = agent_web::proxy_info::ProxyInfo::parse(text);
    std::expected<void, WebError> set;
    {
        auto web = self<LuaWebClient>(call, LUA_WEB_CLIENT, Access::Exclusive);
        if (!info) {
            // Not a setting at all: forgotten, the route stays, nothing reported.
            web->client.clear_proxy_setting();
            return 0;
        }
        set = web->client.set_proxy(*info);
    }
    if (!set) throw ApiError::runtime(set.error().display());
    return 0;
}

int web_add_header(Call& call) {
    lua_State* L = call.state();
    check_object(call);
    const std::string name = call.text(2);
    const std::string value = call.text(3);
    std::expected<void, WebError> added;
    {
        auto web = self<LuaWebClient>(call, LUA_WEB_CLIENT, Access::Exclusive);
        added = web->client.add_header(name, value);
    }
    if (!added) {
        lua_pushboolean(L, 0);
        push_text(L, added.error().display());
        return 2;
    }
    lua_pushboolean(L, 1);
    return result_pair_ok(L);
}

// disable_tls_verification, enable_tls_verification: certificates are always verified.
int web_tls_switch(Call& call) {
    (void)self<LuaWebClient>(call, LUA_WEB_CLIENT, Access::Exclusive);
    return 0;
}

// get, download_data.
int web_get(Call& call) {
    check_object(call);
    return push_body(call.state(), fetch(call));
}

int web_post(Call& call) {
    check_object(call);
    std::string body;
    {
        const std::vector<std::uint8_t> bytes = call.bytes(2);
        body.assign(bytes.begin(), bytes.end());
    }
    const Fetched fetched =
        request(call, [&body](LuaWebClient& web) { return web.client.post(web.url, std::move(body)); });
    return push_body(call.state(), fetched);
}

int web_download_file(Call& call) {
    lua_State* L = call.state();
    check_object(call);
    const std::string path = call.text(2);
    std::string failure;
    {
        // Before any request: the destination must be writable.
        auto destination = DownloadDestination::open(path);
        if (!destination) throw ApiError::runtime(destination.error().display());
        Fetched fetched = fetch(call);
        if (!fetched) {
            destination->fetch_failed();
            failure = fetched.error().display();
        } else if (auto written = destination->finish(fetched->body); !written) {
            throw ApiError::runtime(written.error().display());
        }
    }
    if (!failure.empty()) raise_request_failure(L, failure);
    return 0;
}

int web_download_string(Call& call) {
    lua_State* L = call.state();
    check_object(call);
    Fetched fetched = fetch(call);
    if (!fetched) return push_body(L, fetched);
    if (const auto fault = support::first_utf8_fault(fetched->body)) {
        return result_pair_error(L, utf8_fault_text(*fault));
    }
    push_text(L, fetched->body);
    return result_pair_ok(L);
}

constexpr Method LUA_WEB_CLIENT_METHODS[] = {
    {"proxy", api_function<web_proxy>},
    {"add_header", api_function<web_add_header>},
    {"disable_tls_verification", api_function<web_tls_switch>},
    {"enable_tls_verification", api_function<web_tls_switch>},
    {"get", api_function<web_get>},
    {"post", api_function<web_post>},
    {"download_file", api_function<web_download_file>},
    {"download_string", api_function<web_download_string>},
    {"download_data", api_function<web_get>},
};

const UserdataType LUA_WEB_CLIENT = userdata_type<LuaWebClient>("LuaWebClient", LUA_WEB_CLIENT_METHODS);

int web_new(Call& call) {
    lua_State* L = call.state();
    std::string url = call.text(1);
    // Charged (and the collector told) before the client exists: a full
    // collection may run here and close the sockets of dropped clients.
    MemoryCharge charge = native_charge(L, WEB_CLIENT_BYTES);
    push_object(L, LUA_WEB_CLIENT,
                std::make_unique<LuaWebClient>(LuaWebClient{std::move(url), WebClient(), std::move(charge)}));
    return 1;
}

}  // namespace web_detail

void web_group(Registrar& r) {
    auto t = r.new_table();
    t.function<&web_detail::web_new>("new");
    r.store("web", t);
}

}  // namespace response::web
