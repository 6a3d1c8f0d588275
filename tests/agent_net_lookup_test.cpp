// `zorv.net` lookups by the built agent (`--run`) against the system
// resolver, with the rig's /etc/hosts and no host name cache: once with
// "hosts: files" (no DNS at all), once in a network namespace of its own with
// "hosts: files dns" and a name server on loopback that nothing serves, so
// every query fails at once and never leaves the namespace.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e_scene.hpp"

namespace {

using namespace e2e;

const std::string FIXTURE_HOSTS =
    "127.0.0.1 localhost\n"
    "::1 localhost\n"
    "127.0.1.1 zorv-e2e\n"
    "192.0.2.10 dual.zorv.test\n"
    "2001:db8::10 dual.zorv.test\n"
    "2001:db8::20 six.zorv.test\n"
    "198.51.100.7 reverse.zorv.test\n";

// One line per name: the name (zero bytes as "\0"), then what nslookup,
// nslookup4 and nslookup6 gave; then the API lines.
const std::string LOOKUP_SCRIPT = R"lua(
local function show(t) return '{' .. table.concat(t, ', ') .. '}' end
local names = {'dual.zorv.test', 'six.zorv.test', '198.51.100.7', '2001:db8::20', '192.0.2.7', '::102:304',
               'nothere.zorv.test', 'a\0b', '', string.rep('a', 300)}
for _, n in ipairs(names) do
  local shown = n:gsub('\0', '\\0')
  if #shown > 40 then shown = #shown .. ' bytes' end
  zorv.out(shown .. ' | ' .. show(zorv.net.nslookup(n)) .. ' | ' .. show(zorv.net.nslookup4(n)) .. ' | ' ..
           show(zorv.net.nslookup6(n)))
end
zorv.out('api ' .. zorv.net.api() .. ' ' .. zorv.net.instance() .. ' ' .. show(zorv.net.api_ipv6()))
)lua";

rig::NamespaceSetup lookup_setup(bool with_dns) {
    rig::NamespaceSetup setup = rig::agent_setup();
    setup.files["/etc/hosts"] = FIXTURE_HOSTS;
    setup.hide_name_cache = true;
    if (with_dns) {
        setup.own_network = true;
        setup.files["/etc/nsswitch.conf"] = "hosts: files dns\n";
        setup.files["/etc/resolv.conf"] = "nameserver 127.0.0.1\n";
    }
    return setup;
}

// The addresses getaddrinfo gives for `name` in the namespace, in its order:
// the order the agent must keep.
std::string system_order(const char* name) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name, "0", &hints, &found) != 0) return "<getaddrinfo failed>";
    std::vector<std::string> texts;
    for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        char buf[INET6_ADDRSTRLEN] = {};
        const void* bytes = ai->ai_family == AF_INET
                                ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr)
                                : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr);
        ::inet_ntop(ai->ai_family, bytes, buf, sizeof buf);
        texts.emplace_back(buf);
    }
    ::freeaddrinfo(found);
    std::string out;
    for (const auto& t : texts) out += (out.empty() ? "" : ", ") + t;
    return "{" + out + "}";
}

struct LookupRun {
    rig::AgentResult run;
    std::string dual_order;
};

// Runs the script in the namespace; absent when namespaces are refused here.
std::optional<LookupRun> run_lookups(bool with_dns, std::string& skip_reason) {
    Scene scene;
    scene.folder.write("net.lua", LOOKUP_SCRIPT);
    const fs::path script = scene.folder / "net.lua";
    LookupRun result;
    const auto ns = rig::in_namespace(lookup_setup(with_dns), scene.folder.scratch(), [&] {
        lay_out(scene);
        const auto r = rig::run_agent(scene.folder, scene.host.fakes_dir(),
                                      {.args = {"--run", script.native(), "--url", "https://dual.zorv.test/api"},
                                       .timeout = std::chrono::milliseconds(60000)},
                                      scene.folder.scratch() / "io");
        json report = {{"status", r.status}, {"timed_out", r.timed_out}, {"seconds", r.seconds},
                       {"out", r.out},       {"err", r.err},             {"dual", system_order("dual.zorv.test")}};
        return std::pair{0, report.dump(-1, ' ', false, json::error_handler_t::replace)};
    });
    if (ns.skipped) {
        skip_reason = ns.text;
        return std::nullopt;
    }
    EXPECT_EQ(ns.status, 0) << ns.text;
    const json report = json::parse(ns.text, nullptr, false);
    if (report.is_discarded()) {
        ADD_FAILURE() << "namespace child reported: " << ns.text;
        return result;
    }
    result.run.status = report["status"];
    result.run.timed_out = report["timed_out"];
    result.run.seconds = report["seconds"];
    result.run.out = report["out"];
    result.run.err = report["err"];
    result.dual_order = report["dual"];
    return result;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        out.push_back(text.substr(start, end - start));
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

// Both orders of the dual name's two addresses are the resolver's to choose.
void expect_dual_line(const std::string& line, const std::string& system) {
    EXPECT_THAT(system, ::testing::AnyOf("{192.0.2.10, 2001:db8::10}", "{2001:db8::10, 192.0.2.10}"));
    EXPECT_EQ(line, "dual.zorv.test | " + system + " | {192.0.2.10} | {2001:db8::10}");
}

// The run ended well and printed the dual name's line, then `rest`, one
// line each.
void expect_lookup_lines(const LookupRun& o, const std::vector<std::string>& rest) {
    EXPECT_FALSE(o.run.timed_out);
    EXPECT_EQ(o.run.status, 0) << o.run.err;
    EXPECT_EQ(o.run.err, "");
    const auto got = lines(o.run.out);
    ASSERT_EQ(got.size(), rest.size() + 1) << o.run.out;
    expect_dual_line(got[0], o.dual_order);
    for (std::size_t i = 0; i < rest.size(); ++i) EXPECT_EQ(got[i + 1], rest[i]);
}

TEST(AgentNetLookup, HostsFileOnlyAnswersNamesAndReverseEntriesAndLiteralsAsNames) {
    std::string reason;
    const auto o = run_lookups(false, reason);
    if (!o) GTEST_SKIP() << "the namespace rig needs mount and UTS namespaces (root): " << reason;
    expect_lookup_lines(*o, {
        "six.zorv.test | {2001:db8::20} | {} | {2001:db8::20}",
        "198.51.100.7 | {reverse.zorv.test} | {} | {}",
        "2001:db8::20 | {six.zorv.test} | {} | {}",
        // No name in the hosts file and no DNS: the system answers the numeric
        // text, a host name to the filtered forms (glibc writes ::102:304 dotted).
        "192.0.2.7 | {192.0.2.7} | {} | {}",
        "::102:304 | {::1.2.3.4} | {} | {}",
        "nothere.zorv.test | {} | {} | {}",
        "a\\0b | {} | {} | {}",
        " | {} | {} | {}",
        "300 bytes | {} | {} | {}",
        "api dual.zorv.test dual {2001:db8::10}",
    });
}

TEST(AgentNetLookup, UnreachableDnsLeavesLiteralsAsAddresses) {
    std::string reason;
    const auto o = run_lookups(true, reason);
    if (!o) GTEST_SKIP() << "the namespace rig needs mount, UTS and network namespaces (root): " << reason;
    // Refused at once on loopback: no query waits for a time-out.
    EXPECT_LT(o->run.seconds, 30);
    expect_lookup_lines(*o, {
        "six.zorv.test | {2001:db8::20} | {} | {2001:db8::20}",
        "198.51.100.7 | {reverse.zorv.test} | {} | {}",
        "2001:db8::20 | {six.zorv.test} | {} | {}",
        // The reverse lookup fails (EAI_AGAIN): the literal comes back as an
        // address and passes its family's filter.
        "192.0.2.7 | {192.0.2.7} | {192.0.2.7} | {}",
        "::102:304 | {::102:304} | {} | {::102:304}",
        "nothere.zorv.test | {} | {} | {}",
        "a\\0b | {} | {} | {}",
        " | {} | {} | {}",
        "300 bytes | {} | {} | {}",
        "api dual.zorv.test dual {2001:db8::10}",
    });
}

}  // namespace
