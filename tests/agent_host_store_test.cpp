// The agent's host-store route end to end: a `zorv.web` client given the
// test proxy (tinyproxy) fetches from the rig's TLS peers through a CONNECT
// tunnel and trusts the host's store, never the built-in roots; the direct
// route trusts only the built-in roots.
//
// - SSL_CERT_FILE naming the test CA serves the proxied route; the direct
//   route refuses the same peer.
// - With OpenSSL's default paths hidden (tmpfs over /usr/lib/ssl and /etc/ssl
//   in the rig's mount namespace), the distribution paths serve: the test CA
//   as /etc/ssl/cert.pem; a FIFO ahead of it is passed over.
// - No OpenSSL configuration of the host is read: OPENSSL_CONF asking for
//   TLS 1.3 at least does not keep the agent from a TLS 1.2 peer, and one
//   that activates the legacy provider loads no module (under the emulator,
//   whose system-call trace shows every open).
//
// The agent's environment is the rig's own (PATH, TERM, HOME) plus what each
// case sets: SSL_CERT_FILE, SSL_CERT_DIR and CURL_CA_BUNDLE of the test
// runner never reach it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/testing/agent_under_test.hpp"
#include "tests/e2e_scene.hpp"

// Named (not anonymous): the end-to-end files share unity batches.
namespace host_store_e2e {

using namespace e2e;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// What a fetch script prints per client: "ok <body>" or "failed <error>".
// `prelude` runs first.
std::string fetch_script(const std::vector<std::pair<std::string, std::optional<int>>>& fetches,
                         const std::string& prelude = "") {
    std::string lua = prelude +
        "local function try(url, proxy)\n"
        "  local c = zorv.web.new(url)\n"
        "  if proxy then c:proxy(proxy) end\n"
        "  local b, e = c:get()\n"
        "  if b then zorv.out('ok ' .. string.char(table.unpack(b))) else zorv.out('failed ' .. tostring(e)) end\n"
        "end\n";
    for (const auto& [url, proxy_port] : fetches) {
        lua += "try('" + url + "', " + (proxy_port ? "'127.0.0.1:" + std::to_string(*proxy_port) + "'" : "nil") + ")\n";
    }
    return lua;
}

// The error of a peer the store does not vouch for (the rig's peers send
// their chain up to the test CA).
const std::string CERT_ERROR =
    "failed Unable to get data: SSL certificate problem: self-signed certificate in certificate chain";

// `openssl s_server` offering TLS 1.2 only, answering GET /t with "served".
class Tls12Server {
public:
    Tls12Server() {
        dir_.write("t", "served");
        for (int attempt = 0; attempt < 20; ++attempt) {
            port_ = rig::free_port();
            child_ = std::make_unique<rig::Child>(std::vector<std::string>{
                "/bin/sh", "-c",
                "cd '" + dir_.path().native() + "' && exec openssl s_server -WWW -tls1_2 -accept 127.0.0.1:" +
                    std::to_string(port_) + " -cert '" + rig::pki("leaf.pem") + "' -key '" + rig::pki("leaf.key") +
                    "' -cert_chain '" + rig::pki("ca.pem") + "' 2>/dev/null"});
            // It says "ACCEPT" once it listens.
            for (int line = 0; line < 3; ++line) {
                const std::string text = child_->first_line();
                if (text.find("ACCEPT") != std::string::npos) return;
                if (text.empty()) break;
            }
        }
        throw std::runtime_error("s_server did not start");
    }
    int port() const { return port_; }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/t"; }

private:
    support::testing::TempDir dir_;
    std::unique_ptr<rig::Child> child_;
    int port_ = 0;
};

// A digest before any request: OpenSSL's first use is then its digest code,
// as in the service, which hashes its own image before it talks to the
// server. (The static build's libcurl initialises OpenSSL without the
// configuration, which alone would hide the reading of it in a script that
// only fetches.)
const std::string DIGEST_FIRST = "assert(#zorv.hash.sha256_data({120}) == 64)\n";

// OpenSSL configurations a host might carry.
const std::string MIN_TLS13_CONF =
    "openssl_conf = openssl_init\n"
    "[openssl_init]\nssl_conf = ssl_sect\n"
    "[ssl_sect]\nsystem_default = system_default_sect\n"
    "[system_default_sect]\nMinProtocol = TLSv1.3\n";
const std::string LEGACY_PROVIDER_CONF =
    "openssl_conf = openssl_init\n"
    "[openssl_init]\nproviders = provider_sect\n"
    "[provider_sect]\ndefault = default_sect\nlegacy = legacy_sect\n"
    "[default_sect]\nactivate = 1\n"
    "[legacy_sect]\nactivate = 1\n";

// The agent's namespace with OpenSSL's default store hidden: fresh tmpfs
// mounts over /usr/lib/ssl (OPENSSLDIR) and /etc/ssl, and over /etc/pki where
// the host has one. Only folders that exist are covered (the rig makes none
// on the host; /etc/ssl, if missing, appears in the namespace only).
rig::NamespaceSetup hidden_store_setup() {
    rig::NamespaceSetup setup = rig::agent_setup();
    std::error_code ec;
    if (fs::is_directory("/usr/lib/ssl", ec)) setup.fresh_dirs.push_back("/usr/lib/ssl");
    setup.fresh_dirs.push_back("/etc/ssl");
    if (fs::is_directory("/etc/pki", ec)) setup.fresh_dirs.push_back("/etc/pki");
    return setup;
}

// Runs `run` in `setup` after the scene's layout. Absent: no namespace here.
std::optional<rig::AgentResult> run_in(Scene& scene, const rig::NamespaceSetup& setup, const rig::AgentRun& run) {
    const auto ns = rig::in_namespace(setup, scene.folder.scratch(), [&] {
        lay_out(scene);
        const auto r = rig::run_agent(scene.folder, scene.host.fakes_dir(), run, scene.folder.scratch() / "io");
        const json report = {{"status", r.status}, {"timed_out", r.timed_out}, {"out", r.out}, {"err", r.err}};
        return std::pair{0, report.dump(-1, ' ', false, json::error_handler_t::replace)};
    });
    if (ns.skipped) return std::nullopt;
    rig::AgentResult r;
    const json report = json::parse(ns.text, nullptr, false);
    if (ns.status != 0 || report.is_discarded()) {
        ADD_FAILURE() << "namespace child ended with status " << ns.status << ": " << ns.text;
        return r;
    }
    r.status = report["status"];
    r.timed_out = report["timed_out"];
    r.out = report["out"];
    r.err = report["err"];
    return r;
}

rig::ServerOptions tls_peer() { return {.cert = rig::pki("leaf-chain.pem"), .key = rig::pki("leaf.key")}; }

TEST(AgentHostStore, ProxiedRouteTrustsSslCertFileAndTheDirectRouteRefusesTheTestCa) {
    rig::Server server(tls_peer());
    rig::Tinyproxy proxy;
    Scene scene;
    scene.folder.write("w.lua", fetch_script({{server.url("/via-proxy"), proxy.port()}, {server.url("/direct"), {}}}));
    // CURL_CA_BUNDLE names the test CA too: the direct route takes neither variable.
    const std::string ca = rig::pki("ca.pem");
    const auto o = start(scene, {.args = {"--run", "{dir}/w.lua"},
                                 .env = {"SSL_CERT_FILE=" + ca, "CURL_CA_BUNDLE=" + ca}});
    if (!o) GTEST_SKIP() << "the namespace rig needs mount and UTS namespaces (root)";
    EXPECT_EQ(o->run.status, 0) << o->run.err;
    EXPECT_EQ(o->run.out, "ok ok\n" + CERT_ERROR + "\n") << o->run.err;
    EXPECT_THAT(proxy.log(), HasSubstr("CONNECT 127.0.0.1:" + std::to_string(server.port())));
    EXPECT_EQ(request_lines(server), std::vector<std::string>{"GET /via-proxy"});
}

// OpenSSL's own default file and directory hidden, no variable set: the
// distribution paths decide.
TEST(AgentHostStore, WithoutOpenSslDefaultsTheDistributionPathsServe) {
    rig::Server server(tls_peer());
    rig::Tinyproxy proxy;
    struct Case {
        std::string name;
        bool cert_pem;   // the test CA as /etc/ssl/cert.pem
        bool fifo_ahead; // a FIFO as /etc/ssl/ca-bundle.pem (listed before cert.pem)
        std::string out;
    };
    const std::vector<Case> cases{
        {"the test CA as /etc/ssl/cert.pem", true, false, "ok ok\n"},
        {"no bundle anywhere", false, false, CERT_ERROR + "\n"},
        {"a FIFO ahead of cert.pem is passed over", true, true, "ok ok\n"},
    };
    const std::string ca = slurp(rig::pki("ca.pem"));
    Scene scene;
    scene.folder.write("w.lua", fetch_script({{server.url("/hidden"), proxy.port()}}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scene.inside = {[&] {
            if (c.fifo_ahead) ::mkfifo("/etc/ssl/ca-bundle.pem", 0644);
            if (c.cert_pem) write_file("/etc/ssl/cert.pem", ca);
        }};
        // An open of the FIFO would block for good: the time-out ends such a run.
        const auto r = run_in(scene, hidden_store_setup(), {.args = {"--run", (scene.folder / "w.lua").native()},
                                                            .timeout = 60s});
        if (!r) GTEST_SKIP() << "the namespace rig needs mount and UTS namespaces (root)";
        EXPECT_FALSE(r->timed_out);
        EXPECT_EQ(r->status, 0) << r->err;
        EXPECT_EQ(r->out, c.out) << r->err;
    }
}

// A configuration that makes OpenSSL refuse anything below TLS 1.3, with a
// peer that speaks TLS 1.2 only: the agent never reads it.
TEST(AgentHostStore, HostOpenSslConfigurationIsNotRead) {
    Tls12Server peer;
    rig::Tinyproxy proxy;
    Scene scene;
    const auto conf = scene.folder.write("min-tls13.cnf", MIN_TLS13_CONF);

    // Control: the openssl command, which reads the file, refuses this peer.
    rig::Child control({"/bin/sh", "-c",
                        "OPENSSL_CONF='" + conf.native() + "' openssl s_client -connect 127.0.0.1:" +
                            std::to_string(peer.port()) + " </dev/null >/dev/null 2>&1; echo $?"});
    EXPECT_NE(control.first_line(), "0") << "the configuration should stop a TLS 1.2 handshake";

    scene.folder.write("w.lua", fetch_script({{peer.url(), proxy.port()}}, DIGEST_FIRST));
    const auto o = start(scene, {.args = {"--run", "{dir}/w.lua"},
                                 .env = {"OPENSSL_CONF=" + conf.native(), "SSL_CERT_FILE=" + rig::pki("ca.pem")}});
    if (!o) GTEST_SKIP() << "the namespace rig needs mount and UTS namespaces (root)";
    EXPECT_EQ(o->run.status, 0) << o->run.err;
    EXPECT_EQ(o->run.out, "ok served\n") << o->run.err;
}

// A configuration that activates the legacy provider. The emulator's
// system-call trace (QEMU_STRACE) lists every file the 32-bit executable
// opens: no provider module and no shared library (a second C library inside
// the static process), and not the configuration itself.
TEST(AgentHostStore, LegacyProviderConfigurationLoadsNoModule) {
    if (!support::testing::agent_emulated())
        GTEST_SKIP() << "the 32-bit executable under qemu-i386 only (ZORV_AGENT_EMULATED=1): its QEMU_STRACE "
                        "trace shows each open; the native build loads shared libraries anyway";
    rig::Server server(tls_peer());
    rig::Tinyproxy proxy;
    Scene scene;
    const auto conf = scene.folder.write("legacy.cnf", LEGACY_PROVIDER_CONF);
    const auto script =
        scene.folder.write("w.lua", fetch_script({{server.url("/legacy"), proxy.port()}}, DIGEST_FIRST));
    const auto o = start(scene, {.args = {"--run", "{dir}/w.lua"},
                                 .env = {"OPENSSL_CONF=" + conf.native(), "SSL_CERT_FILE=" + rig::pki("ca.pem"),
                                         "QEMU_STRACE=1"}});
    if (!o) GTEST_SKIP() << "the namespace rig needs mount and UTS namespaces (root)";
    EXPECT_EQ(o->run.status, 0);
    EXPECT_EQ(o->run.out, "ok ok\n");
    // The trace is there: the script and the CA file were opened.
    const std::string& trace = o->run.err;
    ASSERT_THAT(trace, HasSubstr(script.native())) << "no system-call trace from the emulator";
    EXPECT_THAT(trace, HasSubstr(rig::pki("ca.pem")));
    const std::vector<std::string> never_opened = {"ossl-modules", "libcrypto.so", "libc.so", "ld-linux",
                                                   conf.native()};
    for (const std::string& never : never_opened) {
        EXPECT_THAT(trace, Not(HasSubstr(never))) << never;
    }
}

}  // namespace host_store_e2e
