/*
 * Answers scripts' questions about the API host, the proxy and name lookups, and turns host names
 * into connectable endpoints. In a lookup, `resolve_name` asks a `Resolver` and builds entries,
 * `entry_texts` filters and formats them, and `push_texts` makes the Lua array. The resolver is
 * the state's configured one, or else a shared object over the system calls. Addresses travel as
 * network-order bytes and become text only at the end. Values of the run are read under its lock
 * and pushed after it is released.
 */
#include "response/env/net.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "agent_web/url.hpp"
#include "response/run.hpp"
#include "support/text.hpp"

namespace response::env::net {

// The other twelve bytes stay zero. The defaulted equality compares all sixteen, so leftovers
// there would make equal addresses differ.
IpAddress IpAddress::v4(std::array<std::uint8_t, 4> b) {
    IpAddress a;
    a.family = Family::V4;
    std::memcpy(a.bytes.data(), b.data(), b.size());
    return a;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& b) {
    IpAddress a;
    a.family = Family::V6;
    a.bytes = b;
    return a;
}

namespace {

std::string dotted(const std::uint8_t* b) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return buf;
}

// Looks for ten zero bytes followed by two of 0xff; the last four then hold the IPv4 address. The
// family is not tested, so the caller must rule out V4 first.
bool is_ipv4_mapped(const IpAddress& a) {
    for (std::size_t i = 0; i < 10; ++i)
        if (a.bytes[i] != 0) return false;
    return a.bytes[10] == 0xff && a.bytes[11] == 0xff;
}

// getaddrinfo(host, service, stream sockets): every IPv4 and IPv6 address with
// its port, in the order given.
std::expected<std::vector<Endpoint>, int> system_endpoints(const std::string& host, const std::string& service,
                                                           int flags) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once for each type, and scripts
    // would see repeats.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        // On failure there is no list to free, so this return comes before the owner is made.
        return std::unexpected(rc);
    }
    // Frees the whole list on every way out, also when growing `out` throws.
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
    std::vector<Endpoint> out;
    for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        // The length check keeps the copy below inside the memory the system returned. Copying
        // into a typed local avoids reading through a cast pointer. Entries of other families are
        // skipped.
        if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
            sockaddr_in sa{};
            std::memcpy(&sa, ai->ai_addr, sizeof sa);
            std::array<std::uint8_t, 4> b{};
            std::memcpy(b.data(), &sa.sin_addr, b.size());
            // Only the port is converted to host order: 443 arrives as the bytes 01 bb. The
            // address bytes stay as they came.
            out.push_back(Endpoint{IpAddress::v4(b), ntohs(sa.sin_port)});
        } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
            sockaddr_in6 sa{};
            std::memcpy(&sa, ai->ai_addr, sizeof sa);
            std::array<std::uint8_t, 16> b{};
            std::memcpy(b.data(), &sa.sin6_addr, b.size());
            out.push_back(Endpoint{IpAddress::v6(b), ntohs(sa.sin6_port), sa.sin6_scope_id});
        }
    }
    return out;
}

// getaddrinfo and getnameinfo as they are.
class SystemResolver final : public Resolver {
public:
    // The service "0" merely fills the parameter; the ports are dropped, while order and repeats
    // are kept.
    [[nodiscard]] std::expected<std::vector<IpAddress>, int> addresses(const std::string& name) const override {
        auto found = system_endpoints(name, "0", 0);
        if (!found) return std::unexpected(found.error());
        std::vector<IpAddress> out;
        out.reserve(found->size());
        for (const Endpoint& e : *found) out.push_back(e.ip);
        return out;
    }

    // Fills the socket address of the matching family, with the port left zero. No service buffer
    // is passed because only the host is wanted. A name too long for the buffer comes back as an
    // error code, which `resolve_name` answers with the parsed address.
    [[nodiscard]] std::expected<std::string, int> host_name(const IpAddress& address) const override {
        char host[1024];
        int rc = 0;
        if (address.family == IpAddress::Family::V4) {
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            std::memcpy(&sa.sin_addr, address.bytes.data(), 4);
            rc = ::getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0,
                               NI_NUMERICSERV);
        } else {
            sockaddr_in6 sa{};
            sa.sin6_family = AF_INET6;
            std::memcpy(&sa.sin6_addr, address.bytes.data(), 16);
            rc = ::getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0,
                               NI_NUMERICSERV);
        }
        if (rc != 0) return std::unexpected(rc);
        return std::string(host, ::strnlen(host, sizeof host));
    }
};

const Resolver& state_resolver(lua_State* L) {
    const auto& configured = host_access(L).resolver;
    return configured ? *configured : Resolver::system();
}

// Leaves one new table on the Lua stack; an empty list gives an empty table, not nil.
void push_texts(lua_State* L, const std::vector<std::string>& texts) {
    // The size is only a preallocation hint. Capping it at 2^20 keeps the cast to int in range,
    // and a longer list still fits because the table grows.
    lua_createtable(L, static_cast<int>(std::min<std::size_t>(texts.size(), 1u << 20)), 0);
    lua_Integer i = 0;
    for (const auto& text : texts) {
        push_text(L, text);
        // Pops the text, which brings the table back to the top for the next round. The
        // pre-increment makes the first index 1, as Lua arrays expect.
        lua_rawseti(L, -2, ++i);
    }
}

std::string locked_host_name(LockedRun& run) {
    return run.with([](const ExtensionRun& r) { return api_host_name(r); });
}

int api(Call& call, LockedRun& run) {
    const std::string host = locked_host_name(run);
    push_text(call.state(), host);
    return 1;
}

int instance(Call& call, LockedRun& run) {
    const std::string host = locked_host_name(run);
    // For "eu1.example.org" the dot is at 3 and the result is "eu1". Without a dot, `find` gives
    // npos and `substr` keeps the whole name.
    push_text(call.state(), std::string_view(host).substr(0, host.find('.')));
    return 1;
}

int api_ipv4(Call& call) {
    std::vector<std::string> texts(API_IPV4_ADDRESSES.begin(), API_IPV4_ADDRESSES.end());
    push_texts(call.state(), texts);
    return 1;
}

// The lock stays held for the whole lookup: other calls of the run wait for
// the resolver meanwhile. No Lua call is made under it.
int api_ipv6(Call& call, LockedRun& run) {
    // Fetched before the lock is taken, since finding it needs the Lua state.
    const Resolver& resolver = state_resolver(call.state());
    const auto texts = run.with(
        [&](const ExtensionRun& r) { return entry_texts(resolve_name(resolver, api_host_name(r)), Keep::V6); });
    push_texts(call.state(), texts);
    return 1;
}

// A failed lookup reaches the script as an empty table, not as an error. The filtered forms also
// give an empty table for an address literal whose reverse lookup succeeds, because its one entry
// is then a host name.
template <Keep keep>
int lookup(Call& call) {
    const std::string name = call.text(1);
    const auto texts = entry_texts(resolve_name(state_resolver(call.state()), name), keep);
    push_texts(call.state(), texts);
    return 1;
}

int proxy(Call& call, LockedRun& run) {
    const auto value = run.with([](const ExtensionRun& r) { return r.context.proxy; });
    push_optional_text(call.state(), value);
    return 1;
}

}  // namespace

std::string address_text(const IpAddress& address) {
    if (address.family == IpAddress::Family::V4) return dotted(address.bytes.data());
    if (is_ipv4_mapped(address)) return "::ffff:" + dotted(address.bytes.data() + 12);
    std::array<std::uint16_t, 8> pieces{};
    // Joins byte pairs, high byte first: 0x20 and 0x01 become the piece 0x2001.
    for (std::size_t i = 0; i < 8; ++i)
        pieces[i] = static_cast<std::uint16_t>((address.bytes[2 * i] << 8) | address.bytes[2 * i + 1]);
    return agent_web::ipv6_text(pieces);
}

std::optional<IpAddress> parse_address(std::string_view text) {
    // inet_pton reads to the first zero byte: a text holding one is no address.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string copy(text);
    std::array<std::uint8_t, 4> v4{};
    // Accepts only the full four-part form, so "127.1" is no literal here and `resolve_name` hands
    // it to the resolver as a name.
    if (::inet_pton(AF_INET, copy.c_str(), v4.data()) == 1) return IpAddress::v4(v4);
    std::array<std::uint8_t, 16> v6{};
    if (::inet_pton(AF_INET6, copy.c_str(), v6.data()) == 1) return IpAddress::v6(v6);
    return std::nullopt;
}

// Not pure: a resolver that overrides only the other two calls still asks the system here. The
// flag tells getaddrinfo that the service is a number, so no service name is looked up.
std::expected<std::vector<Endpoint>, int> Resolver::endpoints(const std::string& host, std::uint16_t port) const {
    return system_endpoints(host, std::to_string(port), AI_NUMERICSERV);
}

std::string lookup_error_text(int code) { return ::gai_strerror(code); }

const Resolver& Resolver::system() {
    // Built on first use, with initialization that is thread-safe by the language, and kept until
    // the program exits, so the returned reference stays valid.
    static const SystemResolver resolver;
    return resolver;
}

std::vector<ResolvedName> resolve_name(const Resolver& resolver, std::string_view name) {
    // The system calls take C strings: with a zero byte they would look up
    // the shorter name before it.
    if (name.empty() || name.find('\0') != std::string_view::npos) return {};
    // Literals must be caught before the forward lookup, which would merely give the same address
    // back.
    if (const auto literal = parse_address(name)) {
        auto answer = resolver.host_name(*literal);
        // An answer that is not UTF-8 counts as a failed one, so such bytes never become a
        // `HostName`.
        if (answer && support::is_valid_utf8(*answer))
            return {ResolvedName{ResolvedName::HostName{std::move(*answer)}}};
        return {ResolvedName{ResolvedName::Address{*literal}}};
    }
    auto found = resolver.addresses(std::string(name));
    // The error code is dropped here; callers cannot tell a failed lookup from one without
    // addresses.
    if (!found) return {};
    std::vector<ResolvedName> out;
    out.reserve(found->size());
    for (const auto& ip : *found) out.push_back(ResolvedName{ResolvedName::Address{ip}});
    return out;
}

std::vector<std::string> entry_texts(const std::vector<ResolvedName>& names, Keep keep) {
    std::vector<std::string> out;
    for (const auto& entry : names) {
        if (const auto* host = std::get_if<ResolvedName::HostName>(&entry.value)) {
            // Host names pass only the unfiltered form, since they belong to no address family.
            if (keep == Keep::All) out.push_back(host->text);
            continue;
        }
        const IpAddress& ip = std::get<ResolvedName::Address>(entry.value).ip;
        const bool wanted = keep == Keep::All || (keep == Keep::V4 && ip.family == IpAddress::Family::V4) ||
                            (keep == Keep::V6 && ip.family == IpAddress::Family::V6);
        if (wanted) out.push_back(address_text(ip));
    }
    return out;
}

// The three lookup names are one template that differs only in the `Keep` value, so a change to
// `lookup` affects them all.
void net_group(Registrar& r) {
    auto net = r.new_table();
    net.function<api>("api")
        .function<instance>("instance")
        .function<api_ipv4>("api_ipv4")
        .function<api_ipv6>("api_ipv6")
        .function<lookup<Keep::All>>("nslookup")
        .function<lookup<Keep::V4>>("nslookup4")
        .function<lookup<Keep::V6>>("nslookup6")
        .function<proxy>("proxy");
    r.store("net", net);
}

}  // namespace response::env::net
