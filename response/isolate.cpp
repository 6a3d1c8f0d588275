#include "response/isolate.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include "response/userdata.hpp"

namespace response::isolate {

namespace {

// A port as an unsigned 16-bit decimal: digits are read in order, so a
// value past 65535 is refused as soon as it gets there, before any later
// character is looked at.
[[nodiscard]] std::expected<std::uint16_t, std::string_view> read_port(std::string_view text) {
    if (text.empty()) return std::unexpected(EMPTY_PORT);
    if (text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty()) return std::unexpected(INVALID_DIGIT);
    }
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::unexpected(INVALID_DIGIT);
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::unexpected(PORT_TOO_LARGE);
    }
    return static_cast<std::uint16_t>(value);
}

[[nodiscard]] std::expected<env::net::IpAddress, std::string_view> read_address(std::string_view text) {
    if (auto address = env::net::parse_address(text)) return *address;
    return std::unexpected(INVALID_ADDRESS);
}

// The object behind a `LuaIsolator`. Its rules are kept (never read) and
// charged to the state by the capacity of their list.
struct LuaIsolator {
    MemoryCharge charge;
    std::vector<AllowRule> allowed;
};

constexpr std::size_t ISOLATOR_BYTES = sizeof(LuaIsolator);

extern const UserdataType LUA_ISOLATOR;

// Runs `charge_step`, which charges the state and throws
// `MemoryLimitReached` when that does not fit. Lua's collector cannot see
// what dropped isolators hold outside its heap, so, as Lua does for its own
// allocations, a full collection runs before such a charge is refused. The
// step holds no object while the collection (and its finalizers) runs.
template <class Step>
void charge_with_collection(lua_State* L, Step&& charge_step) {
    try {
        charge_step();
        return;
    } catch (const MemoryLimitReached&) {
    }
    lua_gc(L, LUA_GCCOLLECT, 0);
    charge_step();
}

int isolator_new(Call& call) {
    lua_State* L = call.state();
    auto isolator = std::make_unique<LuaIsolator>();
    charge_with_collection(L, [&] { isolator->charge = native_charge(L, ISOLATOR_BYTES); });
    push_object(L, LUA_ISOLATOR, std::move(isolator));
    return 1;
}

// Adds `rule` to the object of the call. The list is charged by its
// capacity before it grows, so past the cap nothing is allocated. Gives the
// bytes its growth charged.
std::size_t add_rule(Call& call, const AllowRule& rule) {
    auto isolator = self<LuaIsolator>(call, LUA_ISOLATOR, Access::Exclusive);
    auto& allowed = isolator->allowed;
    std::size_t grown = 0;
    if (allowed.size() == allowed.capacity()) {
        const std::size_t capacity = std::max<std::size_t>(4, allowed.capacity() * 2);
        const std::size_t before = isolator->charge.bytes();
        isolator->charge.resize(ISOLATOR_BYTES + capacity * sizeof(AllowRule));
        allowed.reserve(capacity);
        grown = isolator->charge.bytes() - before;
    }
    allowed.push_back(rule);
    return grown;
}

int isolator_allow(Call& call) {
    lua_State* L = call.state();
    (void)self<LuaIsolator>(call, LUA_ISOLATOR, Access::Shared);
    const std::string text = call.text(2);
    const auto rule = read_allow_rule(text);
    if (!rule) {
        push_text(L, rule.error());
        return 1;
    }
    std::size_t grown = 0;
    charge_with_collection(L, [&] { grown = add_rule(call, *rule); });
    // The collector learns of the growth as debt (whole KB, at least one),
    // as `native_charge` tells it of new objects.
    if (grown > 0) lua_gc(L, LUA_GCSTEP, static_cast<int>(std::min<std::size_t>((grown + 1023) / 1024, 1u << 30)));
    lua_pushnil(L);
    return 1;
}

// isolate, restore: nothing to do on this platform.
int isolator_nothing(Call& call) {
    (void)self<LuaIsolator>(call, LUA_ISOLATOR, Access::Shared);
    lua_pushnil(call.state());
    return 1;
}

int isolator_is_isolated(Call& call) {
    (void)self<LuaIsolator>(call, LUA_ISOLATOR, Access::Shared);
    lua_pushboolean(call.state(), 0);
    return result_pair_ok(call.state());
}

constexpr Method LUA_ISOLATOR_METHODS[] = {
    {"allow", api_function<isolator_allow>},
    {"isolate", api_function<isolator_nothing>},
    {"restore", api_function<isolator_nothing>},
    {"is_isolated", api_function<isolator_is_isolated>},
};

const UserdataType LUA_ISOLATOR = userdata_type<LuaIsolator>("LuaIsolator", LUA_ISOLATOR_METHODS);

}  // namespace

std::expected<AllowRule, std::string_view> read_allow_rule(std::string_view rule) {
    const std::size_t first = rule.find(':');
    const std::string_view address = rule.substr(0, first);
    if (first == std::string_view::npos) {
        auto ip = read_address(address);
        if (!ip) return std::unexpected(ip.error());
        return AllowRule{AllowRule::Ip{*ip}};
    }
    const std::string_view rest = rule.substr(first + 1);
    const std::string_view port_text = rest.substr(0, rest.find(':'));
    if (address == "*") {
        auto port = read_port(port_text);
        if (!port) return std::unexpected(port.error());
        return AllowRule{AllowRule::AnyIpPort{*port}};
    }
    auto ip = read_address(address);
    if (!ip) return std::unexpected(ip.error());
    auto port = read_port(port_text);
    if (!port) return std::unexpected(port.error());
    return AllowRule{AllowRule::IpPort{*ip, *port}};
}

void isolate_group(Registrar& r) {
    r.zorv().function<isolator_new>("isolator");
}

}  // namespace response::isolate
