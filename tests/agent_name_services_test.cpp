// Which name services the built agent consults (`--run`), whatever the
// host's nsswitch.conf names: only the hosts file and DNS, in the host's own
// order. Each case runs in a network namespace of its own whose only name
// server is the rig's responder on 127.0.0.1 (one name, NXDOMAIN for the
// rest), so no query leaves it; the other names are in the rig's hosts file.
// Under the emulator the agent's opens are traced (QEMU_STRACE): no
// name-service module may be opened.
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/testing/agent_under_test.hpp"
#include "tests/e2e_scene.hpp"

// Named (not anonymous): the end-to-end files share unity batches.
namespace name_services_e2e {

using namespace e2e;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

const std::string NS_HOSTS =
    "127.0.0.1 localhost\n"
    "::1 localhost\n"
    "127.0.1.1 zorv-e2e\n"
    "127.0.0.55 hosts.zorv.test\n";
constexpr const char* NS_DNS_NAME = "dns.zorv.test";
constexpr const char* NS_DNS_ADDRESS = "127.0.0.77";

// A name of each source, then an SFTP upload to a name in neither.
const std::string NS_SCRIPT = R"lua(
for _, n in ipairs({'hosts.zorv.test', 'dns.zorv.test'}) do
  zorv.out(n .. ' {' .. table.concat(zorv.net.nslookup(n), ', ') .. '}')
end
local c = zorv.recovery.sftp('missing.zorv.test', 'u', 'p')
local ok, err = c:upload_file(PAYLOAD, '/upload')
zorv.out('sftp ' .. tostring(ok) .. ' ' .. tostring(err))
)lua";

// /etc/nsswitch.conf as a FIFO with no writer (see run_names).
const std::string NS_FIFO = "<fifo>";

struct NameServicesRun {
    rig::AgentResult run;
    std::string queries;  // the responder's log
    std::string laid_out;  // what /etc/nsswitch.conf was in the namespace
};

// "fifo", "file" or "absent": what the namespace's /etc/nsswitch.conf is.
std::string nsswitch_kind() {
    struct stat st {};
    if (::stat("/etc/nsswitch.conf", &st) != 0) return "absent";
    return S_ISFIFO(st.st_mode) ? "fifo" : S_ISREG(st.st_mode) ? "file" : "other";
}

// Runs the script with `nsswitch` as /etc/nsswitch.conf (absent: no such
// file). Absent result: the namespaces are refused here (`skip_reason`).
std::optional<NameServicesRun> run_names(const std::optional<std::string>& nsswitch, std::string& skip_reason) {
    Scene scene;
    const auto payload = scene.folder.write("payload.bin", "payload");
    scene.folder.write("names.lua", "local PAYLOAD = '" + payload.native() + "'\n" + NS_SCRIPT);
    const fs::path log = scene.folder.scratch() / "dns-queries.log";
    rig::NamespaceSetup setup = rig::agent_setup();
    setup.hide_name_cache = true;
    setup.files["/etc/hosts"] = NS_HOSTS;
    setup.dns = rig::DnsResponder{NS_DNS_NAME, NS_DNS_ADDRESS, log};
    if (nsswitch == NS_FIFO) {
        // Laid over the rig's file inside the namespace; nobody ever writes to it.
        const fs::path fifo = scene.folder.scratch() / "nsswitch.fifo";
        if (::mkfifo(fifo.c_str(), 0644) != 0) ADD_FAILURE() << "mkfifo: " << std::strerror(errno);
        scene.inside.push_back([fifo] {
            if (::mount(fifo.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0)
                std::fprintf(stderr, "cannot lay the FIFO over /etc/nsswitch.conf: %s\n", std::strerror(errno));
        });
    } else if (nsswitch) {
        setup.files["/etc/nsswitch.conf"] = *nsswitch;
    } else {
        setup.files.erase("/etc/nsswitch.conf");
        setup.absent_files.push_back("/etc/nsswitch.conf");
    }
    std::vector<std::string> env;
    if (support::testing::agent_emulated()) env.push_back("QEMU_STRACE=1");
    const auto ns = rig::in_namespace(setup, scene.folder.scratch(), [&] {
        lay_out(scene);
        const std::string laid_out = nsswitch_kind();
        const auto r = rig::run_agent(scene.folder, scene.host.fakes_dir(),
                                      {.args = {"--run", (scene.folder / "names.lua").native()}, .env = env,
                                       .timeout = 60s},
                                      scene.folder.scratch() / "io");
        json report = {{"status", r.status}, {"timed_out", r.timed_out}, {"out", r.out}, {"err", r.err},
                       {"laid_out", laid_out}};
        return std::pair{0, report.dump(-1, ' ', false, json::error_handler_t::replace)};
    });
    if (ns.skipped) {
        skip_reason = ns.text;
        return std::nullopt;
    }
    NameServicesRun result;
    EXPECT_EQ(ns.status, 0) << ns.text;
    const json report = json::parse(ns.text, nullptr, false);
    if (report.is_discarded()) {
        ADD_FAILURE() << "namespace child reported: " << ns.text;
        return result;
    }
    result.run.status = report["status"];
    result.run.timed_out = report["timed_out"];
    result.run.out = report["out"];
    result.run.err = report["err"];
    result.laid_out = report["laid_out"];
    std::error_code ec;
    if (fs::exists(log, ec)) result.queries = slurp(log);
    return result;
}

// The lines of `text` that hold `word`.
std::string lines_naming(const std::string& text, const std::string& word) {
    std::string out;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        if (line.find(word) != std::string::npos) out += line + "\n";
        start = end + 1;
    }
    return out;
}

struct NameServicesCase {
    std::string what;
    std::optional<std::string> nsswitch;  // absent: no file; NS_FIFO: a FIFO
    std::string hosts_name;  // what the hosts file's name gives
    std::string dns_name;    // what the responder's name gives
    bool dns_used;           // the responder logged a query
    bool hosts_name_asked;   // ... for the hosts file's name
};

const NameServicesCase kNameServicesCases[] = {
    {"modules for names and users around the host's sources",
     "passwd: files systemd\ngroup: files systemd\nshadow: files systemd\n"
     "hosts: files mdns4_minimal [NOTFOUND=return] dns myhostname\n",
     "{127.0.0.55}", "{127.0.0.77}", true, false},
    {"files only: no query at all", "hosts: files\n", "{127.0.0.55}", "{}", false, false},
    {"no nsswitch.conf: files dns", std::nullopt, "{127.0.0.55}", "{127.0.0.77}", true, false},
    {"foreign services only: files dns", "hosts: mdns4_minimal [NOTFOUND=return] myhostname\n", "{127.0.0.55}",
     "{127.0.0.77}", true, false},
    // glibc refuses the whole file for one bad line; the pinned databases
    // do not depend on it.
    {"a line glibc refuses elsewhere in the file", "passwd: files [x]\nhosts: files dns\n", "{127.0.0.55}",
     "{127.0.0.77}", true, false},
    // glibc's own read of the file must not wait for a writer.
    {"a FIFO as nsswitch.conf: files dns", NS_FIFO, "{127.0.0.55}", "{127.0.0.77}", true, false},
    // DNS first, its NXDOMAIN returning before the hosts file is read.
    {"the host's order and dns's own item", "hosts: myhostname dns [NOTFOUND=return] files\n", "{}",
     "{127.0.0.77}", true, true},
};

TEST(AgentNameServices, OnlyTheHostsFileAndDnsInTheHostsOrder) {
    for (const auto& c : kNameServicesCases) {
        SCOPED_TRACE(c.what);
        std::string reason;
        const auto o = run_names(c.nsswitch, reason);
        if (!o) GTEST_SKIP() << "the namespace rig needs mount, UTS and network namespaces (root): " << reason;
        EXPECT_EQ(o->laid_out, !c.nsswitch ? "absent" : c.nsswitch == NS_FIFO ? "fifo" : "file");
        EXPECT_FALSE(o->run.timed_out);
        EXPECT_EQ(o->run.status, 0) << o->run.err;
        // No module's status in place of the lookup's own: "System error"
        // is what a module that cannot be loaded leaves.
        EXPECT_EQ(o->run.out, "hosts.zorv.test " + c.hosts_name + "\ndns.zorv.test " + c.dns_name +
                                  "\nsftp nil Name or service not known\n")
            << o->run.err;
        if (c.dns_used) {
            EXPECT_THAT(o->queries, HasSubstr("A dns.zorv.test\n"));
        } else {
            EXPECT_EQ(o->queries, "");
        }
        EXPECT_EQ(o->queries.find("hosts.zorv.test") != std::string::npos, c.hosts_name_asked) << o->queries;
        if (support::testing::agent_emulated()) {
            // The trace shows the agent's own read of the file, and no module.
            EXPECT_NE(lines_naming(o->run.err, "/etc/nsswitch.conf"), "") << "no trace (QEMU_STRACE) in its stderr";
            EXPECT_EQ(lines_naming(o->run.err, "libnss_"), "");
        } else {
            EXPECT_EQ(o->run.err, "");
        }
    }
}

}  // namespace name_services_e2e
