#pragma once
// The host's root store beyond OpenSSL's own default paths.
//
// The host-store routes (the proxied route, and a client in host-store mode)
// trust what OpenSSL's default file and directory hold, or what SSL_CERT_FILE
// and SSL_CERT_DIR name. The program's OpenSSL keeps the default paths of the
// system it was built on (/usr/lib/ssl), which other distributions do not
// have: there the store would be empty. So when neither variable is set and
// the default file gave no certificate, the first bundle file that exists at
// one of the common distribution paths is added, and the directory
// /etc/ssl/certs when there is one.
//
// Only what stat shows to be a regular file counts: a FIFO or device at one of
// the paths is passed over without being opened (an open could block). A
// bundle is parsed once and kept while the file stays the same (device, inode,
// size and change times), since the store is built afresh for every
// connection.
#include <openssl/x509.h>

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "support/host.hpp"

namespace agent_web::host_store {

// The bundle files searched, in this order (paths on the host).
inline constexpr std::array<std::string_view, 5> BUNDLE_FILES = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, Alpine
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // Fedora, RHEL: the extracted store
    "/etc/ssl/ca-bundle.pem",                             // openSUSE
    "/etc/ssl/cert.pem",                                  // Alpine, LibreSSL's layout
};
// The hashed certificate directory searched besides.
inline constexpr std::string_view CERT_DIRECTORY = "/etc/ssl/certs";

// What the fallback adds; each path is under the root's prefix.
struct Fallback {
    std::optional<std::filesystem::path> bundle;
    std::optional<std::filesystem::path> directory;
    bool operator==(const Fallback&) const = default;
};

// The first of BUNDLE_FILES that stat (links followed) shows to be a regular
// file, and CERT_DIRECTORY when it is a directory.
[[nodiscard]] Fallback choose_fallback(const support::HostRoot& root);

// The certificates and revocation lists of one PEM bundle, as OpenSSL's own
// file lookup takes them. Owns one reference to each.
struct Bundle {
    std::vector<X509*> certs;
    std::vector<X509_CRL*> crls;
    Bundle() = default;
    ~Bundle();
    Bundle(const Bundle&) = delete;
    Bundle& operator=(const Bundle&) = delete;
};

// The bundle at `path`, read through support::open_host_file (a file that is
// not regular is refused). The same object comes back while the file is
// unchanged. Absent when it cannot be read or parsed.
[[nodiscard]] std::shared_ptr<const Bundle> load_bundle(const std::filesystem::path& path);

// After OpenSSL's defaults have been loaded into `store`: adds the fallback
// when neither SSL_CERT_FILE nor SSL_CERT_DIR is in the environment (an empty
// value counts as set, as OpenSSL takes it) and the store holds no object yet.
void add_fallback_if_needed(X509_STORE* store, const support::HostRoot& root);

}  // namespace agent_web::host_store
