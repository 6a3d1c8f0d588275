// `zorv.net` through a scripted resolver: which names reach the system calls,
// the fallback of address literals, the filtered forms, the address texts,
// the run's API host and proxy, and the lock `api_ipv6` holds.
#include <netdb.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "response/env/net.hpp"
#include "response/run.hpp"
#include "response/tests/lua_test_api.hpp"

namespace net_resolve_test {

using response::ExtensionContext;
using response::ExtensionRun;
using response::ExtensionRunHandle;
using response::env::net::address_text;
using response::env::net::IpAddress;
using response::env::net::parse_address;
using response::env::net::Resolver;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::string_literals;

IpAddress ip(const std::string& text) {
    auto a = parse_address(text);
    if (!a) throw std::runtime_error("not an address: " + text);
    return *a;
}

// Answers from two maps; a name or address it does not know fails with
// EAI_NONAME. Records every call.
class ScriptedResolver final : public Resolver {
public:
    std::map<std::string, std::expected<std::vector<IpAddress>, int>> forward;
    std::map<std::string, std::expected<std::string, int>> reverse;  // keyed by address_text
    // Called inside `addresses` (to look at the run meanwhile).
    std::function<void()> during_lookup;

    std::expected<std::vector<IpAddress>, int> addresses(const std::string& name) const override {
        record("addresses " + name);
        if (during_lookup) during_lookup();
        const auto it = forward.find(name);
        return it != forward.end() ? it->second : std::unexpected(EAI_NONAME);
    }
    std::expected<std::string, int> host_name(const IpAddress& address) const override {
        const std::string key = address_text(address);
        record("host_name " + key);
        const auto it = reverse.find(key);
        return it != reverse.end() ? it->second : std::unexpected(EAI_NONAME);
    }
    std::vector<std::string> calls() const {
        std::lock_guard guard(mutex_);
        return calls_;
    }

private:
    void record(std::string call) const {
        std::lock_guard guard(mutex_);
        calls_.push_back(std::move(call));
    }
    mutable std::mutex mutex_;
    mutable std::vector<std::string> calls_;
};

struct NetState {
    std::shared_ptr<ScriptedResolver> resolver = std::make_shared<ScriptedResolver>();
    ExtensionRunHandle handle;
    response::LuaState state;

    explicit NetState(ExtensionContext context = {}, std::shared_ptr<ScriptedResolver> r = nullptr)
        : resolver(r ? std::move(r) : std::make_shared<ScriptedResolver>()),
          handle(ExtensionRun{.context = std::move(context)}),
          state(make(handle, resolver)) {}

    static response::LuaState make(const ExtensionRunHandle& handle, std::shared_ptr<ScriptedResolver> resolver) {
        response::StateOptions options;
        options.host.resolver = std::move(resolver);
        return response_testing::runtime_state(handle, std::move(options));
    }

    // The results of `expression` shown as Lua sees them: a table as
    // "{a, b}", nil as "nil", a string quoted; or "error: " + the raised text.
    std::string show(const std::string& expression) {
        const std::string code =
            "local function show(v)\n"
            "  if type(v) == 'table' then\n"
            "    local parts = {}\n"
            "    for i = 1, #v do parts[i] = show(v[i]) end\n"
            "    return '{' .. table.concat(parts, ', ') .. '}'\n"
            "  end\n"
            "  if type(v) == 'string' then return '\"' .. v .. '\"' end\n"
            "  return tostring(v)\n"
            "end\n"
            "local r = table.pack(pcall(function() return " +
            expression +
            " end))\n"
            "if not r[1] then result = 'error: ' .. tostring(r[2]) else\n"
            "  local parts = {}\n"
            "  for i = 2, r.n do parts[#parts + 1] = show(r[i]) end\n"
            "  result = table.concat(parts, ', ')\n"
            "end";
        const std::string failure = response_testing::outcome(state, code);
        return failure.empty() ? response_testing::global_text(state, "result") : "script failed: " + failure;
    }
};

// ---- address texts -----------------------------------------------------------

TEST(NetAddressText, IsDottedOrCompressedWithOnlyTheMappedFormKeepingADottedTail) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"0.0.0.0", "0.0.0.0"},
        {"255.255.255.255", "255.255.255.255"},
        {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
        {"2001:DB8::A", "2001:db8::a"},
        // A lone zero group is not compressed.
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
        // The longest run wins; of two equal runs the first.
        {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
        {"1::", "1::"},
        {"::", "::"},
        {"::1", "::1"},
        // IPv4-compatible and NAT64 addresses stay hex; glibc writes "::1.2.3.4".
        {"::1.2.3.4", "::102:304"},
        {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
        {"::ffff:0:1.2.3.4", "::ffff:0:102:304"},
        // The IPv4-mapped form keeps its dotted tail.
        {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
        {"::FFFF:c000:0201", "::ffff:192.0.2.1"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(address_text(ip(in)), want) << in;
}

TEST(NetAddressText, LiteralsAreTheWholeLengthCountedText) {
    for (const std::string& text : std::vector<std::string>{"", " 1.2.3.4", "1.2.3.4 ", "1.2.3", "010.0.0.1", "1.2.3.4\0"s, "[::1]",
                                   "fe80::1%lo", "::1\0junk"s, "1.2.3.256"})
        EXPECT_FALSE(parse_address(text)) << text;
}

// ---- resolve_name through the seam -------------------------------------------

struct LookupCase {
    std::string name;                 // Lua expression of the argument
    std::string all, v4, v6;          // what nslookup, nslookup4, nslookup6 show
    std::vector<std::string> calls;   // what each of the three asked the resolver
};

// A resolver that knows a few names and addresses.
std::shared_ptr<ScriptedResolver> fixture_resolver() {
    auto resolver = std::make_shared<ScriptedResolver>();
    resolver->forward["dual.test"] = std::vector{ip("2001:db8::10"), ip("192.0.2.10"), ip("::ffff:192.0.2.11"),
                                                 ip("192.0.2.12")};
    resolver->forward[std::string(300, 'a')] = std::unexpected(EAI_NONAME);
    resolver->forward["down.test"] = std::unexpected(EAI_AGAIN);
    resolver->reverse["198.51.100.7"] = std::string("named.test");
    resolver->reverse["192.0.2.8"] = std::string("192.0.2.8");   // no name: the numeric text
    resolver->reverse["192.0.2.9"] = std::string("bad\xff");     // an answer that is not UTF-8
    resolver->reverse["192.0.2.7"] = std::unexpected(EAI_AGAIN);  // DNS unreachable
    resolver->reverse["2001:db8::20"] = std::string("six.test");
    return resolver;
}

TEST(NetLookup, NamesLiteralsAndFailuresGiveTheirEntries) {
    const std::vector<LookupCase> cases = {
        {"'dual.test'", "{\"2001:db8::10\", \"192.0.2.10\", \"::ffff:192.0.2.11\", \"192.0.2.12\"}",
         "{\"192.0.2.10\", \"192.0.2.12\"}", "{\"2001:db8::10\", \"::ffff:192.0.2.11\"}",
         {"addresses dual.test"}},
        // A zero byte never reaches the system calls: they would look up "a" or the literal before it.
        {"'a\\0b'", "{}", "{}", "{}", {}},
        {"'dual.test\\0'", "{}", "{}", "{}", {}},
        {"'192.0.2.7\\0'", "{}", "{}", "{}", {}},
        {"''", "{}", "{}", "{}", {}},
        {"string.rep('a', 300)", "{}", "{}", "{}", {"addresses " + std::string(300, 'a')}},
        {"'down.test'", "{}", "{}", "{}", {"addresses down.test"}},
        {"'nowhere.test'", "{}", "{}", "{}", {"addresses nowhere.test"}},
        // A number is text: 5 looks up "5".
        {"5", "{}", "{}", "{}", {"addresses 5"}},
        // Literals: the reverse answer is a host name, filtered out by the two families.
        {"'198.51.100.7'", "{\"named.test\"}", "{}", "{}", {"host_name 198.51.100.7"}},
        {"'192.0.2.8'", "{\"192.0.2.8\"}", "{}", "{}", {"host_name 192.0.2.8"}},
        {"'2001:DB8::20'", "{\"six.test\"}", "{}", "{}", {"host_name 2001:db8::20"}},
        // Only a failed or undecodable answer gives the address itself.
        {"'192.0.2.7'", "{\"192.0.2.7\"}", "{\"192.0.2.7\"}", "{}", {"host_name 192.0.2.7"}},
        {"'192.0.2.9'", "{\"192.0.2.9\"}", "{\"192.0.2.9\"}", "{}", {"host_name 192.0.2.9"}},
        {"'::102:304'", "{\"::102:304\"}", "{}", "{\"::102:304\"}", {"host_name ::102:304"}},
        {"'::1.2.3.4'", "{\"::102:304\"}", "{}", "{\"::102:304\"}", {"host_name ::102:304"}},
        {"'::ffff:1.2.3.4'", "{\"::ffff:1.2.3.4\"}", "{}", "{\"::ffff:1.2.3.4\"}", {"host_name ::ffff:1.2.3.4"}},
        // Not literals as inet_pton reads them: names.
        {"'1.2.3'", "{}", "{}", "{}", {"addresses 1.2.3"}},
        {"' 192.0.2.7'", "{}", "{}", "{}", {"addresses  192.0.2.7"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto resolver = fixture_resolver();
        NetState s({}, resolver);
        EXPECT_EQ(s.show("zorv.net.nslookup(" + c.name + ")"), c.all);
        EXPECT_EQ(s.show("zorv.net.nslookup4(" + c.name + ")"), c.v4);
        EXPECT_EQ(s.show("zorv.net.nslookup6(" + c.name + ")"), c.v6);
        std::vector<std::string> thrice;
        for (int i = 0; i < 3; ++i) thrice.insert(thrice.end(), c.calls.begin(), c.calls.end());
        EXPECT_EQ(resolver->calls(), thrice);
    }
}

TEST(NetLookup, ANameThatIsNotTextRaisesTheConversionError) {
    NetState s;
    EXPECT_EQ(s.show("zorv.net.nslookup()"),
              "error: error converting Lua nil to String (expected string or number)");
    EXPECT_EQ(s.show("zorv.net.nslookup4({})"),
              "error: error converting Lua table to String (expected string or number)");
    EXPECT_EQ(s.show("zorv.net.nslookup6('\\xff')"),
              "error: error converting Lua string to &str (invalid utf-8 sequence of 1 bytes from index 0)");
    EXPECT_THAT(s.resolver->calls(), IsEmpty());
}

// ---- the run's API host and proxy --------------------------------------------

struct ApiCase {
    std::optional<std::string> api_url;
    std::string api, instance;
};

TEST(NetApi, HostNameAndInstanceComeFromTheRunsApiUrl) {
    const std::vector<ApiCase> cases = {
        {"https://Acme.Example.com:8443/x", "\"acme.example.com\"", "\"acme\""},
        {"https://localhost", "\"localhost\"", "\"localhost\""},
        {"http://10.0.0.5/", "\"10.0.0.5\"", "\"10\""},
        {"not a url", "\"\"", "\"\""},
        {"10.0.0.5:8443", "\"\"", "\"\""},
        {std::nullopt, "\"\"", "\"\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.api_url.value_or("<absent>"));
        NetState s(ExtensionContext{.api_url = c.api_url});
        EXPECT_EQ(s.show("zorv.net.api()"), c.api);
        EXPECT_EQ(s.show("zorv.net.instance()"), c.instance);
        EXPECT_EQ(s.show("zorv.net.api('ignored', 1)"), c.api);
    }
}

TEST(NetApi, ProxyIsTheContextsOrNil) {
    NetState with(ExtensionContext{.proxy = "user:pw@192.0.2.1:8080"});
    EXPECT_EQ(with.show("zorv.net.proxy()"), "\"user:pw@192.0.2.1:8080\"");
    NetState without;
    EXPECT_EQ(without.show("zorv.net.proxy()"), "nil");
    EXPECT_EQ(without.show("select('#', zorv.net.proxy())"), "1");
}

TEST(NetApi, Ipv4ListIsTheSameSixDocumentationAddressesEveryTime) {
    NetState s;
    const std::string six =
        "{\"192.0.2.10\", \"192.0.2.11\", \"198.51.100.10\", \"198.51.100.11\", \"203.0.113.10\", \"203.0.113.11\"}";
    EXPECT_EQ(s.show("zorv.net.api_ipv4()"), six);
    // A fresh table each call: changing one leaves the next intact.
    EXPECT_EQ(s.show("(function() local t = zorv.net.api_ipv4(); t[1] = 'x'; return zorv.net.api_ipv4() end)()"), six);
    EXPECT_THAT(s.resolver->calls(), IsEmpty());
}

TEST(NetApi, Ipv6LooksUpTheApiHostAndKeepsItsIpv6Addresses) {
    auto resolver = fixture_resolver();
    NetState dual(ExtensionContext{.api_url = "https://dual.test/api"}, resolver);
    EXPECT_EQ(dual.show("zorv.net.api_ipv6()"), "{\"2001:db8::10\", \"::ffff:192.0.2.11\"}");
    EXPECT_THAT(resolver->calls(), ElementsAre("addresses dual.test"));

    // No API host: no lookup and an empty table.
    NetState none({}, fixture_resolver());
    EXPECT_EQ(none.show("zorv.net.api_ipv6()"), "{}");
    EXPECT_THAT(none.resolver->calls(), IsEmpty());

    // An API host that is an IPv4 literal reverse-resolves to a name: no IPv6 address.
    NetState literal(ExtensionContext{.api_url = "http://198.51.100.7/"}, fixture_resolver());
    EXPECT_EQ(literal.show("zorv.net.api_ipv6()"), "{}");
}

TEST(NetApi, Ipv6HoldsTheRunLockForTheWholeLookup) {
    auto resolver = fixture_resolver();
    NetState s(ExtensionContext{.api_url = "https://dual.test/"}, resolver);
    // During the lookup another thread tries the run: it must wait until the call is done.
    std::atomic<bool> got_run{false};
    bool waited = false;
    std::thread other;
    resolver->during_lookup = [&] {
        other = std::thread([&] { s.handle.with([&](ExtensionRun&) { got_run = true; }); });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        waited = !got_run;
    };
    EXPECT_EQ(s.show("zorv.net.api_ipv6()"), "{\"2001:db8::10\", \"::ffff:192.0.2.11\"}");
    other.join();
    EXPECT_TRUE(waited) << "the run was free during the lookup";
    EXPECT_TRUE(got_run);
}

TEST(NetRegistration, TheTableHoldsTheEightFunctions) {
    NetState s;
    const std::string code =
        "local k = {}\nfor n, v in pairs(zorv.net) do k[#k + 1] = n .. ':' .. type(v) end\n"
        "table.sort(k)\nresult = table.concat(k, ',')";
    ASSERT_EQ(response_testing::outcome(s.state, code), "");
    EXPECT_EQ(response_testing::global_text(s.state, "result"),
              "api:function,api_ipv4:function,api_ipv6:function,instance:function,nslookup4:function,"
              "nslookup6:function,nslookup:function,proxy:function");
}

}  // namespace net_resolve_test
