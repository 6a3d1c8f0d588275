// The host store beyond OpenSSL's default paths: which bundle file and
// directory a fixture host offers, when they are added, and the bundle kept
// while its file is unchanged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent_web/host_store.hpp"
#include "agent_web/modern.hpp"
#include "rig.hpp"
#include "tests/rig/namespace.hpp"

namespace host_store_tests {

namespace fs = std::filesystem;
using agent_web::host_store::BUNDLE_FILES;
using agent_web::host_store::CERT_DIRECTORY;
using agent_web::host_store::Fallback;
using support::testing::slurp;
using support::testing::TempDir;

// Sets or clears an environment variable for a scope and puts the old value
// back: CI's own environment may set SSL_CERT_FILE and SSL_CERT_DIR.
class EnvVar {
public:
    // An empty optional unsets the variable, while an empty string sets it to nothing; the
    // fallback cases need both. The old value is copied at once, since the pointer from getenv may
    // not survive the setenv below. `name` is kept as a pointer and must outlive the object, as a
    // literal does.
    EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~EnvVar() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    // A copy would restore the old value a second time, possibly after someone else had changed
    // it.
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A fixture host under a temporary folder.
class FixtureHost {
public:
    support::HostRoot root() const { return support::HostRoot{.prefix = tmp_.path()}; }
    // Maps a path as the host would name it to its place under the temporary folder.
    fs::path at(std::string_view absolute) const { return root().path(fs::path(absolute)); }
    // Creates the parent folders first, which some cases rely on to bring a directory into being.
    // relative_path() drops the leading slash, so "/etc/ssl/cert.pem" becomes "etc/ssl/cert.pem";
    // joining an absolute path would discard the temporary prefix.
    void file(std::string_view absolute, const std::string& text = "x\n") const {
        fs::create_directories(at(absolute).parent_path());
        tmp_.write(fs::path(absolute).relative_path(), text);
    }
    // A failed ASSERT here leaves only this helper: the test is marked as failed but its caller
    // goes on.
    void fifo(std::string_view absolute) const {
        fs::create_directories(at(absolute).parent_path());
        ASSERT_EQ(::mkfifo(at(absolute).c_str(), 0644), 0);
    }
    void dir(std::string_view absolute) const { fs::create_directories(at(absolute)); }
    // The target is stored as written. A relative one resolves from the link's own folder and
    // stays inside the fixture, while an absolute one such as /dev/null leads to the real host.
    void link(std::string_view absolute, const fs::path& target) const {
        fs::create_directories(at(absolute).parent_path());
        fs::create_symlink(target, at(absolute));
    }

private:
    TempDir tmp_;
};

// One fixture layout and what should be chosen from it. An empty optional means that the matching
// Fallback field must stay unset.
struct ChoiceCase {
    std::string name;
    std::function<void(const FixtureHost&)> lay_out;
    std::optional<std::string_view> bundle;     // listed path expected
    std::optional<std::string_view> directory;  // listed path expected
};

// Each case lays out a fresh host, and the expected paths are mapped into it before they are
// compared with what choose_fallback returns. Bundle and directory are checked separately, since
// either can be found without the other.
TEST(HostStoreChoice, FirstRegularFileOfTheListAndTheCertificateDirectory) {
    std::vector<ChoiceCase> cases;
    // Each listed file wins over every later one.
    for (std::size_t i = 0; i < BUNDLE_FILES.size(); ++i) {
        // Round i writes file i and all later ones, so file i has to win: with i = 1 the first
        // listed file is missing and the second is expected. The directory is expected only for i
        // = 0, because writing the first listed file also creates the certificate directory as its
        // parent.
        cases.push_back({"listed file " + std::string(BUNDLE_FILES[i]) + " and the later ones",
                         [i](const FixtureHost& h) {
                             for (std::size_t j = i; j < BUNDLE_FILES.size(); ++j) h.file(BUNDLE_FILES[j]);
                         },
                         BUNDLE_FILES[i],
                         i == 0 ? std::optional(CERT_DIRECTORY) : std::nullopt});
    }
    cases.push_back({"nothing there", [](const FixtureHost&) {}, std::nullopt, std::nullopt});
    cases.push_back({"a FIFO ahead is passed over",
                     [](const FixtureHost& h) {
                         // Opening a FIFO for reading blocks until a writer comes, so it has to be
                         // told apart by its type and not by trying to read it.
                         h.fifo("/etc/ssl/ca-bundle.pem");
                         h.file("/etc/ssl/cert.pem");
                     },
                     "/etc/ssl/cert.pem", std::nullopt});
    cases.push_back({"a device ahead (a link to /dev/null) is passed over",
                     [](const FixtureHost& h) {
                         h.link("/etc/pki/tls/certs/ca-bundle.crt", "/dev/null");
                         h.file("/etc/ssl/ca-bundle.pem");
                     },
                     "/etc/ssl/ca-bundle.pem", std::nullopt});
    cases.push_back({"a directory or a dangling link ahead is passed over",
                     [](const FixtureHost& h) {
                         // Creating this directory also creates /etc/ssl/certs above it, which is
                         // why the certificate directory is expected here together with a bundle.
                         h.dir("/etc/ssl/certs/ca-certificates.crt");
                         h.link("/etc/pki/tls/certs/ca-bundle.crt", "missing.crt");
                         h.file("/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem");
                     },
                     "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", CERT_DIRECTORY});
    cases.push_back({"a link to a regular file counts, named by the link",
                     [](const FixtureHost& h) {
                         h.file("/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem");
                         // From /etc/pki/tls/certs the two steps up lead to /etc/pki, so the link
                         // reaches the file just written. The target is in the list too; the
                         // expected answer is the link because its path comes earlier.
                         h.link("/etc/pki/tls/certs/ca-bundle.crt", "../../ca-trust/extracted/pem/tls-ca-bundle.pem");
                     },
                     "/etc/pki/tls/certs/ca-bundle.crt", std::nullopt});
    cases.push_back({"the certificate directory through a link, no bundle",
                     [](const FixtureHost& h) {
                         h.dir("/etc/pki/tls/certs");
                         h.dir("/etc/ssl");
                         // Seen from /etc/ssl this resolves to /etc/pki/tls/certs, so the
                         // directory check has to follow links. The expected path is again the
                         // link's own.
                         h.link("/etc/ssl/certs", "../pki/tls/certs");
                     },
                     std::nullopt, CERT_DIRECTORY});
    cases.push_back({"a file where the directory belongs is no directory",
                     [](const FixtureHost& h) { h.file("/etc/ssl/certs"); }, std::nullopt, std::nullopt});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureHost host;
        c.lay_out(host);
        Fallback expected;
        if (c.bundle) expected.bundle = host.at(*c.bundle);
        if (c.directory) expected.directory = host.at(*c.directory);
        const Fallback got = agent_web::host_store::choose_fallback(host.root());
        EXPECT_EQ(got.bundle, expected.bundle);
        EXPECT_EQ(got.directory, expected.directory);
    }
}

// Reads the first certificate of a PEM file and returns null when the file is missing or holds
// none. The caller frees the result.
X509* read_cert(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return nullptr;
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return cert;
}

// Whether the test leaf verifies against `store`.
bool leaf_verifies(X509_STORE* store) {
    X509* leaf = read_cert(rig::pki("leaf.pem"));
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    // No intermediates are passed in, so the chain can be built only from what `store` holds or
    // can look up. Any failed step counts as not verified, and both free calls below accept null.
    const bool ok = leaf != nullptr && ctx != nullptr && X509_STORE_CTX_init(ctx, store, leaf, nullptr) == 1 &&
                    X509_verify_cert(ctx) == 1;
    X509_STORE_CTX_free(ctx);
    X509_free(leaf);
    return ok;
}

// The test CA under its subject-hash name, as a hashed directory holds it.
std::string hashed_name(const std::string& pem_path) {
    X509* cert = read_cert(pem_path);
    char name[32];
    // OpenSSL looks a CA up in such a directory by its subject hash, as eight hex digits and a
    // counter from 0: a hash of 0x1a2b gives "00001a2b.0".
    std::snprintf(name, sizeof name, "%08lx.0", cert == nullptr ? 0ul : X509_subject_name_hash(cert));
    X509_free(cert);
    return name;
}

// One host layout with the environment and store state it meets. `leaf_trusted` is the visible
// result: the leaf verifies only if the fallback brought in the CA that issued it.
struct FallbackCase {
    std::string name;
    std::function<void(const FixtureHost&)> lay_out;
    std::optional<std::string> cert_file;  // SSL_CERT_FILE
    std::optional<std::string> cert_dir;   // SSL_CERT_DIR
    bool store_holds_one = false;          // the defaults gave a certificate (the second CA)
    bool leaf_trusted;
};

TEST(HostStoreFallback, AddedOnlyWhenNoVariableIsSetAndTheDefaultsGaveNothing) {
    const std::string ca = slurp(rig::pki("ca.pem"));
    // Holds the right CA at a listed path, so in the cases that use it a refused leaf means the
    // fallback was not applied.
    const auto at_cert_pem = [ca](const FixtureHost& h) { h.file("/etc/ssl/cert.pem", ca); };
    TempDir scratch;
    const std::string empty_file = scratch.write("empty.pem", "").native();
    const std::vector<FallbackCase> cases{
        {"the bundle at the last listed path", at_cert_pem, std::nullopt, std::nullopt, false, true},
        {"a FIFO ahead of it is passed over, no hang",
         [ca](const FixtureHost& h) {
             h.fifo("/etc/ssl/ca-bundle.pem");
             h.file("/etc/ssl/cert.pem", ca);
         },
         std::nullopt, std::nullopt, false, true},
        {"the first listed file only: a later one is not read",
         [ca](const FixtureHost& h) {
             // The second CA did not issue the leaf. If the leaf verified here, the later file
             // with the right CA must have been read as well.
             h.file("/etc/ssl/ca-bundle.pem", slurp(rig::pki("ca2.pem")));
             h.file("/etc/ssl/cert.pem", ca);
         },
         std::nullopt, std::nullopt, false, false},
        {"the hashed directory alone",
         [ca](const FixtureHost& h) {
             // The file name matters as much as the content: under another name the lookup by
             // subject hash would not find the CA.
             h.file(std::string(CERT_DIRECTORY) + "/" + hashed_name(rig::pki("ca.pem")), ca);
         },
         std::nullopt, std::nullopt, false, true},
        {"SSL_CERT_FILE set (even to an empty file): no fallback", at_cert_pem, empty_file, std::nullopt, false,
         false},
        {"SSL_CERT_FILE set to nothing: no fallback", at_cert_pem, std::string(), std::nullopt, false, false},
        {"SSL_CERT_DIR set: no fallback", at_cert_pem, std::nullopt, scratch.path().native(), false, false},
        {"the defaults gave a certificate: no fallback", at_cert_pem, std::nullopt, std::nullopt, true, false},
        {"a bundle that is no PEM adds nothing",
         [](const FixtureHost& h) {
             // The PEM frame is intact and only the body is unreadable, so the failure comes from
             // decoding and not from a missing BEGIN line.
             h.file("/etc/ssl/cert.pem", "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n");
         },
         std::nullopt, std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureHost host;
        c.lay_out(host);
        // Both variables are set in every round, to a value or to unset, so nothing from CI's
        // environment or the previous case leaks in. They go back to their old values at the end
        // of the round.
        EnvVar file("SSL_CERT_FILE", c.cert_file);
        EnvVar dir("SSL_CERT_DIR", c.cert_dir);
        X509_STORE* store = X509_STORE_new();
        ASSERT_NE(store, nullptr);
        if (c.store_holds_one) {
            X509* other = read_cert(rig::pki("ca2.pem"));
            // The store takes its own reference, so `other` is freed right after. A certificate
            // already in the store stands for defaults that gave something, and it is one that
            // does not verify the leaf.
            ASSERT_EQ(X509_STORE_add_cert(store, other), 1);
            X509_free(other);
        }
        agent_web::host_store::add_fallback_if_needed(store, host.root());
        EXPECT_EQ(leaf_verifies(store), c.leaf_trusted);
        X509_STORE_free(store);
    }
}

// The client in host-store mode on the real host with OpenSSL's default file
// and directory hidden (tmpfs over /usr/lib/ssl and /etc/ssl in a private
// mount namespace): the test CA as /etc/ssl/cert.pem serves, and once it is
// gone nothing does.
TEST(HostStoreFallback, ClientWithoutOpenSslDefaultsTrustsTheDistributionBundle) {
    rig::Server server({.cert = rig::pki("leaf-chain.pem"), .key = rig::pki("leaf.key")});
    const std::string ca = slurp(rig::pki("ca.pem"));
    // Steps inside the namespace report through the returned number, one per kind of failure, and
    // the checks follow outside. 0 means that all steps passed.
    const int result = rig::in_mount_namespace([&] {
        std::error_code ec;
        // Only folders the host has are covered: the test makes none (and
        // needs /etc/ssl to put the bundle in).
        if (!fs::is_directory("/etc/ssl", ec)) return rig::SKIP_STATUS;
        for (const char* dir : {"/usr/lib/ssl", "/etc/ssl", "/etc/pki"}) {
            // A refused mount means the test lacks the rights for it, which is a reason to skip
            // and not a failure.
            if (fs::is_directory(dir, ec) && ::mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0)
                return rig::SKIP_STATUS;
        }
        ::unsetenv("SSL_CERT_FILE");
        ::unsetenv("SSL_CERT_DIR");
        // Each call makes a new client, so no open connection or earlier trust decision can carry
        // over between the three fetches.
        const auto fetch = [&] {
            agent_web::modern::WebClient client;
            client.set_limits(rig::short_limits());
            client.use_host_store();
            return client.get(server.url("/t"));
        };
        // The starting point: with the defaults hidden the server must be refused, otherwise the
        // success further down would not show that the bundle was used.
        if (fetch()) return 10;  // nothing trusted yet
        {
            FILE* f = std::fopen("/etc/ssl/cert.pem", "w");
            if (f == nullptr) return 11;
            std::fputs(ca.c_str(), f);
            std::fclose(f);
        }
        const auto trusted = fetch();
        if (!trusted || trusted->status != 200) return 12;
        if (::unlink("/etc/ssl/cert.pem") != 0) return 13;
        if (fetch()) return 14;  // the bundle kept in memory is not used once the file is gone
        return 0;
    });
    if (result == rig::SKIP_STATUS) GTEST_SKIP() << "cannot make a private mount namespace with tmpfs mounts here";
    EXPECT_EQ(result, 0) << "10: trusted before; 11: cannot write; 12: refused with the bundle; 14: trusted after";
    // Three fetches were made, but only the trusted one got through its handshake and sent a
    // request.
    EXPECT_EQ(server.requests().size(), 1u);
}

// A bundle is parsed again only when its file changed: the store is built
// anew for every connection.
TEST(HostStoreBundle, KeptWhileTheFileIsUnchangedAndReadAgainWhenItChanges) {
    using agent_web::host_store::load_bundle;
    // The returned pointers are compared to tell a kept bundle from a newly parsed one; the number
    // of certificates shows which content was read.
    TempDir tmp;
    const std::string ca = slurp(rig::pki("ca.pem"));
    const auto path = tmp.write("bundle.pem", ca);
    const auto first = load_bundle(path);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->certs.size(), 1u);
    EXPECT_EQ(load_bundle(path), first) << "an unchanged file is not parsed again";

    // Rewritten in place with a second certificate.
    tmp.write("bundle.pem", ca + slurp(rig::pki("ca2.pem")));
    const auto second = load_bundle(path);
    ASSERT_NE(second, nullptr);
    // The file has grown from one certificate to two, so the kept bundle no longer fits and a new
    // object is due. The old one must not be altered, since a caller may still be using it.
    EXPECT_NE(second, first);
    EXPECT_EQ(second->certs.size(), 2u);
    EXPECT_EQ(first->certs.size(), 1u) << "a bundle handed out stays as it was";

    // Replaced by another file of the same size and content.
    const auto other = tmp.write("other.pem", ca + slurp(rig::pki("ca2.pem")));
    // The rename puts a different file under the same path. Size and content match the previous
    // one, so a check of those alone would miss the change; a new pointer is expected although the
    // certificates are equal.
    fs::rename(other, path);
    const auto third = load_bundle(path);
    ASSERT_NE(third, nullptr);
    EXPECT_NE(third, second);

    // What cannot be used gives nothing: not PEM, a FIFO (refused unopened), missing.
    EXPECT_EQ(load_bundle(tmp.write("bad.pem", "-----BEGIN CERTIFICATE-----\n!!\n-----END CERTIFICATE-----\n")),
              nullptr);
    ASSERT_EQ(::mkfifo((tmp / "fifo.pem").c_str(), 0644), 0);
    // Opening this FIFO would hang the test, as nothing ever writes to it.
    EXPECT_EQ(load_bundle(tmp / "fifo.pem"), nullptr);
    EXPECT_EQ(load_bundle(tmp / "missing.pem"), nullptr);
    // An empty file is an empty bundle.
    const auto empty = load_bundle(tmp.write("empty.pem", ""));
    // Null means the file could not be used, whereas a readable file without certificates gives a
    // bundle with an empty list. Callers have to tell the two apart.
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(empty->certs.empty());
}

}  // namespace host_store_tests
