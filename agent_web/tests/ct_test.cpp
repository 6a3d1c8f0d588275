/*
 * Builds signed certificate timestamps by hand and checks which of them the client's TLS handshake
 * accepts. An SCT is signed over the leaf certificate, wrapped in a serverinfo PEM file and handed
 * to a real `openssl s_server`, from which the client then fetches one small page. The signature
 * covers the leaf's DER bytes, so the certificate that is signed and the one the server presents
 * have to be the same file. One test walks the accepted and refused timestamps on the built-in
 * route; the other sends both trust modes to one server with a corrupted SCT.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "agent_web/modern.hpp"
#include "rig.hpp"

using agent_web::modern::WebClient;

namespace {

// Appends the low `bytes` bytes of `v`, most significant first, as TLS structures want them:
// put_u(out, 258, 2) adds 0x01 0x02. Higher bits are dropped without notice, so the width must fit
// the value.
void put_u(std::string& out, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Gives the leaf as DER, the form an x509_entry signature covers. i2d_X509 allocates the buffer
// because `der` starts out null; the bytes are copied out before OPENSSL_free releases it.
std::string leaf_der() {
    FILE* f = std::fopen(rig::pki("leaf.pem").c_str(), "r");
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    unsigned char* der = nullptr;
    const int n = i2d_X509(cert, &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
    X509_free(cert);
    return out;
}

// Returns null when the PEM holds no readable private key, which the tests assert on for the log
// key. The caller owns the key and frees it with EVP_PKEY_free.
EVP_PKEY* load_key(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return key;
}

// A v1 SCT over the leaf as an x509_entry, signed with `key`.
std::string make_sct(EVP_PKEY* key, bool corrupt) {
    // SCT times are milliseconds since the epoch. One minute in the past keeps the timestamp from
    // lying in the future when the client checks it.
    const std::uint64_t ts = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(
            (std::chrono::system_clock::now() - std::chrono::minutes(1)).time_since_epoch())
            .count());
    const std::string cert = leaf_der();
    std::string signed_data;
    put_u(signed_data, 0, 1);  // v1
    put_u(signed_data, 0, 1);  // certificate_timestamp
    put_u(signed_data, ts, 8);
    put_u(signed_data, 0, 2);  // x509_entry
    put_u(signed_data, cert.size(), 3);
    signed_data += cert;
    put_u(signed_data, 0, 2);  // no extensions
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key);
    std::size_t sig_len = 0;
    // With a null buffer this call only reports the largest possible signature size. A DER-encoded
    // ECDSA signature can come out shorter, so the second call updates sig_len and the string is
    // cut to it.
    EVP_DigestSign(md, nullptr, &sig_len, reinterpret_cast<const unsigned char*>(signed_data.data()),
                   signed_data.size());
    std::string sig(sig_len, '\0');
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &sig_len,
                   reinterpret_cast<const unsigned char*>(signed_data.data()), signed_data.size());
    sig.resize(sig_len);
    EVP_MD_CTX_free(md);
    // One flipped bit leaves the size and the log id untouched, so the SCT still names a known log
    // and only its signature is wrong.
    if (corrupt) sig[sig.size() / 2] ^= 0x01;
    // Log id: SHA-256 of the DER public key.
    unsigned char* pub = nullptr;
    const int pub_len = i2d_PUBKEY(key, &pub);
    unsigned char id[32];
    EVP_Digest(pub, static_cast<std::size_t>(pub_len), id, nullptr, EVP_sha256(), nullptr);
    OPENSSL_free(pub);
    std::string sct;
    put_u(sct, 0, 1);
    sct.append(reinterpret_cast<char*>(id), 32);
    // Timestamp and empty extensions repeat what was signed. A verifier rebuilds the signed bytes
    // from these fields, so any difference would make even a good signature fail.
    put_u(sct, ts, 8);
    put_u(sct, 0, 2);
    put_u(sct, 4, 1);  // sha256
    put_u(sct, 3, 1);  // ecdsa
    put_u(sct, sig.size(), 2);
    sct += sig;
    return sct;
}

// serverinfo file for `openssl s_server`: the signed_certificate_timestamp extension.
std::filesystem::path serverinfo(const support::testing::TempDir& dir, const std::string& sct) {
    std::string list;
    // Lengths nest: the outer one counts the inner two-byte prefix as well. For a 119-byte SCT the
    // inner length is 119, the list length 121, and the extension length below 123.
    put_u(list, sct.size() + 2, 2);
    put_u(list, sct.size(), 2);
    list += sct;
    std::string ext;
    put_u(ext, 18, 2);
    put_u(ext, list.size(), 2);
    ext += list;
    const auto path = dir / "serverinfo.pem";
    FILE* f = std::fopen(path.c_str(), "w");
    // OpenSSL recognises serverinfo blocks by a PEM name that starts with "SERVERINFO FOR ".
    PEM_write(f, "SERVERINFO FOR CT", "", reinterpret_cast<const unsigned char*>(ext.data()),
              static_cast<long>(ext.size()));
    std::fclose(f);
    return path;
}

// An `openssl s_server` process serving one file from its own temporary folder. `dir_` is declared
// before `child_`, so the child handle is destroyed first and the folder outlasts it.
class SServer {
public:
    // Without `info` the -serverinfo option is left out and the server sends no SCT. The port is
    // picked before s_server binds it and may be taken in between, so up to 20 attempts are made,
    // each with a new port, before it throws.
    explicit SServer(const std::optional<std::filesystem::path>& info) {
        dir_.write("t", "served");
        for (int attempt = 0; attempt < 20; ++attempt) {
            port_ = rig::free_port();
            // -WWW serves files relative to the working directory, hence the `cd`; `exec` makes
            // the child openssl itself instead of a shell around it. This serverinfo format is
            // sent in the TLS 1.2 ServerHello, hence -tls1_2.
            std::vector<std::string> argv = {"/bin/sh", "-c",
                                             "cd '" + dir_.path().string() + "' && exec openssl s_server -WWW -tls1_2 "
                                             "-accept 127.0.0.1:" + std::to_string(port_) +
                                                 " -cert '" + rig::pki("leaf.pem") + "' -key '" + rig::pki("leaf.key") +
                                                 "' -cert_chain '" + rig::pki("ca.pem") + "'" +
                                                 (info ? " -serverinfo '" + info->string() + "'" : std::string()) + " 2>/dev/null"};
            child_ = std::make_unique<rig::Child>(argv);
            // It says "ACCEPT" once it listens (after a line about DH parameters).
            for (int line = 0; line < 3; ++line) {
                const std::string text = child_->first_line();
                if (text.find("ACCEPT") != std::string::npos) return;
                // Empty text counts as a failed start; the next attempt replaces the child.
                if (text.empty()) break;
            }
        }
        throw std::runtime_error("s_server did not start");
    }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/t"; }

private:
    support::testing::TempDir dir_;
    std::unique_ptr<rig::Child> child_;
    int port_ = 0;
};

}  // namespace

TEST(CertificateTransparency, TimestampsDecideTheHandshake) {
    EVP_PKEY* log_key = load_key(rig::pki("ctlog.key"));
    // A freshly generated key cannot be on the client's list of logs, though its signatures are
    // valid.
    EVP_PKEY* unknown = EVP_EC_gen("P-256");
    ASSERT_NE(log_key, nullptr);
    struct Case {
        const char* name;
        std::optional<std::string> sct;
        bool accepted;
    };
    const Case cases[] = {
        {"no SCT", std::nullopt, true},
        {"valid SCT of a known log", make_sct(log_key, false), true},
        {"corrupted SCT", make_sct(log_key, true), false},
        {"SCT only from an unknown log", make_sct(unknown, false), false},
    };
    for (const auto& c : cases) {
        support::testing::TempDir dir;
        std::optional<std::filesystem::path> info;
        if (c.sct) info = serverinfo(dir, *c.sct);
        SServer server(info);
        WebClient client;
        agent_web::modern::Limits limits;
        limits.connect = std::chrono::seconds(30);
        limits.stall = std::chrono::seconds(5);
        client.set_limits(limits);
        auto r = client.get(server.url());
        EXPECT_EQ(r.has_value(), c.accepted) << c.name << ": " << (r ? std::string("reply") : r.error().display());
        if (r) {
            EXPECT_EQ(r->status, 200) << c.name;
        }
    }
    EVP_PKEY_free(log_key);
    EVP_PKEY_free(unknown);
}

// The host-store mode has no Certificate Transparency check: a corrupted
// timestamp that fails the built-in route's handshake is not looked at there.
TEST(CertificateTransparency, HostStoreModeChecksNoTimestamps) {
    EVP_PKEY* log_key = load_key(rig::pki("ctlog.key"));
    ASSERT_NE(log_key, nullptr);
    support::testing::TempDir dir;
    // The serverinfo file lives in `dir`, which is declared first and so outlives the server.
    SServer server(serverinfo(dir, make_sct(log_key, true)));
    EVP_PKEY_free(log_key);
    agent_web::modern::Limits limits;
    limits.connect = std::chrono::seconds(30);
    limits.stall = std::chrono::seconds(5);
    WebClient direct;
    direct.set_limits(limits);
    // Shows that the fixture's timestamp really is refused on the built-in route; without this the
    // success below would prove little.
    EXPECT_FALSE(direct.get(server.url()));
    ::setenv("SSL_CERT_FILE", rig::pki("ca.pem").c_str(), 1);
    WebClient host_store;
    host_store.set_limits(limits);
    host_store.use_host_store();
    // SSL_CERT_FILE has to be set while this request runs, as it makes the host store trust the
    // test CA. It is cleared before the assertion, which could leave the test early.
    auto r = host_store.get(server.url());
    ::unsetenv("SSL_CERT_FILE");
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->status, 200);
}
