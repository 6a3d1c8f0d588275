#include "agent/host_plugins.hpp"

#include <openssl/crypto.h>

#include "support/name_services.hpp"

namespace agent {

std::expected<void, std::string> shut_out_host_plugins() {
    // OpenSSL reads openssl.cnf (or the file OPENSSL_CONF names) at its first
    // initialisation, and a configuration may load engines and providers as
    // shared objects. Initialised here without it, later requests to load the
    // configuration (libcurl makes one) find OpenSSL already set up.
    if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) {
        return std::unexpected(std::string("Cannot initialise OpenSSL"));
    }
    return support::pin_name_services();
}

}  // namespace agent
