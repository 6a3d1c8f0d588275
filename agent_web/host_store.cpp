#include "agent_web/host_store.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>

namespace agent_web::host_store {

// Named, not anonymous: unity builds put the library's files together.
namespace host_store_detail {

// Far above any real bundle (a few hundred KiB); a larger file is not loaded.
constexpr std::uint64_t BUNDLE_READ_LIMIT = 16ull << 20;

// One version of one file: a change of content in place moves the change
// times, a replacement changes the inode.
struct FileVersion {
    std::string path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified_s = 0, modified_ns = 0;
    std::int64_t changed_s = 0, changed_ns = 0;
    bool operator==(const FileVersion&) const = default;
};

FileVersion version_of(const std::filesystem::path& path, const struct stat& st) {
    return {path.native(),
            static_cast<std::uint64_t>(st.st_dev),
            static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::int64_t>(st.st_size),
            static_cast<std::int64_t>(st.st_mtim.tv_sec),
            static_cast<std::int64_t>(st.st_mtim.tv_nsec),
            static_cast<std::int64_t>(st.st_ctim.tv_sec),
            static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
}

// The last bundle loaded. Never destroyed: its certificates stay valid until
// exit, whatever order OpenSSL and static objects are torn down in.
struct BundleCache {
    std::mutex mutex;
    std::optional<FileVersion> version;
    std::shared_ptr<const Bundle> bundle;
};

BundleCache& bundle_cache() {
    static BundleCache* const cache = new BundleCache();
    return *cache;
}

// Certificates and CRLs of PEM text, as OpenSSL's file lookup reads a file:
// a malformed entry fails the whole bundle.
std::shared_ptr<const Bundle> parse_bundle(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return nullptr;
    // An empty password: an encrypted key among the entries must never
    // prompt on the terminal.
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, const_cast<char*>(""));
    BIO_free(bio);
    if (infos == nullptr) return nullptr;
    std::shared_ptr<Bundle> bundle;
    try {
        bundle = std::make_shared<Bundle>();
        const auto count = static_cast<std::size_t>(sk_X509_INFO_num(infos));
        bundle->certs.reserve(count);
        bundle->crls.reserve(count);
    } catch (const std::bad_alloc&) {
        sk_X509_INFO_pop_free(infos, X509_INFO_free);
        return nullptr;
    }
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
        const X509_INFO* info = sk_X509_INFO_value(infos, i);
        if (info->x509 != nullptr && X509_up_ref(info->x509) == 1) bundle->certs.push_back(info->x509);
        if (info->crl != nullptr && X509_CRL_up_ref(info->crl) == 1) bundle->crls.push_back(info->crl);
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    return bundle;
}

bool variable_set(const char* name) { return ::secure_getenv(name) != nullptr; }

}  // namespace host_store_detail

Bundle::~Bundle() {
    for (X509* cert : certs) X509_free(cert);
    for (X509_CRL* crl : crls) X509_CRL_free(crl);
}

Fallback choose_fallback(const support::HostRoot& root) {
    Fallback out;
    for (const std::string_view listed : BUNDLE_FILES) {
        const auto path = root.path(std::filesystem::path(listed));
        if (const auto st = support::stat_path(path); st && S_ISREG(st->st_mode)) {
            out.bundle = path;
            break;
        }
    }
    const auto directory = root.path(std::filesystem::path(CERT_DIRECTORY));
    if (const auto st = support::stat_path(directory); st && S_ISDIR(st->st_mode)) out.directory = directory;
    return out;
}

std::shared_ptr<const Bundle> load_bundle(const std::filesystem::path& path) {
    using namespace host_store_detail;
    // Opened (not only stat'ed) to learn the version: what is read next is
    // then exactly the file whose version is recorded.
    auto file = support::open_host_file(path);
    if (!file) return nullptr;
    const FileVersion version = version_of(path, file->status());
    BundleCache& cache = bundle_cache();
    {
        std::lock_guard lock(cache.mutex);
        if (cache.bundle && cache.version == version) return cache.bundle;
    }
    std::string pem;
    if (!file->read_to_end(pem, BUNDLE_READ_LIMIT)) return nullptr;
    // Errors of a failed parse stay off the queue, where the TLS engine
    // would take them for its own.
    ERR_set_mark();
    auto bundle = parse_bundle(pem);
    ERR_pop_to_mark();
    if (!bundle) return nullptr;
    std::lock_guard lock(cache.mutex);
    cache.version = version;
    cache.bundle = bundle;
    return bundle;
}

void add_fallback_if_needed(X509_STORE* store, const support::HostRoot& root) {
    using namespace host_store_detail;
    // OpenSSL reads these the same way (its safe getenv).
    if (variable_set(X509_get_default_cert_file_env()) || variable_set(X509_get_default_cert_dir_env())) return;
    if (sk_X509_OBJECT_num(X509_STORE_get0_objects(store)) > 0) return;
    const Fallback fallback = choose_fallback(root);
    ERR_set_mark();
    if (fallback.bundle) {
        if (const auto bundle = load_bundle(*fallback.bundle)) {
            for (X509* cert : bundle->certs) X509_STORE_add_cert(store, cert);
            for (X509_CRL* crl : bundle->crls) X509_STORE_add_crl(store, crl);
        }
    }
    if (fallback.directory) {
        // The directory is searched by subject hash when a chain is built.
        if (X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir()))
            X509_LOOKUP_add_dir(lookup, fallback.directory->c_str(), X509_FILETYPE_PEM);
    }
    ERR_pop_to_mark();
}

}  // namespace agent_web::host_store
